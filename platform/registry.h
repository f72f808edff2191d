// The device registry: keys below four predefined roots, each key holding typed
// values, kept in one SQLite database file in the device root. Key and value
// names are matched without regard to letter case, as on the panel; a name keeps
// the spelling it was created with.
//
// Every call returns the panel's error number (0 = success). Handles are 32-bit
// values local to one Registry object; the predefined roots are valid in all.
//
// Threads: any thread may call any operation; several processes may use the
// same file at once (write-ahead log, waits out a busy database). Every change
// is one transaction, committed before the call returns.
#ifndef PLATFORM_REGISTRY_H_
#define PLATFORM_REGISTRY_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using HKey = uint32_t;

constexpr HKey kHKeyClassesRoot = 0x80000000u;
constexpr HKey kHKeyCurrentUser = 0x80000001u;
constexpr HKey kHKeyLocalMachine = 0x80000002u;
constexpr HKey kHKeyUsers = 0x80000003u;

// Value types.
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegExpandSz = 2;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;
constexpr uint32_t kRegMultiSz = 7;

// Access bits of a key handle.
constexpr uint32_t kKeyQueryValue = 0x0001;
constexpr uint32_t kKeySetValue = 0x0002;
constexpr uint32_t kKeyCreateSubKey = 0x0004;
constexpr uint32_t kKeyEnumerateSubKeys = 0x0008;
constexpr uint32_t kKeyRead = 0x20019;
constexpr uint32_t kKeyWrite = 0x20006;
constexpr uint32_t kKeyAllAccess = 0xF003F;

// Dispositions of CreateKey.
constexpr uint32_t kRegCreatedNewKey = 1;
constexpr uint32_t kRegOpenedExistingKey = 2;

// Error numbers.
constexpr int32_t kErrorSuccess = 0;
constexpr int32_t kErrorFileNotFound = 2;
constexpr int32_t kErrorAccessDenied = 5;
constexpr int32_t kErrorInvalidHandle = 6;
constexpr int32_t kErrorInvalidParameter = 87;
constexpr int32_t kErrorRegistryIoFailed = 1016;

// Longest key name component and value name the panel accepts.
constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxValueNameLength = 16383;

struct RegValue {
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

class Registry {
 public:
  virtual ~Registry() = default;

  // Opens parent\subKey, creating every missing key on the way (class string
  // given to the keys it creates). *disposition: created new or opened existing.
  // Components are separated by backslashes; empty components are skipped.
  virtual int32_t CreateKey(HKey parent, std::u16string_view subKey, std::u16string_view keyClass,
                            uint32_t access, HKey* key, uint32_t* disposition) = 0;
  // Opens an existing key; nothing is created.
  virtual int32_t OpenKey(HKey parent, std::u16string_view subKey, uint32_t access, HKey* key) = 0;
  // Sets (creates or replaces) a value; an empty name is the key's default value.
  virtual int32_t SetValue(HKey key, std::u16string_view name, uint32_t type,
                           std::span<const uint8_t> data) = 0;
  virtual int32_t QueryValue(HKey key, std::u16string_view name, RegValue* value) = 0;
  // kErrorFileNotFound when the value does not exist.
  virtual int32_t DeleteValue(HKey key, std::u16string_view name) = 0;
  // Closing a predefined root does nothing and succeeds.
  virtual int32_t CloseKey(HKey key) = 0;
};

// Opens (creating when missing) the registry database at a host path.
// Null with *error set when the file cannot be opened or set up.
std::unique_ptr<Registry> OpenRegistryFile(const std::string& hostPath, int32_t* error = nullptr);

// File name of the registry database inside the device root.
constexpr const char* kRegistryFileName = ".registry.db";

// The registry of the current device root, opened on first use and opened anew
// when the root changes. Null when there is no root or the file cannot be opened.
std::shared_ptr<Registry> DeviceRegistry();

// The bytes of a string value: UTF-16 code units, little-endian, followed by a
// zero unit when `withTerminator`.
std::vector<uint8_t> StringValueBytes(std::u16string_view text, bool withTerminator);
// The text of a string value: up to the first zero unit; an odd last byte is dropped.
std::u16string StringFromValueBytes(std::span<const uint8_t> data);

// Closes a key on leaving a scope.
class RegKeyCloser {
 public:
  RegKeyCloser(Registry& registry, HKey key) : registry_(registry), key_(key) {}
  ~RegKeyCloser() { registry_.CloseKey(key_); }
  RegKeyCloser(const RegKeyCloser&) = delete;
  RegKeyCloser& operator=(const RegKeyCloser&) = delete;

 private:
  Registry& registry_;
  HKey key_;
};

}  // namespace platform

#endif  // PLATFORM_REGISTRY_H_
