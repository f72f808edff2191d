/*
 * Finds the version block inside an executable image and reads the fixed record and language from
 * it. VersionInfo::Load picks the source: a file by path, a module loaded into this process, or
 * the block built into this program, which needs no extraction. File bytes go to
 * ExtractVersionBlock, which tells ELF from PE by the leading bytes and copies the block out.
 * ReadBlock keeps that copy and looks up values with QueryVersionValue, which walks the node tree
 * through ParseNode. The spans found that way point into the block, so it must outlive them.
 */
#include "cd_tools/version_info.h"

#include <cstring>
#include <string>

#include "cd_tools/version_block.h"
#include "platform/devicefile.h"
#include "platform/host_file.h"
#include "platform/process_info.h"
#include "platform/text.h"

namespace {

constexpr size_t kMaxPath = 260;
// Programs and libraries are far smaller; the limit keeps a hostile file from costing memory.
constexpr size_t kMaxFileBytes = 256u << 20;

// Reads little-endian numbers at an offset, failing when they do not fit.
class Bytes {
 public:
  explicit Bytes(std::span<const uint8_t> b) : b_(b) {}
  // Compares the offset first and then subtracts, because offset + n could wrap around with
  // numbers taken from a file. With 100 bytes, offset 96 has room for 4 bytes but not for 5.
  bool Has(uint64_t offset, uint64_t n) const {
    return offset <= b_.size() && n <= b_.size() - offset;
  }
  bool U16(uint64_t off, uint16_t& v) const { return Get(off, 2, v); }
  bool U32(uint64_t off, uint32_t& v) const { return Get(off, 4, v); }
  bool U64(uint64_t off, uint64_t& v) const { return Get(off, 8, v); }
  // Checks nothing itself: the caller must have proved the range with Has or a size test.
  std::span<const uint8_t> Span(uint64_t off, uint64_t n) const { return b_.subspan(off, n); }
  size_t size() const { return b_.size(); }

