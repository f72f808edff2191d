// The operating-system texts, the device figures read from /proc, and the
// project data deletion, which must never take the device root with it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/system_info.h"
#include "sysdata/runtime_control.h"
#include "tests/support/device_root.h"

namespace {

using platform::OsVersionRecord;

// Platform 1 gives the record's own text as the short form, the others "Version major.minor text",
// where the blank stays even if the text is empty. The long form is named after the platform and
// is empty for the unknown platform 4.
TEST(SystemTexts, ShortAndLongFormsByPlatform) {
  struct Case {
    OsVersionRecord record;
    std::optional<std::u16string> platformType;
    std::u16string shortText;
    std::u16string longText;
  };
  // The PocketPC suffix needs the exact spelling and a new enough version: 4.21 gets it, 2.11 does
  // not, and "pocketpc" counts as no platform type.
  const Case cases[] = {
      {{4, 10, 0, 1, u"A"}, std::nullopt, u"A", u"MS Windows 32 Ver. 4.10"},
      {{5, 1, 0, 2, u"Service Pack 2"},
       std::nullopt,
       u"Version 5.1 Service Pack 2",
       u"MS Windows NT Ver. 5.1"},
      {{6, 0, 0, 3, u""}, std::nullopt, u"Version 6.0 ", u"MS Windows CE Ver. 6.0"},
      {{4, 21, 0, 3, u"x"},
       u"PocketPC",
       u"Version 4.21 x, PocketPC",
       u"MS Windows CE Ver. 4.21, PocketPC"},
      {{4, 21, 0, 3, u"x"}, u"pocketpc", u"Version 4.21 x", u"MS Windows CE Ver. 4.21"},
      {{2, 11, 0, 3, u"x"}, u"PocketPC", u"Version 2.11 x", u"MS Windows CE Ver. 2.11"},
      {{6, 0, 0, 4, u"x"}, std::nullopt, u"Version 6.0 x", u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShortSystemTextOf(c.record, c.platformType), c.shortText) << c.record.platformId;
    EXPECT_EQ(LongSystemTextOf(c.record, c.platformType), c.longText) << c.record.platformId;
  }
}

// The figures that stations evaluate say CE 6.0, whatever the host is; the short text alone names
// Linux, after the version.
TEST(SystemTexts, ThisDeviceReportsItselfAsAPanel) {
  OsVersionRecord record = platform::OsVersion();
  EXPECT_EQ(record.platformId, platform::kPlatformCe);
  EXPECT_EQ(LongSystemText(), u"MS Windows CE Ver. 6.0");
  EXPECT_TRUE(ShortSystemText().starts_with(u"Version 6.0 Linux "));
}

// The kB figures become bytes in 32-bit words. Word 0 is the record's own size, 8 words of 4
// bytes.
TEST(DeviceFigures, MemoryStatusFromMeminfo) {
  const char* meminfo =
      "MemTotal:        8000000 kB\nMemFree:  100 kB\nMemAvailable:    2000000 kB\n"
      "SwapTotal:       1000 kB\nSwapFree:  500 kB\n";
  platform::MemoryStatusRecord m = platform::MemoryStatusFrom(meminfo, 0x10000);
  EXPECT_EQ(m[0], 32u);
  // Load in percent, reckoned from MemAvailable and not MemFree: (8000000 - 2000000) / 8000000 =
  // 75. With the 100 kB of MemFree it would be 99.
  EXPECT_EQ(m[1], 75u);
  EXPECT_EQ(m[2], 0xFFFFFFFFu);  // 8 GB do not fit a word
  EXPECT_EQ(m[3], 2048000000u);
  // Available memory plus free swap: 2000000 * 1024 + 500 * 1024.
  EXPECT_EQ(m[5], 2048000000u + 512000u);
  EXPECT_EQ(m[6], 0x80000000u);
  // The address space is given as a fixed 2 GB, and word 7 is what remains of it after the 0x10000
  // bytes passed in as used.
  EXPECT_EQ(m[7], 0x80000000u - 0x10000u);
  // Without figures the load is 0 and there is no division by a missing total. More used address
  // space than 2 GB leaves 0 and does not wrap round to a large number.
  platform::MemoryStatusRecord empty = platform::MemoryStatusFrom("", 0xFFFFFFFFFFull);
  EXPECT_EQ(empty[1], 0u);
  EXPECT_EQ(empty[7], 0u);
  EXPECT_EQ(platform::MemoryStatus()[0], 32u);
}

// The machine name chooses the architecture and with it the cpuinfo lines that are read. The
// samples mix keys with and without a tab before the colon, and both forms must parse.
TEST(DeviceFigures, ProcessorFromMachineAndCpuinfo) {
  auto x86 =
      platform::ProcessorFrom("x86_64",
                              "processor\t: 0\nvendor_id\t: X\ncpu family\t: 6\nmodel\t\t: 85\n"
                              "model name\t: Some CPU\nstepping\t: 7\n");
  EXPECT_EQ(x86.architecture, platform::kProcessorArchitectureAmd64);
  EXPECT_EQ(x86.type, platform::kProcessorTypeAmd64);
  EXPECT_EQ(x86.level, 6);
  // On x86 the model is the high byte and the stepping the low one: 85 * 256 + 7 = 21767. ARM
  // below gives its CPU revision as it is.
  EXPECT_EQ(x86.revision, 85 << 8 | 7);
  auto arm = platform::ProcessorFrom("armv7l", "CPU architecture: 7\nCPU revision\t: 3\n");
  EXPECT_EQ(arm.architecture, platform::kProcessorArchitectureArm);
  EXPECT_EQ(arm.level, 7);
  EXPECT_EQ(arm.revision, 3);
  EXPECT_EQ(platform::ProcessorFrom("sparc", "").architecture,
            platform::kProcessorArchitectureUnknown);
}

// A device root with both things a deletion may aim at, the data folder and a project folder with
// its INI, next to keep.txt, which must survive in every case.
class ProjectDataTest : public DeviceRootTest {
 protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    std::filesystem::create_directories(root_ / "Data/sub");
    std::filesystem::create_directories(root_ / "Proj/sub");
    std::ofstream(root_ / "Data/sub/a.txt") << "a";
    std::ofstream(root_ / "Proj/sub/b.txt") << "b";
    std::ofstream(root_ / "Proj.INI") << "i";
    std::ofstream(root_ / "keep.txt") << "k";
  }
  // Replaces the whole profile. The stream is a temporary, so the file is closed at the end of the
  // statement and complete before DeleteProjectData() reads it.
  void Profile(const std::string& vbf, const std::string& project) {
    std::ofstream(root_ / "ORVELA6.INI", std::ios::binary)
        << "[PATH]\r\nVBF30=" << vbf << "\r\n[DEFAULT]\r\nDEFANWENDUNG30=" << project << "\r\n";
  }
  bool Exists(const std::string& name) { return std::filesystem::exists(root_ / name); }
};

