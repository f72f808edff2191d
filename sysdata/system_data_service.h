// The system data service (service id 0): answers a station's requests for
// system information, password checks, runtime control, files, profile
// entries and the updater. Each request is a CD_CSysSystem_Data whose Kind
// names it; the reply is a new record of the same kind sent to the station
// the request names.
//
// Access: while the transport password ("TRANSPASS"/"KEY") is set, only kinds
// 1, 7 and 10 are served to a sender that has not passed a kind-1 check on
// its own connection; other requests change nothing and get no answer.
//
// Guessing: wrong passwords slow down further checks from the same address
// (sysdata/password_throttle.h). A check that must wait waits on the thread
// that delivered it, which serves that connection alone (TCP/IP) or the serial
// line's one peer, so other stations are not slowed; the wait ends early when
// the host stops. Each wrong one is logged with the peer's address, never
// with the text tried, and the texts of the request are wiped once checked.
//
// Threads: created and destroyed with the host; messages arrive on transport
// threads, several at once with TCP/IP. passwordLock_ makes each kind-1
// reload, compare and save one step.
#ifndef SYSDATA_SYSTEM_DATA_SERVICE_H_
#define SYSDATA_SYSTEM_DATA_SERVICE_H_

#include <mutex>
#include <optional>

#include "core/service_host.h"
#include "sysdata/access_state.h"
#include "sysdata/password_throttle.h"
#include "sysdata/sysdata_records.h"
#include "sysdata/transport_password.h"

class SystemDataService : public ServiceBase {
 public:
  explicit SystemDataService(ServiceHost* host);
  // Stops the log server: the host destroys this service last.
  ~SystemDataService() override;

  int OnServerMessage(CObject* object, bool* deleteObject, Connection* sender) override;

  AccessState& Access() { return access_; }
  PasswordThrottle& Throttle() { return throttle_; }
  // Whether the sender may use every request: no password set, or passed on
  // its connection. The host's settings guard.
  bool MayChange(const Connection* sender);

 private:
  bool MayUse(uint32_t kind, const Connection* sender);
  int Reply(const CD_CSysSystem_Data& request, CD_CSysSystem_Data& reply);

  int OnGetSystemInfo(CD_CSysSystem_Data& request, const Connection* sender);
  // The password steps of kind 1; true for "TRUE", nothing when the host
  // stopped while the check waited (no answer then).
  std::optional<bool> CheckPassword(CD_CSysSystem_Data& request, const Connection* sender);
  // Compares (and, for a change, saves) under passwordLock_; `matched` tells
  // whether the text tried was the password, whatever the save did.
  bool CheckAndSave(const CD_CSysSystem_Data& request, bool& matched);
  // Whether the profile holds a transport password now.
  bool HasPassword();
  // False when the host began to stop first.
  bool PauseUnlessStopping(uint32_t ms);
  void LogAttempt(const Connection* sender, PasswordThrottle::Peer peer, bool matched,
                  uint32_t wrongInARow);
  int OnStartRuntime(CD_CSysSystem_Data& request);
  int OnStopRuntime(CD_CSysSystem_Data& request);
  int OnSendRuntimeString(CD_CSysSystem_Data& request);
  int OnReadFiles(CD_CSysSystem_Data& request);
  int OnWriteProfile(CD_CSysSystem_Data& request);
  int OnIdentify(CD_CSysSystem_Data& request);
  int OnCompareFiles(CD_CSysSystem_Data& request);
  int OnStoreFiles(CD_CSysSystem_Data& request);
  int OnGetPlatformInfo(CD_CSysSystem_Data& request);
  int OnStartUpdater();

  std::mutex passwordLock_;
  TransportPassword password_;  // guarded by passwordLock_
  AccessState access_;
  PasswordThrottle throttle_;
};

#endif  // SYSDATA_SYSTEM_DATA_SERVICE_H_
