/*
 * Registers components on the device: calls a library's own registration entry, writes the
 * registry entries of a local server, starts a server program and looks up its class id, or
 * registers a type library. The convenience methods store their arguments in the command's
 * members, call Execute, which leads to Perform, and return the result member. Perform takes its
 * input from those members alone, so a command loaded from an archive runs the same way.
 */
#include "admin/component_commands.h"

#include <cstring>

#include "cd_tools/path_text.h"
#include "core/archive.h"
#include "platform/devicefs.h"
#include "platform/process.h"
#include "platform/registry.h"

ORV_IMPLEMENT_CLASS(CAF_RegSrv, CAdminFunctionClient, 0)
ORV_IMPLEMENT_CLASS(CAF_MvbRegisterApp, CAdminFunctionClient, 0)
ORV_IMPLEMENT_CLASS(CAF_RegisterLokalRemoteServer, CAdminFunctionClient, 0)
ORV_IMPLEMENT_CLASS(CAF_MvbRegisterTypeLib, CAdminFunctionClient, 0)

namespace {

template <class T>
void AssignFrom(T& self, const CAdminFunctionClient& other) {
  // A pointer cast gives null when the other command is not a T, where a reference cast would
  // throw; a mismatch therefore passes silently.
  const auto* o = dynamic_cast<const T*>(&other);
  if (o != nullptr && o != &self) self = *o;
}

// The bytes are stored without a length before them, so writing and reading must move the same
// fixed size.
void SerializeGuid(Archive& ar, platform::Guid& guid) {
  if (ar.IsStoring()) {
    ar.WriteRaw(guid.data(), guid.size());
  } else {
    ar.ReadRaw(guid.data(), guid.size());
  }
}

// Writes the registry entries of a local server, one key after the other;
// stops at the first key or value that fails. Keys are closed as they go out of use.
class ServerEntries {
 public:
  explicit ServerEntries(platform::Registry& reg) : reg_(reg) {}

  // Creates `name` below `parent` (its class string is its own name), sets its
  // default value and leaves it open in *key when asked, else closes it.
  bool Key(platform::HKey parent, const std::u16string& name, const std::u16string* value,
           bool withTerminator, platform::HKey* key = nullptr) {
    platform::HKey k = 0;
    if (reg_.CreateKey(parent, name, name, platform::kKeyAllAccess, &k, nullptr) !=
        platform::kErrorSuccess) {
      return false;
    }
    // A null value is tested first: the key then gets no default value, and creating it is already
    // the whole success.
    bool ok =
        value == nullptr || reg_.SetValue(k, u"", platform::kRegSz,
                                          platform::StringValueBytes(*value, withTerminator)) ==
                                platform::kErrorSuccess;
    // The open key passes to the caller only on success. In every other case it is closed here and
    // *key keeps its old value, so a caller must not close anything after false.
    if (ok && key != nullptr) {
      *key = k;
    } else {
      reg_.CloseKey(k);
    }
    return ok;
  }

 private:
  platform::Registry& reg_;
};

// Parents are opened before the keys below them, since each child is created through its parent's
// handle. A failure ends the work at once; entries written up to then stay in the registry.
bool WriteServerEntries(platform::Registry& reg, const std::u16string& clsidText,
                        const std::u16string& progId, const std::u16string& serverPath) {
  ServerEntries e(reg);
  const std::u16string ole32 = u"ole32.dll";
  platform::HKey clsidRoot = 0, clsidKey = 0, progKey = 0;
  if (!e.Key(platform::kHKeyClassesRoot, u"CLSID", nullptr, false, &clsidRoot)) return false;
  // Each closer is made right after its key is known to be open, so that the early returns below
  // release it. Destruction runs in reverse order, which closes the class id key before its
  // parent.
  platform::RegKeyCloser closeRoot(reg, clsidRoot);
  if (!e.Key(clsidRoot, clsidText, &progId, false, &clsidKey)) return false;
  platform::RegKeyCloser closeClsid(reg, clsidKey);
  // The chain stops at the first key that fails. progKey holds an open key only when all four
  // calls succeeded, which is why its closer follows this test.
  if (!e.Key(clsidKey, u"LocalServer32", &serverPath, false) ||
      !e.Key(clsidKey, u"InprocHandler32", &ole32, false) ||
      !e.Key(clsidKey, u"ProgID", &progId, false) ||
      !e.Key(platform::kHKeyClassesRoot, progId, &progId, false, &progKey)) {
    return false;
  }
  platform::RegKeyCloser closeProg(reg, progKey);
  // The class id text alone is written with its terminating zero.
  return e.Key(progKey, u"CLSID", &clsidText, true);
}

}  // namespace

// The directory is cut off before the dot is searched, so a dot in a folder name does no harm. For
// "/a.b/Pump.v2.exe" the name is "Pump.v2.exe", the last dot leaves "Pump.v2", and the result is
// "Pump.v2.DriverServer". A name without a dot is used whole.
std::u16string DriverServerProgId(std::u16string_view executablePath) {
  size_t slash = executablePath.find_last_of(u"\\/");
  std::u16string_view name =
      slash == std::u16string_view::npos ? executablePath : executablePath.substr(slash + 1);
  size_t dot = name.rfind(u'.');
  if (dot != std::u16string_view::npos) name = name.substr(0, dot);
  return std::u16string(name) + u".DriverServer";
}

// ---- CAF_RegSrv ----

void CAF_RegSrv::Serialize(Archive& ar) {
  CAdminFunctionClient::Serialize(ar);
  SerializeStamp(ar, 1);
  if (ar.IsStoring()) {
    ar.WriteString(libraryPath);
    ar.WriteInt(result);
  } else {
    libraryPath = ar.ReadString();
    result = ar.ReadInt();
  }
}

