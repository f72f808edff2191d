// What the push and the pull share: system data requests whose file packets
// stay with their owner, and waiting for one answer among the link's messages.
#ifndef STATION_TRANSFER_EXCHANGE_H_
#define STATION_TRANSFER_EXCHANGE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/service_ids.h"
#include "station/panel_link.h"
#include "station/project_transfer.h"
#include "station/station_client.h"
#include "sysdata/forward_status.h"
#include "sysdata/sysdata_records.h"

// A request that lends its packets: the record's list would destroy them, so
// they are taken off it again before the record goes.
class LendingRequest {
 public:
  LendingRequest(uint32_t kind, std::u16string_view station);
  ~LendingRequest() { record.Objects.RemoveAll(); }
  LendingRequest(const LendingRequest&) = delete;
  LendingRequest& operator=(const LendingRequest&) = delete;

  void Lend(CD_CBackupFile* packet) { record.Objects.AddTail(packet); }

  CD_CSysSystem_Data record;
};

// The outcome of waiting for an answer.
struct Answer {
  std::unique_ptr<CD_CSysSystem_Data> record;  // null when none came
  TransferStatus status = TransferStatus::kDone;
  std::string error;
};

// Waits up to timeoutMs for the answer of `kind` (and `echo` when given) from
// the service `serviceId`; other messages are dropped on the way.
Answer AwaitAnswer(PanelLink& link, uint32_t kind, std::optional<uint32_t> echo, int timeoutMs,
                   uint32_t serviceId = kSystemDataServiceId);

// What the panel says of its log forwarder (sysdata/forward_status.h).
struct ForwardStatusAnswer {
  // kNoAnswer: the panel does not report it (a panel without the request).
  TransferStatus status = TransferStatus::kDone;
  std::string error;
  ForwardStatusReport report;
};
// Waits at most kForwardStatusWaitMs (timeoutMs when shorter): a panel that
// knows the request answers at once, one that does not never does.
constexpr int kForwardStatusWaitMs = 2000;
ForwardStatusAnswer AskForwardStatus(PanelLink& link, std::u16string_view station, int timeoutMs);

// What the panel's folder listing (sysdata/folder_listing.h) says of a path.
struct DeviceEntry {
  std::u16string path;  // relative to the listed folder, "\" between names
  bool folder = false;
  uint64_t size = 0;
};
struct DeviceListing {
  enum class Result {
    kFolder,       // entries holds what lies below it
    kFile,         // entries holds the file
    kMissing,      // nothing there
    kRefused,      // the panel's path rules refuse it; error says why
    kUnsupported,  // the panel has no listing: it did not answer the first request
    kFailed,       // no answer, a broken link or a malformed listing; status and error say
  };
  Result result = Result::kFailed;
  TransferStatus status = TransferStatus::kDone;
  std::string error;
  std::vector<DeviceEntry> entries;
  bool truncated = false;  // the panel's limit cut the listing short
};

// Lists `path` (depth 0: the whole tree). A panel without the listing is
// found out by the first request of the run, which waits at most
// kListingProbeMs (and as long again for a read that tells a panel without the
// listing from one that ignores a connection without its password);
// the answer is kept for the rest of the run, so later calls on such a panel
// return kUnsupported at once.
constexpr int kListingProbeMs = 2000;
DeviceListing ListDevice(PanelLink& link, std::u16string_view station, std::u16string_view path,
                         uint32_t depth, int timeoutMs);

// Why the panel cannot store a file under the device path `path` ("\Prj\A.ZPP"),
// or empty when it can: the panel's own path rules, said in plain words.
std::string DevicePathProblem(std::u16string_view path);

// The text that says why the panel did not answer.
std::string NoAnswerText();

// Bytes a packet takes in a message: its strings, its fixed fields, its content.
uint64_t PacketWireBytes(const CD_CBackupFile& packet, uint64_t contentBytes);

// Sends a store request for one large file over TCP/IP without holding the
// file: archived with an empty content, the request ends in the content's
// length (0); that becomes the file's size and the file's bytes follow from
// the disk. `record` carries exactly one packet (the last field of the record,
// the content the last of the packet). progress (may be null) is told of the
// bytes as they go.
enum class StreamResult {
  kSent,
  kNotSent,     // nothing went out: the file cannot be read, or the record is not of that form
  kLinkBroken,  // the connection broke, or the file shrank while it was sent
};
StreamResult SendStreamed(StationClient& client, const CD_CSysSystem_Data& record,
                          const std::string& hostPath, uint64_t size, TransferProgress* progress);

#endif  // STATION_TRANSFER_EXCHANGE_H_
