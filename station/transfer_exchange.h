// What the push and the pull share: system data requests whose file packets
// stay with their owner, and waiting for one answer among the link's messages.
#ifndef STATION_TRANSFER_EXCHANGE_H_
#define STATION_TRANSFER_EXCHANGE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "station/panel_link.h"
#include "station/project_transfer.h"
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

// Waits up to timeoutMs for the system data answer of `kind` (and `echo` when
// given); other messages are dropped on the way.
Answer AwaitAnswer(PanelLink& link, uint32_t kind, std::optional<uint32_t> echo, int timeoutMs);

// The text that says why the panel did not answer.
std::string NoAnswerText();

// Bytes a packet takes in a message: its strings, its fixed fields, its content.
uint64_t PacketWireBytes(const CD_CBackupFile& packet, uint64_t contentBytes);

#endif  // STATION_TRANSFER_EXCHANGE_H_