void CAF_RegSrv::Assign(const CAdminFunctionClient& other) { AssignFrom(*this, other); }

void CAF_RegSrv::Perform() {
  result = platform::CallDllRegisterServer(libraryPath) == platform::SelfRegistration::kCalled;
}

int32_t CAF_RegSrv::RegisterDll(const std::u16string& path) {
  libraryPath = path;
  Execute(0);
  return result;
}

bool RegisterComponentFile(const std::u16string& path) {
  CAF_RegSrv command;
  return command.RegisterDll(path) != 0;
}

// ---- CAF_MvbRegisterApp ----

void CAF_MvbRegisterApp::Serialize(Archive& ar) {
  CAdminFunctionClient::Serialize(ar);
  CD_CSerialize stamp = SerializeStamp(ar, 2);
  SerializeGuid(ar, clsid);
  if (ar.IsStoring()) {
    ar.WriteString(progId);
    ar.WriteInt(result);
    ar.WriteString(serverPath);
  } else {
    progId = ar.ReadString();
    result = ar.ReadInt();
    // With a lower stamp the archive holds nothing more for this command, and reading on would
    // consume bytes that belong to whatever follows. serverPath then keeps the value it had before
    // loading.
    if (stamp.AtLeast(6220, 2)) serverPath = ar.ReadString();
  }
}

void CAF_MvbRegisterApp::Assign(const CAdminFunctionClient& other) { AssignFrom(*this, other); }

void CAF_MvbRegisterApp::Perform() {
  std::shared_ptr<platform::Registry> reg = platform::DeviceRegistry();
  // The null test comes first, so having no registry ends in E_FAIL without the pointer being
  // used.
  bool ok = reg && WriteServerEntries(*reg, platform::GuidToString(clsid), progId, serverPath);
  result = ok ? platform::kSOk : kAdminEFail;
}

int32_t CAF_MvbRegisterApp::RegisterApp(const platform::Guid& id, const char16_t* prog,
                                        const std::u16string& server) {
  // A string cannot be built from a null pointer, so this test must precede the assignment to
  // progId. The members, result included, stay as they were.
  if (prog == nullptr) return kAdminEFail;
  clsid = id;
  progId = prog;
  serverPath = server;
  Execute(0);
  return result;
}

// ---- CAF_RegisterLokalRemoteServer ----

void CAF_RegisterLokalRemoteServer::Serialize(Archive& ar) {
  CAdminFunctionClient::Serialize(ar);
  SerializeStamp(ar, 1);
  SerializeGuid(ar, clsid);
  if (ar.IsStoring()) {
    ar.WriteString(executablePath);
    ar.WriteString(arguments);
    ar.WriteBool(wait);
    ar.WriteInt(result);
  } else {
    executablePath = ar.ReadString();
    arguments = ar.ReadString();
    wait = ar.ReadBool();
    result = ar.ReadInt();
  }
}

void CAF_RegisterLokalRemoteServer::Assign(const CAdminFunctionClient& other) {
  AssignFrom(*this, other);
}

void CAF_RegisterLokalRemoteServer::Perform() {
  // Nothing is put between the two parts, so arguments must begin with its own blank.
  // RegisterServer adds one: "/app/Srv.exe" with args "-r" gives "/app/Srv.exe -r".
  std::u16string commandLine = executablePath + arguments;
  int32_t error = 0;
  auto process = platform::CurrentProcesses().Start(u"", commandLine, {}, &error);
  if (!process) {
    result = 0;
    return;
  }
  if (!wait) return;
  // The outcome of the wait is not examined; the lookup alone decides. A server that has
  // registered its id but is still running after 20 s therefore gives result 1.
  process->Wait(kAdminWaitMs);
  // The lookup fills a local first, so a failed one leaves clsid unchanged.
  platform::Guid found{};
  if (platform::ClsidFromProgId(DriverServerProgId(executablePath), &found) == platform::kSOk) {
    clsid = found;
    result = 1;
  } else {
    result = 0;
  }
}

int32_t CAF_RegisterLokalRemoteServer::RegisterServer(const std::u16string& programFileName,
                                                      const std::u16string& args,
                                                      platform::Guid* clsidOut, bool waitForEnd) {
  executablePath =
      AbsolutePath(platform::ApplicationDirectories().programDirectory, programFileName);
  arguments = u" " + args;
  wait = waitForEnd;
  Execute(0);
  // The id is handed out whatever the result. After a failed start or lookup, or without waiting,
  // it is the one the member held before the call.
  if (clsidOut != nullptr) *clsidOut = clsid;
  return result;
}

// ---- CAF_MvbRegisterTypeLib ----

void CAF_MvbRegisterTypeLib::Serialize(Archive& ar) {
  CAdminFunctionClient::Serialize(ar);
  SerializeStamp(ar, 1);
  if (ar.IsStoring()) {
    ar.WriteString(typeLibPath);
    ar.WriteInt(result);
  } else {
    typeLibPath = ar.ReadString();
    result = ar.ReadInt();
  }
}

void CAF_MvbRegisterTypeLib::Assign(const CAdminFunctionClient& other) { AssignFrom(*this, other); }

void CAF_MvbRegisterTypeLib::Perform() {
  platform::TypeLibInfo info;
  result = platform::LoadTypeLib(typeLibPath, &info);
  // Negative values are failures, zero and positive ones successes. A load failure stays in result
  // and skips the registration, which needs the info that loading fills in.
  if (result >= 0) result = platform::RegisterTypeLib(info, typeLibPath, u"");
}

int32_t CAF_MvbRegisterTypeLib::RegisterTypeLib(const std::u16string& path) {
  typeLibPath = path;
  Execute(0);
  return result;
}
