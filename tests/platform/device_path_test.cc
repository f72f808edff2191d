/*
 * Fixes how a device path is turned into a host path below the root and which paths are turned
 * down. The fixture builds a small tree with links that stay inside, leave the root or lead
 * nowhere, and its helper folds host path, existence and verdict into one string, so that each
 * table needs a single comparison. The last tests cover replacing the root and the application
 * directories, which are device paths themselves.
 */
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/devicefs.h"
#include "platform/text.h"
#include "tests/platform/temp_root.h"

// Stands outside the unnamed namespace, because inside it the function would have internal linkage
// and could not be called from another source file.
void RegisterClassesForTests() {}

namespace {

using platform::PathVerdict;

class DevicePathTest : public testing::Test {
 protected:
  DevicePathTest() {
    root_.MakeFile("Prj/A.ZPP");
    root_.MakeFile("Prj/sub/b.txt");
    root_.MakeDir("Data");
    root_.MakeFile("outside-name", "root copy");
    std::ofstream(root_.Outside("victim")) << "secret";
    std::filesystem::create_directory_symlink("Prj", root_.Host("inlink"));
    std::filesystem::create_directory_symlink(root_.Outside(), root_.Host("outlink"));
    std::filesystem::create_symlink(root_.Outside("victim"), root_.Host("Data/filelink"));
    std::filesystem::create_symlink("/etc/passwd", root_.Host("Data/abslink"));
    // Seen from Data, the first step up reaches the root and the second leaves it.
    std::filesystem::create_symlink("../../outside/victim", root_.Host("Data/rellink"));
    // The target is never created. Such a link is refused even though its text names a place
    // inside the root.
    std::filesystem::create_symlink("nowhere", root_.Host("dangling"));
  }

  // The resolved host path relative to the root, or "!" and the verdict.
  std::string Resolve(std::u16string_view device) {
    platform::HostPath host;
    PathVerdict verdict = platform::ResolveDevicePath(device, host);
    // A resolved path begins with a slash, so the exclamation mark cannot be confused with a
    // success.
    if (verdict != PathVerdict::kOk) return "!" + std::to_string(static_cast<int>(verdict));
    std::string root = platform::DeviceRoot();
    EXPECT_TRUE(platform::IsInsideDirectory(root, host.path)) << host.path;
    // The smaller of the two sizes keeps substr from throwing when the path is shorter than the
    // root; the expectation above has then already reported the problem.
    std::string rel = host.path.substr(std::min(host.path.size(), root.size()));
    return (rel.empty() ? "/" : rel) + (host.exists ? "" : " (new)");
  }

