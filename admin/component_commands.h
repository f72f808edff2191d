// Commands that register components on the device.
//
// CAF_RegSrv                    := stamp(1) libraryPath:string result:int
// CAF_MvbRegisterApp            := stamp(2) clsid:raw16 progId:string result:int
//                                  [serverPath:string]  -- when the stamp is at least 6220/2
// CAF_RegisterLokalRemoteServer := stamp(1) clsid:raw16 executablePath:string
//                                  arguments:string wait:flag result:int
// CAF_MvbRegisterTypeLib        := stamp(1) typeLibPath:string result:int
#ifndef ADMIN_COMPONENT_COMMANDS_H_
#define ADMIN_COMPONENT_COMMANDS_H_

#include <cstdint>
#include <string>

#include "admin/admin_function.h"
#include "platform/component.h"

class CAF_RegSrv : public CAdminFunctionClient {
  ORV_DECLARE_CLASS(CAF_RegSrv)
 public:
  void Serialize(Archive& ar) override;
  void Assign(const CAdminFunctionClient& other) override;
  // Result 1 when the library has a "DllRegisterServer" entry and it was
  // called (whatever it returned), else 0.
  void Perform() override;

  virtual int32_t RegisterDll(const std::u16string& path);

  std::u16string libraryPath;
  int32_t result = 0;
};

class CAF_MvbRegisterApp : public CAdminFunctionClient {
  ORV_DECLARE_CLASS(CAF_MvbRegisterApp)
 public:
  void Serialize(Archive& ar) override;
  void Assign(const CAdminFunctionClient& other) override;
  // Writes below HKEY_CLASSES_ROOT: CLSID\{clsid} = progId with LocalServer32 =
  // serverPath, InprocHandler32 = "ole32.dll", ProgID = progId; and progId =
  // progId with CLSID = {clsid}. Result 0, or E_FAIL at the first step that fails.
  void Perform() override;

  // E_FAIL at once, with nothing written, when progId is null.
  virtual int32_t RegisterApp(const platform::Guid& clsid, const char16_t* progId,
                              const std::u16string& serverPath);

  platform::Guid clsid{};
  std::u16string progId;
  int32_t result = kAdminEFail;
  std::u16string serverPath;
};

class CAF_RegisterLokalRemoteServer : public CAdminFunctionClient {
  ORV_DECLARE_CLASS(CAF_RegisterLokalRemoteServer)
 public:
  void Serialize(Archive& ar) override;
  void Assign(const CAdminFunctionClient& other) override;
  // Runs executablePath + arguments; with wait, waits up to 20 s and looks up
  // the class id of "<file title>.DriverServer". A command line over 259
  // characters is refused (result 0), never cut.
  void Perform() override;

  // The program file name is taken relative to the program's own folder.
  virtual int32_t RegisterServer(const std::u16string& programFileName, const std::u16string& args,
                                 platform::Guid* clsidOut, bool waitForEnd);

  platform::Guid clsid{};
  std::u16string executablePath;
  std::u16string arguments;
  bool wait = false;
  int32_t result = 0;
};

class CAF_MvbRegisterTypeLib : public CAdminFunctionClient {
  ORV_DECLARE_CLASS(CAF_MvbRegisterTypeLib)
 public:
  void Serialize(Archive& ar) override;
  void Assign(const CAdminFunctionClient& other) override;
  void Perform() override;

  virtual int32_t RegisterTypeLib(const std::u16string& path);

  std::u16string typeLibPath;
  int32_t result = kAdminEFail;
};

// The program id a server program registers: its file title (no directory, no
// last extension) followed by ".DriverServer".
std::u16string DriverServerProgId(std::u16string_view executablePath);

// Registers a stored component library as CAF_RegSrv does; true when it
// took. The file packets' registrar (cd_tools/backup_file.h).
bool RegisterComponentFile(const std::u16string& path);

#endif  // ADMIN_COMPONENT_COMMANDS_H_
