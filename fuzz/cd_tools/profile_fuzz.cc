// The profile reader and writer on a hostile file and a hostile entry.
//
//   input := sectionUnits:byte keyUnits:byte valueUnits:byte
//            section key value (UTF-16 little-endian) file (the rest, as ORVELA6.INI)
//
// The file is read through every section and key it names, the entry is
// written, and the file is read again. When the write reports success:
//  - no section header or key line appears but the written ones, and every
//    other entry reads as before: a value, key or section never makes a line,
//    section or key of its own;
//  - the written entry reads back as the value, each character above 0xFF
//    (a surrogate pair is one) as "?", less trailing blanks, an empty value
//    as the default.
// A write that reports failure leaves the file's bytes alone.
//
// One documented rule of the writer is kept out of the check, not worked
// around: it matches names with regard to letter case (so a write may add an
// entry that reads never see).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "cd_tools/profile.h"
#include "fuzz/core/scratch_dir.h"
#include "platform/devicefs.h"
#include "platform/text.h"

namespace {

constexpr char16_t kDefault[] = u"\x01none";
// Names longer than this are not taken for probes: the scan is a heuristic
// for what the reader could find, and long ones are values, not names.
constexpr size_t kMaxProbeName = 64;
constexpr size_t kMaxProbes = 8;

[[noreturn]] void Fail(const char* why, std::u16string_view what = {}) {
  std::fprintf(stderr, "profile_fuzz: %s %s\n", why, platform::WideToUtf8(what).c_str());
  std::abort();
}

bool IsBlank(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

struct Root {
  Root() {
    dir = MakeScratchDir("orv-profile");
    if (!platform::SetDeviceRoot(dir)) Fail("no device root");
    file = dir + "/ORVELA6.INI";
  }
  ~Root() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
  std::string file;
};

Root& TheRoot() {
  static Root root;
  return root;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  // Each input gets a modification time of its own: two inputs of one size
  // written within one clock tick must not share a cached text.
  static int64_t tick = 0;
  auto when = std::filesystem::file_time_type(std::chrono::nanoseconds(1'000'000'000'000 + ++tick));
  std::error_code ec;
  std::filesystem::last_write_time(path, when, ec);
}

std::u16string Units(const uint8_t* p, size_t n) {
  std::u16string out;
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char16_t>(p[2 * i] | p[2 * i + 1] << 8));
  return out;
}

std::u16string Text(const std::string& bytes) {
  std::u16string out;
  for (unsigned char b : bytes) out.push_back(b);
  return out;
}

std::u16string Upper(std::u16string_view s) { return platform::ToUpper(s); }

// A text as the file holds it after a write: each character above 0xFF as
// "?", a surrogate pair being one character.
std::u16string Written(std::u16string_view text) {
  std::u16string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c <= 0xFF) {
      out.push_back(c);
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      ++i;
    }
    out.push_back(u'?');
  }
  return out;
}

bool Is8Bit(std::u16string_view s) {
  return std::all_of(s.begin(), s.end(), [](char16_t c) { return c <= 0xFF; });
}

// "[NAME]" headers and "CR LF NAME=" key lines, by upper-cased name.
void Scan(std::u16string_view text, std::set<std::u16string>& sections,
          std::set<std::u16string>& keys) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'[') {
      size_t j = i + 1;
      while (j < text.size() && j - i <= kMaxProbeName && text[j] != u']' && text[j] != u'[' &&
             text[j] != u'\r' && text[j] != u'\n') {
        ++j;
      }
      if (j < text.size() && text[j] == u']' && j > i + 1) {
        sections.insert(Upper(text.substr(i + 1, j - i - 1)));
      }
    } else if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
      size_t j = i + 2;
      // A name with "[" is never read: its section ends at the bracket.
      while (j < text.size() && j - i <= kMaxProbeName && text[j] != u'=' && text[j] != u'[' &&
             text[j] != u'\r' && text[j] != u'\n') {
        ++j;
      }
      if (j < text.size() && text[j] == u'=' && j > i + 2)
        keys.insert(Upper(text.substr(i + 2, j - i - 2)));
    }
  }
}

// room: enough for any value of the file; never less than the default takes,
// so that a missing entry reads alike from a short file and a longer one.
std::u16string Read(std::u16string_view section, std::u16string_view key, size_t room) {
  room = std::clamp<size_t>(room, std::size(kDefault), 1 << 20);
  return ProfileGetText(section, key, kDefault, static_cast<int>(room), kProfileFileName);
}

