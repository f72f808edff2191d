// Log commands (service id 2) from a hostile peer, handled by the log server
// that runs on a host whose transport only keeps what is sent.
//
//   input := sender:byte object   -- sender bit 0: the serial line, else a TCP connection
//
// Every answer and relay must read back as a message and carry nothing from
// outside the device root; nothing outside the root may change; and once the
// sender's connection has closed, the server holds no client and no
// subscriber of it. A parameter change is applied only when it keeps the log
// folder and the small disk limits of the fuzz host's profile (else a long run
// would fill the disk); the parameters are put back after each change.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/object_stream.h"
#include "fuzz/core/fuzz_host.h"
#include "orvelaTamrixLog/LogCliLib/LogCmd.h"
#include "orvelaTamrixLog/LogSrv.h"
#include "platform/text.h"

namespace {

[[noreturn]] void Fail(const char* why) {
  std::fprintf(stderr, "log_command_fuzz: %s\n", why);
  std::abort();
}

// The parameters the fuzz host's profile gave the server at its start.
const CSrvParam& Baseline() {
  static const CSrvParam* params = [] {
    auto* p = new CSrvParam;
    LogServer::Instance()->GetServerParams(*p);
    return p;
  }();
  return *params;
}

bool KeepsTheDiskSmall(const CSrvParam& p) {
  const CSrvParam& base = Baseline();
  return platform::EqualsNoCase(p.LogDirectory(), base.LogDirectory()) &&
         p.Get(CSrvParam::kMaxUsedDiskSpace) <= base.Get(CSrvParam::kMaxUsedDiskSpace) &&
         p.Get(CSrvParam::kMinUsedDiskSpace) <= base.Get(CSrvParam::kMinUsedDiskSpace) &&
         p.Get(CSrvParam::kMaxLogFileSize) <= base.Get(CSrvParam::kMaxLogFileSize) &&
         p.Get(CSrvParam::kCheckDiskTime) <= base.Get(CSrvParam::kCheckDiskTime) &&
         p.Get(CSrvParam::kLogLifeTime) <= base.Get(CSrvParam::kLogLifeTime);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzHost& fuzz = FuzzHost::Get();
  LogServer& server = *LogServer::Instance();
  Baseline();
  if (size < 1) return 0;
  const bool serial = (data[0] & 1) != 0;
  bool changesParams = false;
  {
    CMemFile stream;
    stream.Write(data + 1, size - 1);
    stream.SeekToBegin();
    std::unique_ptr<CObject> object = FileToObject(stream, nullptr);
    if (auto* change = dynamic_cast<CLogSrvParam*>(object.get()); change && !change->IsQuery()) {
      if (!KeepsTheDiskSmall(change->Params())) return 0;
      changesParams = true;
    }
  }
  std::unique_ptr<TcpConnection> connection = serial ? nullptr : fuzz.NewConnection();
  fuzz.Deliver(kLogServiceId, data + 1, size - 1, connection.get());
  fuzz.CheckSent(fuzz.TakeSent());
  if (connection) {
    // As the transport does when a connection ends: the server lets go of it
    // before it is released.
    server.ConnectionClosed(connection.get());
    if (server.ClientCount() != 0) Fail("a client of a closed connection stays registered");
    if (server.SubscriberCount() != 0) Fail("a closed connection stays subscribed");
    CD_CObListSync& queue = connection->SendQueue();
    while (!queue.IsEmpty()) delete static_cast<CMemFile*>(queue.RemoveHead());
  }
  if (changesParams) {
    fuzz.CheckOutside();
    server.SetServerParams(Baseline());
    fuzz.RestoreRoot();
  }
  return 0;
}
