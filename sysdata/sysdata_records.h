// The records of the system data service (service id 0): the request and reply
// record of every request kind, and a further record that is only registered.
//
//   CD_CSysSystem_Data := Echo:dword Kind:dword Status:dword MemoryStatus:raw[32]
//                         Station:string Text1..Text6:string
//                         Number1:dword Number2:dword Number3:dword
//                         Names:(count string*) Values:(count raw[count*4])
//                         Objects:(count objref*)
//   CD_CSysAllData     := Number:dword Text:string
// Neither carries a version stamp; both have object schema 0.
//
// A record belongs to one thread at a time.
#ifndef SYSDATA_SYSDATA_RECORDS_H_
#define SYSDATA_SYSDATA_RECORDS_H_

#include <array>
#include <cstdint>
#include <string>

#include "cd_tools/containers.h"
#include "core/collections.h"

// Request kinds.
enum SysDataKind : uint32_t {
  kGetSystemInfo = 1,
  kStartRuntime = 2,
  kStopRuntime = 3,
  kSendRuntimeString = 4,
  kReadFiles = 5,
  kWriteProfile = 6,
  kIdentify = 7,
  kCompareFiles = 8,
  kStoreFiles = 9,
  kIdentifyEcho = 10,
  kGetPlatformInfo = 12,
  kStartUpdater = 13,
};

class CD_CSysSystem_Data : public CObject {
  ORV_DECLARE_CLASS(CD_CSysSystem_Data)
 public:
  CD_CSysSystem_Data() = default;
  void Serialize(Archive& ar) override;

  uint32_t Echo = 0;
  uint32_t Kind = 0;
  uint32_t Status = 0;
  std::array<uint32_t, 8> MemoryStatus{};
  std::u16string Station;
  std::u16string Text1;
  std::u16string Text2;
  std::u16string Text3;
  std::u16string Text4;
  std::u16string Text5;
  std::u16string Text6;
  uint32_t Number1 = 0;
  uint32_t Number2 = 0;
  uint32_t Number3 = 0;
  CStringArray Names;
  CDWordArray Values;
  // File packets; the record owns them.
  CD_CObList Objects;
};

class CD_CSysAllData : public CObject {
  ORV_DECLARE_CLASS(CD_CSysAllData)
 public:
  void Serialize(Archive& ar) override;

  uint32_t Number = 0;
  std::u16string Text;
};

// Registers both records and the classes of the libraries below.
void RegisterSysdataClasses();

#endif  // SYSDATA_SYSDATA_RECORDS_H_