 private:
  template <class T>
  bool Get(uint64_t off, uint64_t n, T& v) const {
    if (!Has(off, n)) return false;
    // Cleared only after the range test, so a failed read leaves the caller's value as it was.
    v = 0;
    for (uint64_t i = 0; i < n; ++i) v |= static_cast<T>(T{b_[off + i]} << (8 * i));
    return true;
  }
  std::span<const uint8_t> b_;
};

bool ExtractFromElf(const Bytes& f, std::vector<uint8_t>& block) {
  // 64-bit little-endian only: the class and data bytes say so.
  if (f.size() < 64 || f.Span(4, 2)[0] != 2 || f.Span(5, 1)[0] != 1) return false;
  uint64_t shoff = 0;
  uint16_t shentsize = 0, shnum = 0, shstrndx = 0;
  if (!f.U64(0x28, shoff) || !f.U16(0x3A, shentsize) || !f.U16(0x3C, shnum) ||
      !f.U16(0x3E, shstrndx) || shentsize < 64 || shstrndx >= shnum) {
    return false;
  }
  // Succeeds only when the section's bytes lie inside the file, which the Span calls below rely
  // on.
  auto section = [&](uint16_t i, uint32_t& name, uint64_t& off, uint64_t& size) {
    uint64_t h = shoff + uint64_t{i} * shentsize;
    return f.U32(h, name) && f.U64(h + 0x18, off) && f.U64(h + 0x20, size) && f.Has(off, size);
  };
  uint32_t unused;
  uint64_t strOff = 0, strSize = 0;
  if (!section(shstrndx, unused, strOff, strSize)) return false;
  // Counting the terminator (12 + 1 = 13 bytes) makes the comparison match the whole name, not a
  // longer one that merely starts the same way.
  const size_t wantLen = std::strlen(kVersionSectionName) + 1;
  for (uint16_t i = 0; i < shnum; ++i) {
    uint32_t name = 0;
    uint64_t off = 0, size = 0;
    if (!section(i, name, off, size) || name >= strSize || strSize - name < wantLen) continue;
    if (std::memcmp(f.Span(strOff + name, wantLen).data(), kVersionSectionName, wantLen) != 0) {
      continue;
    }
    auto s = f.Span(off, size);
    block.assign(s.begin(), s.end());
    return true;
  }
  return false;
}

// Maps a relative virtual address of a PE image to a file offset.
bool PeRvaToOffset(const Bytes& f, uint64_t sections, uint16_t count, uint32_t rva,
                   uint64_t& offset) {
  for (uint16_t i = 0; i < count; ++i) {
    uint64_t h = sections + uint64_t{i} * 40;
    uint32_t vsize = 0, va = 0, rawSize = 0, rawPtr = 0;
    if (!f.U32(h + 8, vsize) || !f.U32(h + 12, va) || !f.U32(h + 16, rawSize) ||
        !f.U32(h + 20, rawPtr)) {
      return false;
    }
    // With va 0x3000 and rawPtr 0x1200, rva 0x3010 maps to offset 0x1210. The result is not
    // compared with the file size here, so callers must read through the checked accessors or Has.
    uint32_t span = vsize > rawSize ? vsize : rawSize;
    if (rva >= va && rva - va < span) {
      offset = uint64_t{rawPtr} + (rva - va);
      return true;
    }
  }
  return false;
}

// The first entry of a resource directory with the given id (any id when
// id is negative); its target offset within the resource section.
bool PeDirectoryEntry(const Bytes& f, uint64_t rsrc, uint32_t dirOffset, int id, uint32_t& target,
                      bool& isDirectory) {
  uint16_t named = 0, ids = 0;
  if (!f.U16(rsrc + dirOffset + 12, named) || !f.U16(rsrc + dirOffset + 14, ids)) return false;
  for (uint32_t i = 0; i < uint32_t{named} + ids; ++i) {
    uint64_t e = rsrc + dirOffset + 16 + uint64_t{i} * 8;
    uint32_t name = 0, data = 0;
    if (!f.U32(e, name) || !f.U32(e + 4, data)) return false;
    // A set top bit means the entry is named by a string, so it cannot match a numeric id.
    if (id >= 0 && ((name & 0x80000000u) != 0 || name != static_cast<uint32_t>(id))) continue;
    target = data & 0x7FFFFFFFu;
    isDirectory = (data & 0x80000000u) != 0;
    return true;
  }
  return false;
}

bool ExtractFromPe(const Bytes& f, std::vector<uint8_t>& block) {
  uint32_t peOff = 0, sig = 0;
  uint16_t sectionCount = 0, optSize = 0, magic = 0;
  if (!f.U32(0x3C, peOff) || !f.U32(peOff, sig) || sig != 0x00004550u ||
      !f.U16(peOff + 6, sectionCount) || !f.U16(peOff + 20, optSize) || !f.U16(peOff + 24, magic)) {
    return false;
  }
  uint64_t opt = uint64_t{peOff} + 24;
  // The 64-bit header (0x20B) is longer, so its data directories start at 112 instead of 96. Their
  // count is the word just before them; the resource directory is entry 2, hence at least 3.
  uint64_t dirs = opt + (magic == 0x20B ? 112 : 96);
  uint32_t dirCount = 0, rsrcRva = 0;
  if ((magic != 0x10B && magic != 0x20B) || !f.U32(dirs - 4, dirCount) || dirCount < 3 ||
      !f.U32(dirs + 2 * 8, rsrcRva) || rsrcRva == 0) {
    return false;
  }
  uint64_t sections = opt + optSize, rsrc = 0;
  if (!PeRvaToOffset(f, sections, sectionCount, rsrcRva, rsrc)) return false;
  // Type 16 (version), then the first name, then the first language.
  uint32_t at = 0;
  bool isDir = true;
  if (!PeDirectoryEntry(f, rsrc, 0, 16, at, isDir) || !isDir) return false;
  // The directory offset is passed by value, so one variable can be both the directory searched
  // and the result. Two levels must lead to directories, the third to a data entry.
  if (!PeDirectoryEntry(f, rsrc, at, -1, at, isDir) || !isDir) return false;
  if (!PeDirectoryEntry(f, rsrc, at, -1, at, isDir) || isDir) return false;
  uint32_t dataRva = 0, dataSize = 0;
  uint64_t dataOff = 0;
  // The data entry holds a relative virtual address, not an offset within the resource section
  // like the levels above, so it goes through the section table again.
  if (!f.U32(rsrc + at, dataRva) || !f.U32(rsrc + at + 4, dataSize) ||
      !PeRvaToOffset(f, sections, sectionCount, dataRva, dataOff) || !f.Has(dataOff, dataSize)) {
    return false;
  }
  auto s = f.Span(dataOff, dataSize);
  block.assign(s.begin(), s.end());
  return true;
}

// The value is a view into the bytes given to ParseNode and lives only as long as they do.
struct Node {
  uint16_t length = 0;
  std::u16string key;
  std::span<const uint8_t> value;
  uint64_t childrenStart = 0;  // offsets within the node's own bytes
};

// Reads one node from the start of bytes, which may run on past it. For the root, 6 header bytes
// and the 32-byte key end at 38, padding moves the value to 40, and its 52 bytes put the children
// at 92.
bool ParseNode(std::span<const uint8_t> bytes, Node& node) {
  Bytes b(bytes);
  uint16_t valueLength = 0, type = 0;
  if (!b.U16(0, node.length) || !b.U16(2, valueLength) || !b.U16(4, type) || node.length < 6 ||
      node.length > bytes.size()) {
    return false;
  }
  uint64_t pos = 6;
  node.key.clear();
  for (;;) {
    uint16_t c = 0;
    if (pos + 2 > node.length || !b.U16(pos, c)) return false;
    pos += 2;
    if (c == 0) break;
    node.key.push_back(static_cast<char16_t>(c));
  }
  pos = (pos + 3) & ~uint64_t{3};
  // Type 1 marks text, whose length counts 16-bit characters; other types count bytes.
  uint64_t valueBytes = type == 1 ? uint64_t{valueLength} * 2 : valueLength;
  if (pos > node.length || valueBytes > node.length - pos) return false;
  node.value = bytes.subspan(pos, valueBytes);
  node.childrenStart = (pos + valueBytes + 3) & ~uint64_t{3};
  return true;
}

// Reads the whole file of a module loaded into this process.
bool ReadModuleFile(const std::string& path, std::string& bytes) {
  platform::HostFileReader file;
  if (!file.Open(path).ok()) return false;
  bytes.clear();
  char buf[65536];
  size_t n = 0;
  // A read error ends the file as its end would.
  while (file.Read(buf, sizeof buf, &n).ok() && n > 0 && bytes.size() <= kMaxFileBytes) {
    bytes.append(buf, n);
  }
  // The loop may overshoot the limit by one buffer at most, which is how a file that is too large
  // shows here.
  return bytes.size() <= kMaxFileBytes;
}

}  // namespace