bool IsWrittenEntry(std::u16string_view s, std::u16string_view k, std::u16string_view section,
                    std::u16string_view key) {
  return platform::EqualsNoCase(s, Written(section)) && platform::EqualsNoCase(k, Written(key));
}

// Whether reads find the section and key where the writer, which minds letter
// case, puts them.
bool ReadsFindTheWrittenPlace(std::u16string_view text, std::u16string_view section,
                              std::u16string_view key) {
  std::u16string upper = Upper(text);
  std::u16string header = u"[" + std::u16string(section) + u"]";
  size_t w = text.find(header);
  if (w != upper.find(Upper(header))) return false;
  if (w == text.npos) return true;
  size_t start = w + header.size();
  size_t end = std::min(text.find(u'[', start), text.size());
  std::u16string line = u"\r\n" + std::u16string(key) + u"=";
  return text.substr(start, end - start).find(line) ==
         upper.substr(start, end - start).find(Upper(line));
}

// value as read back after a successful write.
bool ReadsBackAs(std::u16string_view value, std::u16string_view got) {
  const std::u16string written = Written(value);
  if (written.empty()) return got == kDefault;
  size_t end = written.size();
  while (end > 0 && IsBlank(written[end - 1])) --end;
  return got == std::u16string_view(written).substr(0, end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Root& root = TheRoot();
  if (size < 3) return 0;
  const size_t ns = data[0], nk = data[1], nv = data[2];
  size_t at = 3;
  if (size < at + 2 * (ns + nk + nv)) return 0;
  const std::u16string section = Units(data + at, ns);
  at += 2 * ns;
  const std::u16string key = Units(data + at, nk);
  at += 2 * nk;
  const std::u16string value = Units(data + at, nv);
  at += 2 * nv;
  const std::string before(reinterpret_cast<const char*>(data + at), size - at);
  WriteAll(root.file, before);

  // Everything the file names, read before the write.
  std::set<std::u16string> sections, keys;
  const std::u16string beforeText = Text(before);
  Scan(beforeText, sections, keys);
  sections.insert(Upper(Written(section)));
  keys.insert(Upper(Written(key)));
  std::vector<std::u16string> probeSections(sections.begin(), sections.end());
  std::vector<std::u16string> probeKeys(keys.begin(), keys.end());
  probeSections.resize(std::min(probeSections.size(), kMaxProbes));
  probeKeys.resize(std::min(probeKeys.size(), kMaxProbes));
  std::vector<std::u16string> readBefore;
  for (const auto& s : probeSections) {
    for (const auto& k : probeKeys) readBefore.push_back(Read(s, k, before.size() + 1));
  }
  // A read through a buffer too small for most values stays inside it.
  std::vector<char16_t> tiny(1 + nv % 4);
  ProfileGetString(section, key, u"", tiny.data(), static_cast<int>(tiny.size()), kProfileFileName);
  if (std::find(tiny.begin(), tiny.end(), u'\0') == tiny.end()) Fail("read left no terminator");
  ProfileGetInt(section, key, 0, kProfileFileName);

  const bool samePlace = ReadsFindTheWrittenPlace(beforeText, section, key);
  const bool wrote = ProfileWriteString(section, key, value, kProfileFileName);
  const std::string after = ReadAll(root.file);
  if (!wrote) {
    if (after != before) Fail("a refused write changed the file");
    return 0;
  }

  std::set<std::u16string> sectionsAfter, keysAfter;
  Scan(Text(after), sectionsAfter, keysAfter);
  for (const auto& s : sectionsAfter) {
    if (!sections.contains(s)) Fail("a section appeared that was not written:", s);
  }
  for (const auto& k : keysAfter) {
    if (!keys.contains(k)) Fail("a key line appeared that was not written:", k);
  }
  size_t i = 0;
  for (const auto& s : probeSections) {
    for (const auto& k : probeKeys) {
      const std::u16string& was = readBefore[i++];
      if (IsWrittenEntry(s, k, section, key)) continue;
      if (Read(s, k, after.size() + 1) != was) Fail("another entry changed:", s + u"/" + k);
    }
  }
  if (samePlace && Is8Bit(section) && Is8Bit(key)) {
    if (!ReadsBackAs(value, Read(section, key, value.size() + std::size(kDefault)))) {
      Fail("the written entry does not read back as its value");
    }
  }
  return 0;
}
