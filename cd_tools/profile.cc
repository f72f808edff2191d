#include "cd_tools/profile.h"

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/logging.h"
#include "platform/devicefile.h"
#include "platform/devicefs.h"
#include "platform/text.h"

namespace {

// Where a (section, key) lookup landed in a cached text; length 0: no value.
struct ValueSpan {
  size_t start = 0;
  size_t length = 0;
};

struct LookupKeyHash {
  size_t operator()(const std::pair<std::u16string, std::u16string>& k) const {
    std::hash<std::u16string> h;
    return h(k.first) * 31 + h(k.second);
  }
};

// Lookups remembered per cached text; more distinct lookups than this start over.
constexpr size_t kMaxRememberedLookups = 4096;

struct CachedProfile {
  // Identity of the file when it was read. Whole seconds alone would miss two
  // writes within one second.
  int64_t mtimeNs = 0;
  uint64_t size = 0;
  uint64_t inode = 0;
  uint64_t lastUse = 0;
  std::u16string text;
  std::u16string upper;
  std::unordered_map<std::pair<std::u16string, std::u16string>, ValueSpan, LookupKeyHash> lookups;

  size_t Bytes() const { return (text.size() + upper.size()) * sizeof(char16_t); }
};

// Stations name profile files (a prefix of their choice before "ORVELA6.INI"),
// so the cache is keyed by the file a name resolves to, not by its spelling,
// and bounded: the least recently used files leave first.
constexpr size_t kMaxCachedProfiles = 16;
constexpr size_t kMaxCachedBytes = 64u << 20;

std::mutex gProfileMutex;
// Key: the resolved host path of the file. Guarded by gProfileMutex.
std::unordered_map<std::string, std::unique_ptr<CachedProfile>> gCache;
size_t gCachedBytes = 0;
uint64_t gUseClock = 0;

const std::array<char16_t, 256>& UpperOfByte() {
  static const std::array<char16_t, 256> table = [] {
    std::array<char16_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = platform::ToUpper(static_cast<char16_t>(i));
    return t;
  }();
  return table;
}

std::u16string FullPath(std::u16string_view fileName) {
  if (fileName.find(u'\\') != std::u16string_view::npos) return std::u16string(fileName);
  return platform::ApplicationDirectory() + std::u16string(fileName);
}

void Forget(const std::string& key) {
  auto it = gCache.find(key);
  if (it == gCache.end()) return;
  gCachedBytes -= it->second->Bytes();
  gCache.erase(it);
}

// Makes room for `bytes` more within the bounds; the newest entry stays even
// when it alone is over the byte bound.
void EvictFor(size_t bytes) {
  while (!gCache.empty() &&
         (gCache.size() >= kMaxCachedProfiles || gCachedBytes + bytes > kMaxCachedBytes)) {
    auto oldest = gCache.begin();
    for (auto it = gCache.begin(); it != gCache.end(); ++it) {
      if (it->second->lastUse < oldest->second->lastUse) oldest = it;
    }
    gCachedBytes -= oldest->second->Bytes();
    gCache.erase(oldest);
  }
}

// Loads the text of a profile file, from the cache while the file is
// unchanged. Null when the file cannot be read or is empty. `key` receives
// the cache key of the file (empty when the name is refused).
// `resolved`, when given, is fullPath resolved before the lock was taken.
CachedProfile* Load(const std::u16string& fullPath, std::string& key,
                    const std::optional<platform::HostPath>* resolved = nullptr) {
  key.clear();
  platform::HostPath host;
  if (resolved != nullptr) {
    if (!resolved->has_value()) return nullptr;
    host = **resolved;
  } else if (platform::ResolveDevicePath(fullPath, host) != platform::PathVerdict::kOk) {
    return nullptr;
  }
  key = host.path;
  if (!host.exists) {
    Forget(key);
    return nullptr;
  }
  auto it = gCache.find(key);
  if (it != gCache.end() && it->second->mtimeNs == host.mtimeNs && it->second->size == host.size &&
      it->second->inode == host.inode) {
    it->second->lastUse = ++gUseClock;
    return it->second.get();
  }
  Forget(key);
  std::string bytes;
  if (!platform::ReadFileBytes(fullPath, kMaxProfileBytes, bytes).ok() || bytes.empty()) {
    return nullptr;
  }
  auto entry = std::make_unique<CachedProfile>();
  entry->mtimeNs = host.mtimeNs;
  entry->size = host.size;
  entry->inode = host.inode;
  entry->lastUse = ++gUseClock;
  entry->text.resize(bytes.size());
  entry->upper.resize(bytes.size());
  const auto& upper = UpperOfByte();
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    entry->text[i] = b;
    entry->upper[i] = upper[b];
  }
  EvictFor(entry->Bytes());
  gCachedBytes += entry->Bytes();
  CachedProfile* raw = entry.get();
  gCache[key] = std::move(entry);
  return raw;
}

