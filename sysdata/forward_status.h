// The log forwarder's status: a request of this system's own on the folder
// listing's service id (kFolderListingServiceId), kind kForwardStatus. The
// log parameters' record has a fixed layout with no room for the forwarder,
// so a station asks for it beside them. A panel without it stays silent, as
// it does for every kind and id it does not know.
//
// Request and reply are CD_CSysSystem_Data records (sysdata_records.h):
//
//   request := Kind=kForwardStatus Echo Station
//   reply   := Kind=kForwardStatus Echo (the request's) Station (the panel's)
//              Status (0: forwarding off, 1: on)
//              Text1 HOST   Text2 TRANSPORT ("TCP", "TLS" or "UDP")
//              Text3 CAFILE (the path the panel reads; empty: none)
//              Text4 the last error (empty: none since forwarding started)
//              Text5 its time, UTC, "yyyy-mm-ddThh:mm:ssZ" (empty: none)
//              Names, Values  numbers by name (kForwardNumberNames); a
//                             count above 0xFFFFFFFF reads as 0xFFFFFFFF
//
// Everyone may ask, as everyone may read the log: the reply holds settings
// and counts, never the contents of a file.
#ifndef SYSDATA_FORWARD_STATUS_H_
#define SYSDATA_FORWARD_STATUS_H_

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sysdata/sysdata_records.h"

constexpr uint32_t kForwardStatus = 2;

// The names of the reply's numbers. A reader takes those it knows, in any
// order, and passes over others.
constexpr std::array<std::u16string_view, 9> kForwardNumberNames = {
    u"PORT",      u"FACILITY", u"LEVELS",  u"MODULES", u"QUEUEMB",
    u"CONNECTED", u"WAITING",  u"DROPPED", u"SENT"};

struct ForwardStatusReport {
  bool enabled = false;
  std::string host;
  uint32_t port = 0;
  std::string transport;
  std::string caFile;
  uint32_t facility = 0;
  uint32_t levels = 0;
  uint32_t modules = 0;
  uint32_t queueMiB = 0;
  bool connected = false;
  uint32_t waiting = 0;  // records not yet sent or not yet confirmed
  uint32_t dropped = 0;  // records lost at the queue's bound, not yet reported
  uint32_t sent = 0;     // records sent since forwarding started
  std::string lastError;
  std::string lastErrorTime;
};

// What the panel reports now; nullopt: nothing to report (no log server), and
// the request stays unanswered. Called on transport threads.
using ForwardStatusSource = std::function<std::optional<ForwardStatusReport>()>;

void WriteForwardStatus(const ForwardStatusReport& report, CD_CSysSystem_Data& reply);
// False for a reply that is not one (an unknown Status, Names and Values of
// different lengths); texts are cut to kMaxForwardText characters.
bool ReadForwardStatus(const CD_CSysSystem_Data& reply, ForwardStatusReport& report);
constexpr size_t kMaxForwardText = 1000;

#endif  // SYSDATA_FORWARD_STATUS_H_
