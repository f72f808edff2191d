// Reads a program's version block (see version_block.h): the running
// program's own, a loaded module's, or a file's — our own ELF programs carry
// it in a section, Windows PE programs in their version resource.
#ifndef CD_TOOLS_VERSION_INFO_H_
#define CD_TOOLS_VERSION_INFO_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

class VersionInfo {
 public:
  VersionInfo() = default;
  virtual ~VersionInfo() = default;

  // isFilePath: name is a device path of a file (at most 260 characters).
  // Otherwise name is a loaded module's file name, or none for this program.
  // Returns whether a fixed record with the right signature was found.
  bool Load(std::optional<std::u16string_view> name, bool isFilePath);

  uint16_t ProductMajor() const { return static_cast<uint16_t>(fixedInfo_[4] >> 16); }
  uint16_t ProductMinor() const { return static_cast<uint16_t>(fixedInfo_[4]); }
  uint16_t ProductBuild() const { return static_cast<uint16_t>(fixedInfo_[5] >> 16); }
  uint16_t ProductRevision() const { return static_cast<uint16_t>(fixedInfo_[5]); }

  const std::array<uint32_t, 13>& FixedInfo() const { return fixedInfo_; }
  bool IsValid() const { return valid_; }
  uint16_t Language() const { return language_; }
  uint16_t CodePage() const { return codePage_; }

 private:
  bool ReadBlock(std::vector<uint8_t> block);

  std::array<uint32_t, 13> fixedInfo_{};
  bool valid_ = false;
  std::vector<uint8_t> versionData_;
  uint16_t language_ = 0;
  uint16_t codePage_ = 1252;
};

// The version block inside a file's bytes: an ELF file's version section or a
// PE file's first version resource. False when there is none or the file is
// malformed; every offset is checked against the bytes.
bool ExtractVersionBlock(std::span<const uint8_t> file, std::vector<uint8_t>& block);

// The value of the node that path names inside a block: "\" is the root's
// fixed record, "\VarFileInfo\Translation" the translation table.
bool QueryVersionValue(std::span<const uint8_t> block, std::u16string_view path,
                       std::span<const uint8_t>& value);

#endif  // CD_TOOLS_VERSION_INFO_H_