// The section body [start, end) behind "[section]" in `text`; false when absent.
bool FindSection(std::u16string_view text, std::u16string_view section, size_t& start,
                 size_t& end) {
  std::u16string header = u"[" + std::u16string(section) + u"]";
  size_t pos = text.find(header);
  if (pos == std::u16string_view::npos) return false;
  start = pos + header.size();
  end = text.find(u'[', start);
  if (end == std::u16string_view::npos) end = text.size();
  return true;
}

// The value behind "CR LF key =" in body [start, end) of `text`.
bool FindValue(std::u16string_view text, size_t start, size_t end, std::u16string_view key,
               ValueSpan& span) {
  std::u16string line = u"\r\n" + std::u16string(key) + u"=";
  size_t pos = text.substr(start, end - start).find(line);
  if (pos == std::u16string_view::npos) return false;
  span.start = start + pos + line.size();
  size_t cr = text.substr(span.start, end - span.start).find(u'\r');
  span.length = cr == std::u16string_view::npos ? end - span.start : cr;
  return true;
}

ValueSpan LookUp(CachedProfile& profile, std::u16string_view section, std::u16string_view key) {
  auto lookupKey = std::make_pair(platform::ToUpper(section), platform::ToUpper(key));
  auto it = profile.lookups.find(lookupKey);
  if (it != profile.lookups.end()) return it->second;
  ValueSpan span;
  size_t start = 0, end = 0;
  if (FindSection(profile.upper, lookupKey.first, start, end)) {
    FindValue(profile.upper, start, end, lookupKey.second, span);
  }
  if (profile.lookups.size() >= kMaxRememberedLookups) profile.lookups.clear();
  profile.lookups.emplace(std::move(lookupKey), span);
  return span;
}

bool IsBlank(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// The value of (section, key) with its trailing blanks removed, and the
// length of the raw value; false when no value applies.
bool ValueLocked(std::u16string_view section, std::u16string_view key, std::u16string_view fileName,
                 std::u16string_view& value, size_t& rawLength,
                 const std::optional<platform::HostPath>* resolved = nullptr) {
  std::string cacheKey;
  CachedProfile* profile = Load(FullPath(fileName), cacheKey, resolved);
  if (profile == nullptr) return false;
  ValueSpan span = LookUp(*profile, section, key);
  if (span.length == 0) return false;
  value = std::u16string_view(profile->text.data() + span.start, span.length);
  rawLength = span.length;
  while (!value.empty() && IsBlank(value.back())) value.remove_suffix(1);
  return true;
}

int GetStringLocked(std::u16string_view section, std::u16string_view key,
                    std::u16string_view defaultValue, char16_t* buffer, int bufferSize,
                    std::u16string_view fileName,
                    const std::optional<platform::HostPath>* resolved = nullptr) {
  if (buffer == nullptr || bufferSize <= 0) return 0;
  buffer[0] = 0;
  int result = 0;
  if (defaultValue.size() < static_cast<size_t>(bufferSize)) {
    std::copy(defaultValue.begin(), defaultValue.end(), buffer);
    buffer[defaultValue.size()] = 0;
    result = static_cast<int>(defaultValue.size());
  }
  std::u16string_view value;
  size_t rawLength = 0;
  if (!ValueLocked(section, key, fileName, value, rawLength, resolved)) return result;
  if (value.size() >= static_cast<size_t>(bufferSize)) return result;
  std::copy(value.begin(), value.end(), buffer);
  buffer[value.size()] = 0;
  return static_cast<int>(std::min<size_t>(rawLength, INT_MAX));
}

int GetIntLocked(std::u16string_view section, std::u16string_view key, int defaultValue,
                 std::u16string_view fileName,
                 const std::optional<platform::HostPath>* resolved = nullptr) {
  char16_t buffer[32];
  if (GetStringLocked(section, key, u"", buffer, 32, fileName, resolved) == 0) return defaultValue;
  return platform::ParseDecimal(buffer);
}

std::optional<platform::HostPath> Resolve(std::u16string_view fileName) {
  std::optional<platform::HostPath> resolved(std::in_place);
  if (platform::ResolveDevicePath(FullPath(fileName), *resolved) != platform::PathVerdict::kOk) {
    resolved.reset();
  }
  return resolved;
}

// The profile's code page holds the characters U+0000 to U+00FF, one byte each
// (reading takes each byte as the character of the same code). Anything else
// becomes "?": its low byte could be a line break or a bracket, which would
// let a value start lines of its own.
std::string ProfileBytes(std::u16string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c <= 0xFF) {
      bytes.push_back(static_cast<char>(c));
      continue;
    }
    bool pair = c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                text[i + 1] <= 0xDFFF;
    if (pair) ++i;
    bytes.push_back('?');
  }
  return bytes;
}

