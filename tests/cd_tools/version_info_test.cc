/*
 * Checks how version data is found in a program and turned into its numbers. Load reads the
 * running program, a module by name or a file by path, and the tests feed it the test program
 * itself, a PE image built byte by byte, and files without version data. The tests at the end skip
 * Load and call the block functions on memory: one extracts a block from cut-off images, the other
 * looks up values inside a block.
 */
#include "cd_tools/version_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "cd_tools/tools_classes.h"
#include "cd_tools/version_block.h"
#include "platform/process_info.h"
#include "platform/text.h"
#include "tests/support/device_root.h"

void RegisterClassesForTests() { RegisterToolsClasses(); }

namespace {

// Stores the low byte first, as the PE format requires. The vector must already reach past `at` +
// 1, since it is not grown here.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  Put16(b, at, static_cast<uint16_t>(v));
  Put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}

// The smallest PE32 image with one resource section holding `block` as its
// version resource (type 16, name 1, language 0x409).
std::vector<uint8_t> MakePeImage(std::span<const uint8_t> block) {
  // The optional header follows the 4-byte signature and the 20-byte file header, hence 24. The
  // section table begins at 64 + 24 + 224 = 312 and its one 40-byte entry ends at 352, below the
  // resource data at 512.
  constexpr uint32_t kPe = 0x40, kOpt = kPe + 24, kSections = kOpt + 224, kRsrc = 0x200;
  constexpr uint32_t kRva = 0x1000;
  // 88 is three directories of 24 bytes (a 16-byte header and one 8-byte entry) plus a 16-byte
  // data entry. The block comes last, so cutting off even one byte damages it.
  std::vector<uint8_t> f(kRsrc + 88 + block.size());
  f[0] = 'M';
  f[1] = 'Z';
  Put32(f, 0x3C, kPe);
  Put32(f, kPe, 0x00004550);       // "PE\0\0"
  Put16(f, kPe + 4, 0x14C);        // machine
  Put16(f, kPe + 6, 1);            // one section
  Put16(f, kPe + 20, 224);         // optional header size
  Put16(f, kOpt, 0x10B);           // PE32
  Put32(f, kOpt + 92, 16);         // data directories
  Put32(f, kOpt + 96 + 16, kRva);  // resource directory
  Put32(f, kOpt + 96 + 20, static_cast<uint32_t>(88 + block.size()));
  std::memcpy(&f[kSections], ".rsrc", 5);
  Put32(f, kSections + 8, static_cast<uint32_t>(88 + block.size()));
  Put32(f, kSections + 12, kRva);
  Put32(f, kSections + 16, static_cast<uint32_t>(88 + block.size()));
  Put32(f, kSections + 20, kRsrc);
  // Three directory levels of one id entry each, then the data entry.
  const uint32_t ids[3] = {16, 1, 0x409};
  for (uint32_t level = 0; level < 3; ++level) {
    uint32_t dir = kRsrc + level * 24;
    Put16(f, dir + 14, 1);
    Put32(f, dir + 16, ids[level]);
    // The high bit marks an offset to a further directory, here 24 and then 48. The last level
    // leaves it clear and points to the data entry at 72. These offsets count from the start of
    // the resource section.
    Put32(f, dir + 20, level < 2 ? (0x80000000u | ((level + 1) * 24)) : 72);
  }
  // Unlike the offsets above this is an address in the loaded image: 0x1000 + 88, which the
  // section header maps to file offset 0x200 + 88 = 600.
  Put32(f, kRsrc + 72, kRva + 88);
  Put32(f, kRsrc + 76, static_cast<uint32_t>(block.size()));
  std::memcpy(&f[kRsrc + 88], block.data(), block.size());
  return f;
}