  TempRoot root_;
};

// Existing components take the spelling found on the host; from the first missing one on, the text
// is kept as given. So \DATA\New\File.Txt becomes /Data/New/File.Txt and counts as new. The
// leading separator is optional, both kinds of slash work, and doubled separators or single dots
// inside the path vanish.
TEST_F(DevicePathTest, MapsBelowTheRootIgnoringLetterCaseOfExistingComponents) {
  struct Case {
    std::u16string_view device;
    std::string expected;
  } cases[] = {
      {u"\\", "/"},
      {u"\\Prj\\A.ZPP", "/Prj/A.ZPP"},
      {u"\\PRJ\\a.zpp", "/Prj/A.ZPP"},
      {u"prj\\a.zpp", "/Prj/A.ZPP"},
      {u"/prj/A.ZPP", "/Prj/A.ZPP"},
      {u"\\Prj\\.\\A.ZPP", "/Prj/A.ZPP"},
      {u"\\Prj\\\\A.ZPP", "/Prj/A.ZPP"},
      {u"\\Prj\\sub\\..\\A.ZPP", "/Prj/A.ZPP"},
      {u"\\Prj\\", "/Prj"},
      {u"\\prj\\SUB\\B.TXT", "/Prj/sub/b.txt"},
      {u"\\DATA\\New\\File.Txt", "/Data/New/File.Txt (new)"},
      {u"\\Prj\\A.ZPP\\below", "/Prj/A.ZPP/below (new)"},
      {u"\\InLink\\a.zpp", "/Prj/A.ZPP"},
      // An absolute host path is a device path like any other: below the root.
      {u"/etc/passwd", "/etc/passwd (new)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Resolve(c.device), c.expected) << platform::WideToUtf8(c.device);
  }
}

TEST_F(DevicePathTest, PrefersTheExactSpellingThenTheSmallest) {
  root_.MakeDir("dup");
  root_.MakeDir("Dup");
  root_.MakeDir("DUP");
  EXPECT_EQ(Resolve(u"\\dup"), "/dup");
  EXPECT_EQ(Resolve(u"\\Dup"), "/Dup");
  // No exact match exists, so the smallest name wins. Upper-case letters sort before lower-case
  // ones, hence DUP, whatever order the directory returns.
  EXPECT_EQ(Resolve(u"\\dUp"), "/DUP");
}

// Position decides the verdict. A colon after a first single letter is a drive and lies outside,
// while one in a later component is an invalid name. Two separators at the start, in either kind
// of slash, name a server, though inside a path they merely collapse. The case with a zero
// character gives its length of 11, since the view would otherwise end at that character and lose
// the rest.
TEST_F(DevicePathTest, RefusesEveryWayOutOfTheRoot) {
  const std::string outside = "!" + std::to_string(static_cast<int>(PathVerdict::kOutsideRoot));
  const std::string invalid = "!" + std::to_string(static_cast<int>(PathVerdict::kInvalidName));
  struct Case {
    std::u16string_view device;
    const std::string& expected;
  } cases[] = {
      {u"\\..", outside},
      {u"..", outside},
      {u"\\..\\outside\\victim", outside},
      {u"..\\outside\\victim", outside},
      {u"\\Prj\\..\\..\\outside\\victim", outside},
      {u"\\Prj\\.\\..\\..\\victim", outside},
      {u"/../outside/victim", outside},
      {u"\\Prj/../../outside/victim", outside},
      {u"C:\\outside", outside},
      {u"c:victim", outside},
      {u"\\\\server\\share\\victim", outside},
      {u"//server/share/victim", outside},
      {u"\\/server\\share", outside},
      {u"\\\\?\\C:\\victim", outside},
      {u"\\\\.\\COM1", outside},
      {u"\\outlink", outside},
      {u"\\outlink\\victim", outside},
      {u"\\OUTLINK\\new-file", outside},
      {u"\\Data\\filelink", outside},
      {u"\\Data\\abslink", outside},
      {u"\\Data\\rellink", outside},
      {u"\\dangling", outside},
      {u"\\dangling\\x", outside},
      {u"", invalid},
      {u"\\Prj\\a:stream", invalid},
      {u"\\Prj\\*.ZPP", invalid},
      {u"\\Prj\\A?.ZPP", invalid},
      {u"\\Prj\\a|b", invalid},
      {u"\\Prj\\a\"b", invalid},
      {u"\\Prj\\a<b>", invalid},
      {std::u16string_view(u"\\Prj\0\\..\\..", 11), invalid},
      {u"\\Prj\\a\tb", invalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Resolve(c.device), c.expected) << platform::WideToUtf8(c.device);
  }
  // The backslash makes this one character longer than the limit. The next path has exactly the
  // limit and passes, although the slash added for the host makes its result longer.
  std::u16string tooLong = u"\\" + std::u16string(platform::kMaxDevicePath, u'a');
  EXPECT_EQ(Resolve(tooLong), invalid);
  EXPECT_EQ(Resolve(std::u16string(platform::kMaxDevicePath, u'a')),
            "/" + std::string(platform::kMaxDevicePath, 'a') + " (new)");
}

TEST_F(DevicePathTest, KeepsALastLinkWhenAsked) {
  platform::HostPath host;
  ASSERT_EQ(platform::ResolveDevicePath(u"\\Data\\FileLink", host, platform::LastLink::kKeep),
            PathVerdict::kOk);
  // The path names the link itself in its host spelling. With the default setting this same link
  // is refused, because its target is outside.
  EXPECT_EQ(host.path, root_.Host("Data/filelink"));
  EXPECT_TRUE(S_ISLNK(host.mode));
  // A link on the way is never kept.
  EXPECT_EQ(platform::ResolveDevicePath(u"\\outlink\\victim", host, platform::LastLink::kKeep),
            PathVerdict::kOutsideRoot);
}

TEST(DeviceRootTest, RefusesAMissingRootAndKeepsTheOldOne) {
  TempRoot root;
  EXPECT_FALSE(platform::SetDeviceRoot(root.Host("missing")));
  // Compares with the canonical path, since the stored root has its links resolved and the
  // temporary folder may be reached through one.
  EXPECT_EQ(platform::DeviceRoot(), std::filesystem::canonical(root.Host()).string());
  root.MakeFile("file");
  // An existing path is not enough; the root has to be a directory.
  EXPECT_FALSE(platform::SetDeviceRoot(root.Host("file")));
}

TEST(ApplicationDirectoryTest, IsTheRootForEveryUse) {
  const auto& record = platform::ApplicationDirectories();
  EXPECT_EQ(record.logBaseDirectory, u"\\");
  EXPECT_EQ(record.profileDirectory, u"\\");
  EXPECT_EQ(record.programDirectory, u"\\");
}

}  // namespace