// Characters that would let an entry end its line or its section early. A
// section runs to the next "[" anywhere, so a bracket is refused anywhere too.
bool HoldsAny(std::u16string_view text, std::u16string_view refused) {
  return text.find_first_of(refused) != std::u16string_view::npos;
}

// A name for a log text: control characters shown as "?", at most 64 characters.
std::u16string Printable(std::u16string_view name) {
  std::u16string out(name.substr(0, 64));
  for (char16_t& c : out) {
    if (c < 0x20 || c == 0x7F) c = u'?';
  }
  return out;
}

constexpr std::u16string_view kRefusedInSection{u"\r\n\0[]", 5};
// A key holding "=" would write a line that reads as another, shorter key.
constexpr std::u16string_view kRefusedInKey{u"\r\n\0[=", 5};
constexpr std::u16string_view kRefusedInEntry{u"\r\n\0[", 4};

// Where a line added to the part [start, end) of `text` goes: behind the line
// end of its last line that holds anything, so that the blank lines that part
// it from the next section stay below the new line. `needsBreak` when that
// last line has no line end (a hand-edited file without a last line end, or
// "[A][B]"): the new line must not run on from it, as a key line counts only
// behind CR LF.
size_t AfterLastFilledLine(std::u16string_view text, size_t start, size_t end, bool& needsBreak) {
  size_t filled = end;
  while (filled > start && IsBlank(text[filled - 1])) --filled;
  size_t lineEnd = text.substr(0, end).find(u"\r\n", filled);
  needsBreak = lineEnd == std::u16string_view::npos;
  return needsBreak ? end : lineEnd + 2;
}

// Writes the entry into the text as stored (letter case counts here).
std::u16string WithEntry(std::u16string text, std::u16string_view section, std::u16string_view key,
                         std::u16string_view value) {
  std::u16string line = std::u16string(key) + u"=" + std::u16string(value) + u"\r\n";
  bool needsBreak = false;
  size_t start = 0, end = 0;
  if (!FindSection(text, section, start, end)) {
    // Exactly one blank line in front of the new section, however many
    // trailed the file; none at the top of a file that holds nothing else.
    if (std::all_of(text.begin(), text.end(), IsBlank)) {
      text.clear();
    } else {
      text.resize(AfterLastFilledLine(text, 0, text.size(), needsBreak));
      text += needsBreak ? u"\r\n\r\n" : u"\r\n";
    }
    text += u"[" + std::u16string(section) + u"]\r\n" + line;
    return text;
  }
  ValueSpan span;
  if (FindValue(text, start, end, key, span)) {
    text.replace(span.start, span.length, value);
    return text;
  }
  size_t at = AfterLastFilledLine(text, start, end, needsBreak);
  if (needsBreak) line.insert(0, u"\r\n");
  text.insert(at, line);
  return text;
}

bool WriteLocked(std::u16string_view section, std::u16string_view key, std::u16string_view value,
                 std::u16string_view fileName) {
  std::u16string fullPath = FullPath(fileName);
  std::string cacheKey;
  CachedProfile* profile = Load(fullPath, cacheKey);
  if (profile == nullptr) return false;
  std::u16string text = WithEntry(profile->text, section, key, value);
  if (!platform::WriteFileBytes(fullPath, ProfileBytes(text), false).ok()) return false;
  Forget(cacheKey);
  return true;
}

// Whether the entry can be written without changing any other; a refusal is
// logged, because the caller's value is then silently not stored.
bool IsWritable(std::u16string_view section, std::u16string_view key, std::u16string_view value) {
  const char16_t* what = nullptr;
  if (section.empty() || HoldsAny(section, kRefusedInSection)) {
    what = u"section";
  } else if (key.empty() || HoldsAny(key, kRefusedInKey)) {
    what = u"key";
  } else if (HoldsAny(value, kRefusedInEntry)) {
    what = u"value";
  }
  if (what == nullptr) return true;
  LogText(kModuleGeneral, u"Profile entry refused: its " + std::u16string(what) +
                              u" holds a line break, NUL, bracket or (in a key) \"=\" (section " +
                              Printable(section) + u", key " + Printable(key) + u")");
  return false;
}

}  // namespace

