/*
 * Implements the runtime type records of CObject classes and a process-wide registry that finds
 * them by name. Each record links to that of its base class, so a kind test walks up this chain,
 * and CreateObject makes an instance through the record's factory function. Register adds records
 * to a list guarded by a mutex and aborts the process for a name outside a fixed table or one that
 * a different record already uses. A lookup therefore has at most one match, and it sees only
 * classes registered before it.
 */
#include "core/object.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/archive.h"

// The root of every chain: its null base ends the walk in IsDerivedFrom, and its null factory
// makes CreateObject return null.
const CRuntimeClass CObject::classCObject = {"CObject", sizeof(CObject), kNoArchiveSchema, nullptr,
                                             nullptr};

// Runs after the derived parts are destroyed, so the object is reported by its address and can no
// longer act as its derived type.
CObject::~CObject() { Archive::NoteObjectGone(this); }

const CRuntimeClass* CObject::GetRuntimeClass() const { return &classCObject; }

// Adds nothing to the stream, so the collections can call it first without changing their layouts.
void CObject::Serialize(Archive&) {}

bool CObject::IsKindOf(const CRuntimeClass* cls) const {
  return GetRuntimeClass()->IsDerivedFrom(cls);
}

bool CRuntimeClass::IsDerivedFrom(const CRuntimeClass* base) const {
  // Records are compared by address, not by name. The walk starts at this record itself, so a
  // class counts as derived from itself; a null base matches nothing and gives false.
  for (const CRuntimeClass* c = this; c != nullptr; c = c->baseClass) {
    if (c == base) return true;
  }
  return false;
}

std::unique_ptr<CObject> CRuntimeClass::CreateObject() const {
  // A class without a factory can't be instantiated by name, so callers must check for null.
  if (createObject == nullptr) return nullptr;
  return std::unique_ptr<CObject>(createObject());
}

namespace {

// Every name that Register accepts. A new protocol class needs its name here and a larger array
// size: with too small a size the table doesn't compile, and with too large a one it ends in empty
// names.
constexpr std::array<std::string_view, 52> kKnownNames = {"CObList",
                                                          "CObArray",
                                                          "CDWordArray",
                                                          "CStringList",
                                                          "CStringArray",
                                                          "CMapStringToOb",
                                                          "CMapStringToString",
                                                          "CD_CObList",
                                                          "CD_CObArray",
                                                          "CD_CObListSync",
                                                          "CD_CDWordArray",
                                                          "CD_CMapStringToDWordSync",
                                                          "CD_CMapDWordToStringSync",
                                                          "CD_CMemFile",
                                                          "CD_CBackupFile",
                                                          "CAdminFunctionClient",
                                                          "CAF_SetSystemTime",
                                                          "CAF_RegSrv",
                                                          "CAF_RegWriteValue",
                                                          "CAF_RegCreateKey",
                                                          "CAF_RegDeleteValue",
                                                          "CAF_MvbRegisterApp",
                                                          "CAF_RegisterLokalRemoteServer",
                                                          "CAF_MvbRegisterTypeLib",
                                                          "CAF_GetAllProcesses",
                                                          "CProcessItem",
                                                          "CAF_CreateProcess",
                                                          "CAF_TerminateProcess",
                                                          "CAF_QueryServerStatus",
                                                          "CAF_ManageService",
                                                          "CLogCmd",
                                                          "CLogCliConnect",
                                                          "CLogCliParam",
                                                          "CLogCliEnd",
                                                          "CLogDaten",
                                                          "CLogOnlinelog",
                                                          "CLogNewOnlineData",
                                                          "CLogGetCliList",
                                                          "CLogModulNames",
                                                          "CLogGetFileInfo",
                                                          "CLogGetFile",
                                                          "CLogSrvParam",
                                                          "CLogRec",
                                                          "CLogField",
                                                          "CLogArray",
                                                          "CLogString",
                                                          "CCliParam",
                                                          "CSrvParam",
                                                          "CCliInfo",
                                                          "CLogClientData",
                                                          "CD_CSysSystem_Data",
                                                          "CD_CSysAllData"};

struct Registry {
  std::mutex mutex;
  std::vector<const CRuntimeClass*> classes;
};

// A function-local static is built on first use, so classes can be registered from static
// initializers in other files, whatever order those run in.
Registry& TheRegistry() {
  static Registry r;
  return r;
}

}  // namespace

void ClassRegistry::Register(const CRuntimeClass* cls) {
  std::string_view name = cls->className;
  // Checked before the lock is taken, as the table is constant. A misspelled class name thus stops
  // the process at registration instead of going unnoticed until a lookup fails.
  if (std::find(kKnownNames.begin(), kKnownNames.end(), name) == kKnownNames.end()) {
    std::fprintf(stderr, "class %s is not a protocol class\n", cls->className);
    std::abort();
  }
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  for (const CRuntimeClass* c : r.classes) {
    if (c == cls) return;  // registering the same record again is harmless
    // A different record with the same name would make Find depend on registration order, so it is
    // fatal.
    if (name == c->className) {
      std::fprintf(stderr, "class %s registered twice\n", cls->className);
      std::abort();
    }
  }
  // Only the pointer is kept, so the record must live as long as the registry is used.
  r.classes.push_back(cls);
}

const CRuntimeClass* ClassRegistry::Find(std::string_view name) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  // Searches the registered records, not kKnownNames, so a known name whose class was never
  // registered gives null.
  for (const CRuntimeClass* c : r.classes) {
    if (name == c->className) return c;
  }
  return nullptr;
}

std::span<const CRuntimeClass* const> ClassRegistry::All() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  return r.classes;
}

// These are the permitted names, whether or not a class is registered for them. No lock is needed
// because the table never changes.
std::span<const std::string_view> ClassRegistry::KnownNames() { return kKnownNames; }