// The data folder lies apart from the root, so it goes as a whole and the project name plays no
// part: Proj stays.
TEST_F(ProjectDataTest, SeparateDataFolderIsDeletedWhole) {
  Profile("\\Data", "Proj");
  DeleteProjectData();
  EXPECT_FALSE(Exists("Data"));
  EXPECT_TRUE(Exists("Proj/sub/b.txt"));
}

// Here the data folder is the root itself. Deleting it whole would take the program and its
// profile along, so the deletion narrows to the project's folder and INI.
TEST_F(ProjectDataTest, DataInTheProgramFolderDeletesOnlyTheProjectAndItsIni) {
  Profile("\\", "proj");  // the project folder matched without regard to case
  DeleteProjectData();
  EXPECT_FALSE(Exists("Proj"));
  EXPECT_FALSE(Exists("Proj.INI"));
  EXPECT_TRUE(Exists("Data/sub/a.txt"));
  EXPECT_TRUE(Exists("keep.txt"));
  EXPECT_TRUE(Exists("ORVELA6.INI"));
}

TEST_F(ProjectDataTest, NamesThatReachTheRootDeleteNothing) {
  // Either the project is empty or resolves to the root ("." or "Proj\.."), or the data folder is
  // the root or above it and the project does not exist. "\Data\.." looks like a subfolder until
  // it is resolved.
  const std::pair<const char*, const char*> cases[] = {
      {"\\", ""},          {"\\", "."},        {".", "GAR_NIX"},
      {"\\Data\\..", "x"}, {"\\", "Proj\\.."}, {"..\\..", "y"},
  };
  // The tree is not rebuilt between cases, so after a wrong deletion the later cases fail too; the
  // first one reported is the cause.
  for (const auto& [vbf, project] : cases) {
    Profile(vbf, project);
    DeleteProjectData();
    EXPECT_TRUE(Exists("keep.txt")) << vbf << " " << project;
    EXPECT_TRUE(Exists("ORVELA6.INI")) << vbf << " " << project;
    EXPECT_TRUE(Exists("Proj/sub/b.txt")) << vbf << " " << project;
  }
}

// SetUp() writes no profile, so the fallback is the Data folder, and with no project named Proj is
// left alone.
TEST_F(ProjectDataTest, MissingProfileUsesTheDataFolderOfTheProgram) {
  DeleteProjectData();
  EXPECT_FALSE(Exists("Data"));
  EXPECT_TRUE(Exists("Proj"));
}

}  // namespace