int ProfileGetString(std::u16string_view section, std::u16string_view key,
                     std::u16string_view defaultValue, char16_t* buffer, int bufferSize,
                     std::u16string_view fileName) {
  // The file is looked up before the lock: stations read the profile on
  // every system information request, from many threads at once. A write
  // that lands in between makes the cache read the file again.
  std::optional<platform::HostPath> resolved = Resolve(fileName);
  std::lock_guard<std::mutex> lock(gProfileMutex);
  return GetStringLocked(section, key, defaultValue, buffer, bufferSize, fileName, &resolved);
}

std::u16string ProfileGetText(std::u16string_view section, std::u16string_view key,
                              std::u16string_view defaultValue, int bufferSize,
                              std::u16string_view fileName) {
  if (bufferSize <= 0) return {};
  std::u16string buffer(static_cast<size_t>(bufferSize), u'\0');
  ProfileGetString(section, key, defaultValue, buffer.data(), bufferSize, fileName);
  buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
  return buffer;
}

std::u16string ProfileGetWholeText(std::u16string_view section, std::u16string_view key,
                                   std::u16string_view defaultValue, std::u16string_view fileName) {
  std::lock_guard<std::mutex> lock(gProfileMutex);
  std::u16string_view value;
  size_t rawLength = 0;
  if (!ValueLocked(section, key, fileName, value, rawLength)) return std::u16string(defaultValue);
  return std::u16string(value);
}

int ProfileGetInt(std::u16string_view section, std::u16string_view key, int defaultValue,
                  std::u16string_view fileName) {
  std::lock_guard<std::mutex> lock(gProfileMutex);
  return GetIntLocked(section, key, defaultValue, fileName);
}

void ProfileGetInts(std::u16string_view section, std::span<ProfileInt> entries,
                    std::u16string_view fileName) {
  std::optional<platform::HostPath> resolved = Resolve(fileName);
  std::lock_guard<std::mutex> lock(gProfileMutex);
  for (ProfileInt& entry : entries) {
    entry.value = GetIntLocked(section, entry.key, entry.defaultValue, fileName, &resolved);
  }
}

bool ProfileWriteString(std::u16string_view section, std::u16string_view key,
                        std::u16string_view value, std::u16string_view fileName) {
  if (!IsWritable(section, key, value)) return false;
  std::lock_guard<std::mutex> lock(gProfileMutex);
  // Only a value that is there already spares the write (a marker default
  // would take a value that equals the marker for one that is present).
  std::u16string_view current;
  size_t rawLength = 0;
  if (ValueLocked(section, key, fileName, current, rawLength) && current == value) return true;
  return WriteLocked(section, key, value, fileName);
}

bool ProfileHoldsExactly(std::u16string_view value) {
  return !HoldsAny(value, kRefusedInEntry) &&
         std::all_of(value.begin(), value.end(), [](char16_t c) { return c <= 0xFF; });
}

bool ProfileWriteInt(std::u16string_view section, std::u16string_view key, int value,
                     std::u16string_view fileName) {
  std::u16string text = platform::Utf8ToWide(std::to_string(value));
  if (!IsWritable(section, key, text)) return false;
  std::lock_guard<std::mutex> lock(gProfileMutex);
  if (GetIntLocked(section, key, 0x7FFFFFFF, fileName) == value) return true;
  return WriteLocked(section, key, text, fileName);
}

size_t ProfileCachedFiles() {
  std::lock_guard<std::mutex> lock(gProfileMutex);
  return gCache.size();
}

void ProfileClearCache() {
  std::lock_guard<std::mutex> lock(gProfileMutex);
  gCache.clear();
  gCachedBytes = 0;
}

std::u16string& RepairUmlauts(std::u16string& text) {
  for (char16_t& c : text) {
    switch (c) {
      case 0xFFC4:
      case 0xFFD6:
      case 0xFFDC:
      case 0xFFDF:
      case 0xFFE4:
      case 0xFFF6:
      case 0xFFFC:
        c = static_cast<char16_t>(c & 0xFF);
        break;
      default:
        break;
    }
  }
  return text;
}