// The block is assigned only on success; on failure it keeps its former content.
bool ExtractVersionBlock(std::span<const uint8_t> file, std::vector<uint8_t>& block) {
  Bytes f(file);
  if (file.size() >= 4 && file[0] == 0x7F && file[1] == 'E' && file[2] == 'L' && file[3] == 'F') {
    return ExtractFromElf(f, block);
  }
  if (file.size() >= 2 && file[0] == 'M' && file[1] == 'Z') return ExtractFromPe(f, block);
  return false;
}

// Follows the path one key at a time, matching case exactly and taking the first child of that
// name; "\" alone yields the root's value. In our own block, VarFileInfo starts at 92 and
// Translation 32 bytes into it.
bool QueryVersionValue(std::span<const uint8_t> block, std::u16string_view path,
                       std::span<const uint8_t>& value) {
  Node node;
  if (!ParseNode(block, node)) return false;
  std::span<const uint8_t> current = block.subspan(0, node.length);
  size_t pos = path.empty() || path[0] != u'\\' ? 0 : 1;
  while (pos < path.size()) {
    size_t end = path.find(u'\\', pos);
    if (end == std::u16string_view::npos) end = path.size();
    std::u16string_view want = path.substr(pos, end - pos);
    pos = end + 1;
    uint64_t child = node.childrenStart;
    bool found = false;
    while (child < current.size()) {
      Node c;
      // A malformed sibling ahead of the wanted key ends the whole search, since its length cannot
      // be relied on to find the next one.
      if (!ParseNode(current.subspan(child), c)) return false;
      if (c.key == want) {
        // Must change together with node, because childrenStart counts from the first byte of
        // current.
        current = current.subspan(child, c.length);
        node = c;
        found = true;
        break;
      }
      child = (child + c.length + 3) & ~uint64_t{3};
    }
    if (!found) return false;
  }
  value = node.value;
  return true;
}

bool VersionInfo::Load(std::optional<std::u16string_view> name, bool isFilePath) {
  // Reset before any early return, so a failed load never shows the language or numbers of an
  // earlier one.
  codePage_ = 1252;
  language_ = 0;
  fixedInfo_.fill(0);
  valid_ = false;
  versionData_.clear();
  std::string bytes;
  if (isFilePath) {
    if (!name || name->empty() || name->size() > kMaxPath) return false;
    if (!platform::ReadFileBytes(*name, kMaxFileBytes, bytes).ok()) return false;
  } else if (!name || name->empty()) {
    return ReadBlock(OwnVersionBlock());
  } else {
    std::string path = platform::LoadedModulePath(*name);
    if (path.empty() || !ReadModuleFile(path, bytes)) return false;
  }
  std::vector<uint8_t> block;
  auto span = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (!ExtractVersionBlock(span, block)) return false;
  return ReadBlock(std::move(block));
}

bool VersionInfo::ReadBlock(std::vector<uint8_t> block) {
  versionData_ = std::move(block);
  std::span<const uint8_t> fixed;
  // The query must follow the move, as its span points into versionData_. The 52 bytes are the 13
  // words of the fixed record.
  if (!QueryVersionValue(versionData_, u"\\", fixed) || fixed.size() < 52) return false;
  Bytes b(fixed);
  for (size_t i = 0; i < fixedInfo_.size(); ++i) b.U32(i * 4, fixedInfo_[i]);
  std::span<const uint8_t> translation;
  // The translation is optional: without it, language 0 and code page 1252 from Load remain. Of
  // several pairs, only the first is used.
  if (QueryVersionValue(versionData_, u"\\VarFileInfo\\Translation", translation) &&
      translation.size() >= 4) {
    Bytes t(translation);
    t.U16(0, language_);
    t.U16(2, codePage_);
  }
  // A wrong signature makes the load fail, though the block and the numbers read stay in the
  // members.
  valid_ = fixedInfo_[0] == kVersionSignature;
  return valid_;
}