class VersionInfoTest : public DeviceRootTest {
 protected:
  void Write(const std::string& name, std::span<const uint8_t> bytes) {
    std::ofstream out(root_ / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
};

}  // namespace

TEST_F(VersionInfoTest, TheRunningProgramCarriesTheProjectVersion) {
  VersionInfo info;
  // Without a name the running program is read, so these numbers have to match the version built
  // into this test program.
  ASSERT_TRUE(info.Load(std::nullopt, false));
  EXPECT_EQ(info.ProductMajor(), 6);
  EXPECT_EQ(info.ProductMinor(), 22);
  EXPECT_EQ(info.ProductBuild(), 1);
  EXPECT_EQ(info.ProductRevision(), 0);
  EXPECT_EQ(info.FixedInfo()[0], kVersionSignature);
  EXPECT_EQ(info.Language(), 0x0409);
  EXPECT_EQ(info.CodePage(), 1252);
}

TEST_F(VersionInfoTest, TheProgramFileAndItsModuleNameGiveTheSameBlock) {
  Install(platform::ExecutablePath(), "Prog.exe");
  VersionInfo fromFile, fromModule;
  ASSERT_TRUE(fromFile.Load(u"\\PROG.EXE", true));
  EXPECT_EQ(fromFile.ProductMinor(), 22);
  std::string self = platform::ExecutablePath();
  // The flag is false here because the text is a module name, the last part of the program's path,
  // and not a path on the device.
  ASSERT_TRUE(fromModule.Load(platform::Utf8ToWide(self.substr(self.rfind('/') + 1)), false));
  EXPECT_EQ(fromModule.FixedInfo(), fromFile.FixedInfo());
}

TEST_F(VersionInfoTest, PeResourceWithoutTranslationTable) {
  auto block = MakeVersionBlock<kVersionBlockSize>({1, 0, 0, 0}, {2, 10, 3, 7});
  Write("setup.exe", MakePeImage(block));
  VersionInfo info;
  ASSERT_TRUE(info.Load(u"\\setup.exe", true));
  // Two parts share one 32-bit word with the first in the upper half: 2 and 10 give 0x0002000A, 3
  // and 7 give 0x00030007.
  EXPECT_EQ(info.FixedInfo()[4], 0x0002000Au);
  EXPECT_EQ(info.FixedInfo()[5], 0x00030007u);
  EXPECT_EQ(info.ProductMajor(), 2);
  EXPECT_EQ(info.ProductMinor(), 10);
  EXPECT_EQ(info.ProductBuild(), 3);
  EXPECT_EQ(info.ProductRevision(), 7);
  // With no translation table in the block the code page falls back to 1252 and the language to 0.
  EXPECT_EQ(info.CodePage(), 1252);
  EXPECT_EQ(info.Language(), 0);
}

TEST_F(VersionInfoTest, FilesWithoutABlockGiveFalseAndZeroParts) {
  const char text[] = "no version here";
  Write("readme.txt", std::span(reinterpret_cast<const uint8_t*>(text), sizeof text));
  Install("/bin/true", "true.exe");  // an ELF program without our section
  for (const char16_t* path : {u"\\readme.txt", u"\\true.exe", u"\\missing.exe"}) {
    VersionInfo info;
    EXPECT_FALSE(info.Load(path, true));
    // After a failed load the parts read as 0, so a caller that ignores the result still gets
    // defined numbers.
    EXPECT_EQ(info.ProductMajor(), 0);
    EXPECT_EQ(info.ProductRevision(), 0);
  }
  VersionInfo info;
  EXPECT_FALSE(info.Load(u"no-such-module.so", false));
  EXPECT_FALSE(info.Load(u"", true));
}

TEST(VersionBlock, EveryTruncationOfAPeImageIsRefused) {
  auto block = MakeVersionBlock<kVersionBlockWithTranslationSize>({1, 2, 3, 4}, {5, 6, 7, 8});
  std::vector<uint8_t> image = MakePeImage(block);
  std::vector<uint8_t> out;
  ASSERT_TRUE(ExtractVersionBlock(image, out));
  EXPECT_EQ(out, std::vector<uint8_t>(block.begin(), block.end()));
  // Every length from 0 up to one byte short is tried, so a cut falls inside each header,
  // directory and the block itself.
  for (size_t len = 0; len < image.size(); ++len) {
    EXPECT_FALSE(ExtractVersionBlock(std::span(image.data(), len), out)) << len;
  }
}

TEST(VersionBlock, LayoutOfTheRootAndTheTranslationTable) {
  auto block =
      MakeVersionBlock<kVersionBlockWithTranslationSize>({1, 0, 0, 0}, {6, 22, 1, 0}, 0x0407, 1252);
  // Only the low byte of the length is compared, which works as long as the size stays below 256.
  EXPECT_EQ(block[0], kVersionBlockWithTranslationSize);  // length
  EXPECT_EQ(block[2], 52);                                // fixed record size
  std::span<const uint8_t> value;
  ASSERT_TRUE(QueryVersionValue(block, u"\\VarFileInfo\\Translation", value));
  // Language first, then code page, each with its low byte first: 0x0407 becomes 07 04, and 1252,
  // which is 0x04E4, becomes E4 04.
  EXPECT_EQ(std::vector<uint8_t>(value.begin(), value.end()),
            (std::vector<uint8_t>{0x07, 0x04, 0xE4, 0x04}));
  ASSERT_TRUE(QueryVersionValue(block, u"\\", value));
  EXPECT_EQ(value.size(), 52u);
  EXPECT_EQ(value[0], 0xBD);  // signature 0xFEEF04BD, little-endian
  EXPECT_FALSE(QueryVersionValue(block, u"\\StringFileInfo", value));
}