namespace {

// The first profile. Comments hold no bracket: a section runs to the next one
// anywhere, so a bracket in a comment would end its section there.
constexpr char kFirstProfileHead[] =
    "; ORVELA6.INI: settings of the transport service.\r\n"
    "; Written at the first start because no profile existed. Lines that begin\r\n"
    "; with a semicolon are comments. The service reads this file when it starts\r\n"
    "; and adds entries of its own (the connection on Exit, the password digest,\r\n"
    "; the log settings a station changes).\r\n"
    "\r\n"
    "[SYS_REMOTE]\r\n"
    "; CONFIG: the connection string, KEY=VALUE pairs each ended by a semicolon.\r\n"
    ";   DEVICE=TCP/IP;                   stations connect over TCP/IP, port 1101\r\n"
    ";   DEVICE=TCP/IP;PORT=5000;         ... on TCP port 5000\r\n"
    ";   DEVICE=SERIELL;PORT=COM1;        one station on the serial port COM1\r\n"
    ";                                    (the dialog offers COM1 to COM4)\r\n"
    ";   BAUDRATE=115200;                 the serial line's speed in bit/s\r\n"
    ";   TIMEOUT=10;                      time-out in seconds\r\n"
    "; COMn is the device /dev/ttyS(n-1) unless section SERIAL below names\r\n"
    "; another.\r\n"
    "CONFIG=DEVICE=TCP/IP;\r\n"
    "; INIT: 0 ends the program at once, 1 starts the service at once,\r\n"
    "; any other value waits for the operator.\r\n"
    "INIT=1\r\n"
    "; BROWSE: 1 shows the dialog's Browse button on screens at least 640\r\n"
    "; pixels wide. The browser opens and deletes every file of the panel.\r\n"
    "BROWSE=0\r\n"
    "; TCPListenAddress: listen on one address only (e.g. 127.0.0.1); empty: all\r\n"
    "; addresses.\r\n"
    ";\r\n"
    "; Logging: ModulN is the level mask of module N: 0 General, 1 Net, 2 Proxy,\r\n"
    "; 3 Db, 4 Tamrix (the transport and the service), 5 Driver, 6 Log; up to 31.\r\n"
    "; Bits: 1 errors, 2 warnings, 128 events of the log commands, 255 all; 0\r\n"
    "; logs nothing. The service's texts, such as the warnings about a missing\r\n"
    "; transport password or a port that cannot be bound, are logged under any\r\n"
    "; mask other than 0. Log files LOG*.TXT go to the folder LOG unless\r\n"
    "; LOGDirectory names another; LOGMaxLogFileSize and the other LOG keys take\r\n"
    "; their built-in defaults until they are written here.\r\n";

constexpr char kFirstProfileTail[] =
    "\r\n"
    "[TRANSPASS]\r\n"
    "; KEY: the transport password. Empty: no password, and every station may\r\n"
    "; use every request (start and stop the runtime, store files, write this\r\n"
    "; file). Set one with: transport-service --set-password --root DIR\r\n"
    "; or from a station. Only a salted digest of it is kept here; a password\r\n"
    "; written here by hand is replaced by its digest when the service reads it.\r\n"
    "KEY=\r\n"
    "\r\n"
    "[SERIAL]\r\n"
    "; COMn: the device node of serial port COMn, e.g.\r\n"
    "; COM1=/dev/ttyUSB0\r\n"
    "; Without an entry COMn is /dev/ttyS(n-1).\r\n";

// Errors (1) and warnings (2) of every module, so that a first start already
// logs what goes wrong.
constexpr int kFirstProfileModuleMask = 0x03;
constexpr int kModuleMaskKeys = 32;

std::string FirstProfile() {
  std::string text = kFirstProfileHead;
  for (int m = 0; m < kModuleMaskKeys; ++m) {
    text += "Modul" + std::to_string(m) + "=" + std::to_string(kFirstProfileModuleMask) + "\r\n";
  }
  return text + kFirstProfileTail;
}

}  // namespace

bool EnsureDefaultProfile(std::u16string_view fileName) {
  std::lock_guard<std::mutex> lock(gProfileMutex);
  std::u16string fullPath = FullPath(fileName);
  platform::HostPath host;
  if (platform::ResolveDevicePath(fullPath, host) != platform::PathVerdict::kOk) return false;
  if (host.exists && host.size > 0) return false;
  if (!platform::WriteFileBytes(fullPath, FirstProfile(), true).ok()) return false;
  Forget(host.path);
  return true;
}
