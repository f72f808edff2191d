// System data requests (service id 0) from a hostile station, handled on a
// host whose transport only keeps what is sent.
//
//   input := sender:byte object   -- sender bit 0: the serial line, else a TCP connection
//
// Every answer must read back as a message and carry nothing from outside the
// device root, and nothing outside the root may change. Requests that would
// start a program are left out: kind 2 (the runtime), and stored packets whose
// install action would run, register or load what the packet holds. (Kind 13
// posts to the main window, which a fuzz target has not, so it stays in.)
#include <cstdint>
#include <memory>

#include "cd_tools/backup_file.h"
#include "cd_tools/profile.h"
#include "core/object_stream.h"
#include "fuzz/core/fuzz_host.h"
#include "sysdata/sysdata_records.h"

namespace {

bool StartsAProgram(const CD_CSysSystem_Data& request) {
  if (request.Kind == kStartRuntime) return true;
  if (request.Kind != kStoreFiles) return false;
  for (CObject* object : request.Objects) {
    auto* packet = dynamic_cast<CD_CBackupFile*>(object);
    if (packet != nullptr &&
        (packet->action == kActionRegister || packet->action == kActionExecute)) {
      return true;
    }
  }
  return false;
}

// Kinds that write files or the profile, or change the password.
bool Changes(uint32_t kind) {
  switch (kind) {
    case kGetSystemInfo:
    case kStopRuntime:
    case kSendRuntimeString:
    case kWriteProfile:
    case kCompareFiles:
    case kStoreFiles:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzHost& fuzz = FuzzHost::Get();
  if (size < 1) return 0;
  const bool serial = (data[0] & 1) != 0;
  uint32_t kind = 0;
  {
    CMemFile stream;
    stream.Write(data + 1, size - 1);
    stream.SeekToBegin();
    std::unique_ptr<CObject> object = FileToObject(stream, nullptr);
    if (auto* request = dynamic_cast<CD_CSysSystem_Data*>(object.get())) {
      if (StartsAProgram(*request)) return 0;
      kind = request->Kind;
    }
  }
  std::unique_ptr<TcpConnection> connection = serial ? nullptr : fuzz.NewConnection();
  fuzz.Deliver(kSystemDataServiceId, data + 1, size - 1, connection.get());
  fuzz.CheckSent(fuzz.TakeSent());
  if (Changes(kind)) {
    fuzz.CheckOutside();
    fuzz.RestoreRoot();
    if (kind == kGetSystemInfo) {
      // A password the request set lives on in the service: a check against
      // the restored profile reloads it, so the next input starts alike.
      CD_CSysSystem_Data verify;
      verify.Kind = kGetSystemInfo;
      verify.Number2 = 1;
      CMemFile stream;
      ObjectToFile(stream, &verify, nullptr);
      fuzz.Deliver(kSystemDataServiceId, stream.GetBuffer(), stream.GetLength(), nullptr);
      fuzz.TakeSent();
    }
  }
  return 0;
}
