// The binary layout of a version block, as the panel's version resources hold
// it, so our own programs carry the same block and one reader reads both.
//
// node  := length:word valueLength:word type:word key:UTF-16 zero-terminated
//          pad-to-4 value[valueLength] pad-to-4 children(node)*
// The root node's key is "VS_VERSION_INFO" and its value the 13-word fixed
// record (signature 0xFEEF04BD first). A child "VarFileInfo" holds a child
// "Translation" whose value is (language:word, codePage:word) pairs.
#ifndef CD_TOOLS_VERSION_BLOCK_H_
#define CD_TOOLS_VERSION_BLOCK_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

constexpr uint32_t kVersionSignature = 0xFEEF04BDu;

struct VersionNumbers {
  uint16_t major = 0, minor = 0, build = 0, revision = 0;
};

// Sizes of a block without and with the translation table.
constexpr size_t kVersionBlockSize = 92;
constexpr size_t kVersionBlockWithTranslationSize = 160;

namespace version_block_detail {

template <size_t N>
class Writer {
 public:
  constexpr size_t Begin(std::u16string_view key, uint16_t valueLength, uint16_t type) {
    size_t start = pos_;
    Word(0);  // length, patched by End
    Word(valueLength);
    Word(type);
    for (char16_t c : key) Word(c);
    Word(0);
    Pad();
    return start;
  }
  constexpr void End(size_t start) {
    Pad();
    size_t length = pos_ - start;
    bytes_[start] = static_cast<uint8_t>(length);
    bytes_[start + 1] = static_cast<uint8_t>(length >> 8);
  }
  constexpr void Word(uint16_t v) {
    bytes_[pos_++] = static_cast<uint8_t>(v);
    bytes_[pos_++] = static_cast<uint8_t>(v >> 8);
  }
  constexpr void DWord(uint32_t v) {
    Word(static_cast<uint16_t>(v));
    Word(static_cast<uint16_t>(v >> 16));
  }
  constexpr void Pad() {
    while (pos_ % 4 != 0) bytes_[pos_++] = 0;
  }
  std::array<uint8_t, N> bytes_{};
  size_t pos_ = 0;
};

constexpr uint32_t High(VersionNumbers v) { return (uint32_t{v.major} << 16) | v.minor; }
constexpr uint32_t Low(VersionNumbers v) { return (uint32_t{v.build} << 16) | v.revision; }

}  // namespace version_block_detail

// A block with these file and product versions; with a translation table
// when N is kVersionBlockWithTranslationSize.
template <size_t N>
constexpr std::array<uint8_t, N> MakeVersionBlock(VersionNumbers file, VersionNumbers product,
                                                  uint16_t language = 0x0409,
                                                  uint16_t codePage = 1252) {
  using namespace version_block_detail;
  static_assert(N == kVersionBlockSize || N == kVersionBlockWithTranslationSize);
  Writer<N> w;
  size_t root = w.Begin(u"VS_VERSION_INFO", 52, 0);
  const uint32_t fixed[13] = {kVersionSignature,
                              0x00010000,
                              High(file),
                              Low(file),
                              High(product),
                              Low(product),
                              0x3F,
                              0,
                              0x00040004,  // the panel's operating system value
                              1,           // an application
                              0,
                              0,
                              0};
  for (uint32_t v : fixed) w.DWord(v);
  if (N == kVersionBlockWithTranslationSize) {
    size_t var = w.Begin(u"VarFileInfo", 0, 1);
    size_t translation = w.Begin(u"Translation", 4, 0);
    w.Word(language);
    w.Word(codePage);
    w.End(translation);
    w.End(var);
  }
  w.End(root);
  return w.bytes_;
}

// The section of our executables that holds their version block.
constexpr char kVersionSectionName[] = ".orv_version";

// The block this program carries: the project's version, with a translation table.
std::vector<uint8_t> OwnVersionBlock();

#endif  // CD_TOOLS_VERSION_BLOCK_H_
