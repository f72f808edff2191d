// Components: class ids and their text form, the self-registration entry of a
// shared library, program id lookup and type libraries, all over the device
// registry (HKEY_CLASSES_ROOT) and device paths below the device root.
//
// Type library files: the panel's own compiled format is not read here; a type
// library on this device is a file that starts with this header (little-endian):
//   typelib := magic "OTLB" (4 bytes)  format:word (1)
//              guid (16 bytes, the raw class id layout)  major:word  minor:word
//              lcid:dword  nameLength:word (at most 255)  name: nameLength UTF-16 units
// Anything may follow the header. A file that is missing or cannot be read gives
// kTypeECantLoadLibrary, a wrong magic or a short header kTypeEInvDataRead, and
// another format number kTypeEUnsupFormat.
//
// Threads: any thread. Loading a library runs its start-up code on the caller's thread.
#ifndef PLATFORM_COMPONENT_H_
#define PLATFORM_COMPONENT_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// HRESULT values.
constexpr int32_t kSOk = 0;
constexpr int32_t kEFail = static_cast<int32_t>(0x80004005u);
constexpr int32_t kEInvalidArg = static_cast<int32_t>(0x80070057u);
constexpr int32_t kCoEClassString = static_cast<int32_t>(0x800401F3u);
constexpr int32_t kTypeECantLoadLibrary = static_cast<int32_t>(0x80029C4Au);
constexpr int32_t kTypeEInvDataRead = static_cast<int32_t>(0x80028018u);
constexpr int32_t kTypeEUnsupFormat = static_cast<int32_t>(0x80028019u);
constexpr int32_t kTypeERegistryAccess = static_cast<int32_t>(0x8002801Cu);

// A class id as the panel holds it in memory: Data1 (32-bit), Data2 and Data3
// (16-bit), each little-endian, then the eight bytes of Data4.
using Guid = std::array<uint8_t, 16>;

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex digits (38 characters).
std::u16string GuidToString(const Guid& guid);
// The braced form, either letter case; false for anything else.
bool GuidFromString(std::u16string_view text, Guid* guid);

enum class SelfRegistration {
  kNotLoaded,  // refused path, missing file or not a loadable library
  kNoEntry,    // loaded, but it has no "DllRegisterServer"
  kCalled,     // the entry ran; *entryResult holds what it returned
};

// Loads the library at a device path, calls its "DllRegisterServer" entry when
// it has one and unloads it again.
SelfRegistration CallDllRegisterServer(std::u16string_view devicePath,
                                       int32_t* entryResult = nullptr);

// The class id registered for a program id (HKEY_CLASSES_ROOT\<progId>\CLSID).
// kSOk, or kCoEClassString when there is none or its text is no class id.
int32_t ClsidFromProgId(std::u16string_view progId, Guid* clsid);

struct TypeLibInfo {
  Guid guid{};
  uint16_t major = 0;
  uint16_t minor = 0;
  uint32_t lcid = 0;
  std::u16string name;
};

// Reads the header of the type library at a device path.
int32_t LoadTypeLib(std::u16string_view devicePath, TypeLibInfo* info);
// Writes HKEY_CLASSES_ROOT\TypeLib\{guid}\<major>.<minor> (hex) with its name,
// <lcid hex>\win32 = fullPath, FLAGS = "0" and HELPDIR = helpDir.
int32_t RegisterTypeLib(const TypeLibInfo& info, std::u16string_view fullPath,
                        std::u16string_view helpDir);

}  // namespace platform

#endif  // PLATFORM_COMPONENT_H_
