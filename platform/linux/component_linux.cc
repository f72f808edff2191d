/*
 * Handles component identities and their registration on the device. GUIDs pass between raw bytes
 * and braced text, and ClsidFromProgId uses that to read a class id from the registry. LoadTypeLib
 * checks a library file's header and fills a TypeLibInfo, which RegisterTypeLib then writes under
 * the classes root. CallDllRegisterServer instead loads a library and lets it register itself.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "platform/component.h"
#include "platform/linux/device_host_path.h"
#include "platform/registry.h"

namespace platform {
namespace {

constexpr char16_t kHex[] = u"0123456789ABCDEF";
// 32 hex digits, 4 dashes and 2 braces.
constexpr size_t kGuidTextLength = 38;
// Bytes of the fixed part of the type library header, before the name.
constexpr size_t kTypeLibFixedBytes = 4 + 2 + 16 + 2 + 2 + 4 + 2;
constexpr uint16_t kTypeLibFormat = 1;
constexpr uint16_t kMaxTypeLibName = 255;

// Order in which the raw bytes appear in the text form: Data1, Data2 and Data3
// are little-endian numbers printed most significant byte first.
constexpr int kTextOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
// Positions in the text after which a dash follows (counted in bytes).
bool DashAfter(int byteIndex) {
  return byteIndex == 3 || byteIndex == 5 || byteIndex == 7 || byteIndex == 9;
}

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

// Upper case without leading zeros, so 0x0409 gives "409"; the do loop makes 0 give "0" and not an
// empty key name.
std::u16string HexNumber(uint32_t v) {
  std::u16string text;
  do {
    text.insert(text.begin(), kHex[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  return text;
}

// Reads up to `n` bytes from the start of a host file; nullopt when it cannot be opened.
std::optional<std::vector<uint8_t>> ReadFileStart(const std::string& path, size_t n) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<uint8_t> bytes(n);
  size_t got = 0;
  // One read may return less than asked, so it repeats. A read error ends the loop like end of
  // file, and the caller sees only a short result.
  while (got < n) {
    ssize_t r = read(fd, bytes.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(fd);
  bytes.resize(got);
  return bytes;
}

uint16_t Word(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// The high word is widened to unsigned before the shift, so a set top bit never lands in a signed
// int.
uint32_t DWord(const uint8_t* p) { return Word(p) | (static_cast<uint32_t>(Word(p + 2)) << 16); }

// Creates root\path and sets its default value to `text` (with terminator).
bool WriteDefault(Registry& reg, HKey root, std::u16string_view path, std::u16string_view text) {
  HKey key = 0;
  if (reg.CreateKey(root, path, u"", kKeyAllAccess, &key, nullptr) != kErrorSuccess) return false;
  RegKeyCloser closer(reg, key);
  return reg.SetValue(key, u"", kRegSz, StringValueBytes(text, true)) == kErrorSuccess;
}

}  // namespace

// Bytes 78 56 34 12 at the start come out as "{12345678-", because kTextOrder picks the byte for
// each place in the text.
std::u16string GuidToString(const Guid& guid) {
  std::u16string text = u"{";
  for (int i = 0; i < 16; ++i) {
    uint8_t b = guid[kTextOrder[i]];
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0xF]);
    if (DashAfter(i)) text.push_back(u'-');
  }
  text.push_back(u'}');
  return text;
}

bool GuidFromString(std::u16string_view text, Guid* guid) {
  // The exact length keeps every index below in range.
  if (text.size() != kGuidTextLength || text.front() != u'{' || text.back() != u'}') return false;
  Guid out{};
  size_t pos = 1;
  for (int i = 0; i < 16; ++i) {
    int hi = HexValue(text[pos]);
    int lo = HexValue(text[pos + 1]);
    if (hi < 0 || lo < 0) return false;
    out[kTextOrder[i]] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
    // The position moves past a dash only where one is due, since the right side runs only when
    // DashAfter holds.
    if (DashAfter(i) && text[pos++] != u'-') return false;
  }
  *guid = out;
  // The caller's GUID is written only after the whole text has parsed.
  return true;
}

SelfRegistration CallDllRegisterServer(std::u16string_view devicePath, int32_t* entryResult) {
  std::optional<std::string> host = HostPathOfDeviceFile(devicePath);
  if (!host) return SelfRegistration::kNotLoaded;
  // RTLD_NOW makes an unresolved function fail the load here, reported as kNotLoaded, instead of
  // later inside the entry.
  void* library = dlopen(host->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return SelfRegistration::kNotLoaded;
  using Entry = int32_t (*)();
  auto entry = reinterpret_cast<Entry>(dlsym(library, "DllRegisterServer"));
  SelfRegistration outcome = SelfRegistration::kNoEntry;
  // entryResult is written only with kCalled, which says that the entry ran, not that it
  // succeeded.
  if (entry != nullptr) {
    int32_t result = entry();
    if (entryResult != nullptr) *entryResult = result;
    outcome = SelfRegistration::kCalled;
  }
  dlclose(library);
  return outcome;
}

int32_t ClsidFromProgId(std::u16string_view progId, Guid* clsid) {
  std::shared_ptr<Registry> reg = DeviceRegistry();
  if (!reg || progId.empty()) return kCoEClassString;
  HKey key = 0;
  // The class id is the default value of the CLSID key below the program id. A missing key, a
  // missing value and malformed text all give the same error.
  std::u16string path = std::u16string(progId) + u"\\CLSID";
  if (reg->OpenKey(kHKeyClassesRoot, path, kKeyQueryValue, &key) != kErrorSuccess) {
    return kCoEClassString;
  }
  RegKeyCloser closer(*reg, key);
  RegValue value;
  if (reg->QueryValue(key, u"", &value) != kErrorSuccess) return kCoEClassString;
  return GuidFromString(StringFromValueBytes(value.data), clsid) ? kSOk : kCoEClassString;
}

int32_t LoadTypeLib(std::u16string_view devicePath, TypeLibInfo* info) {
  std::optional<std::string> host = HostPathOfDeviceFile(devicePath);
  if (!host) return kTypeECantLoadLibrary;
  // The fixed part is 32 bytes and the longest name 510, so at most 542 bytes are read, whatever
  // the file's size.
  auto bytes = ReadFileStart(*host, kTypeLibFixedBytes + 2 * kMaxTypeLibName);
  if (!bytes) return kTypeECantLoadLibrary;
  const std::vector<uint8_t>& b = *bytes;
  // The size test comes first, as it covers each header index up to byte 31.
  if (b.size() < kTypeLibFixedBytes || b[0] != 'O' || b[1] != 'T' || b[2] != 'L' || b[3] != 'B') {
    return kTypeEInvDataRead;
  }
  if (Word(&b[4]) != kTypeLibFormat) return kTypeEUnsupFormat;
  TypeLibInfo out;
  // The GUID takes bytes 6 to 21; version, locale and name length follow as little-endian numbers.
  std::copy(b.begin() + 6, b.begin() + 22, out.guid.begin());
  out.major = Word(&b[22]);
  out.minor = Word(&b[24]);
  out.lcid = DWord(&b[26]);
  uint16_t nameLength = Word(&b[30]);
  // The length counts 16-bit units, so a name of 5 needs 32 + 10 = 42 bytes.
  if (nameLength > kMaxTypeLibName || b.size() < kTypeLibFixedBytes + 2u * nameLength) {
    return kTypeEInvDataRead;
  }
  for (size_t i = 0; i < nameLength; ++i) {
    out.name.push_back(static_cast<char16_t>(Word(&b[kTypeLibFixedBytes + 2 * i])));
  }
  *info = std::move(out);
  return kSOk;
}

int32_t RegisterTypeLib(const TypeLibInfo& info, std::u16string_view fullPath,
                        std::u16string_view helpDir) {
  std::shared_ptr<Registry> reg = DeviceRegistry();
  if (!reg) return kTypeERegistryAccess;
  // Version parts are hexadecimal: major 1 and minor 10 give "1.A".
  std::u16string version = u"TypeLib\\" + GuidToString(info.guid) + u"\\" + HexNumber(info.major) +
                           u"." + HexNumber(info.minor);
  // The first failed write stops the rest; keys already written stay.
  bool ok = WriteDefault(*reg, kHKeyClassesRoot, version, info.name) &&
            WriteDefault(*reg, kHKeyClassesRoot,
                         version + u"\\" + HexNumber(info.lcid) + u"\\win32", fullPath) &&
            WriteDefault(*reg, kHKeyClassesRoot, version + u"\\FLAGS", u"0") &&
            WriteDefault(*reg, kHKeyClassesRoot, version + u"\\HELPDIR", helpDir);
  return ok ? kSOk : kTypeERegistryAccess;
}

}  // namespace platform
