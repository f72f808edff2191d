// The temporary files of whole-file writes: their one name, which no search
// shows and no device path reaches, and their removal from a device root.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/devicefile.h"
#include "platform/diskfile.h"
#include "platform/temporary_file.h"
#include "platform/text.h"
#include "tests/platform/search_names.h"
#include "tests/platform/temp_root.h"

namespace {

using platform::FsError;

// A temporary name is a dot, the target's name (which may be empty), ".orvela-temp." in any letter
// case, and exactly six ASCII letters or digits at the end. So "..orvela-temp.abcdef" counts,
// while ".orvela-temp.abcdef" has only one dot for two places.
TEST(TemporaryNameTest, KnowsTheWritersNamesAndNoRealOnes) {
  struct Case {
    const char* name;
    bool temporary;
  } cases[] = {
      {".A.ZPP.orvela-temp.k3Jd9Q", true},
      {".ORVELA6.INI.orvela-temp.000000", true},
      {".A.ZPP.ORVELA-TEMP.K3JD9Q", true},  // the device ignores letter case in names
      {".\xC3\x84pfel.txt.orvela-temp.a1B2c3", true},
      {"..orvela-temp.abcdef", true},  // a writer given an empty name
      {".A.ZPP.k3Jd9Q", false},        // a hidden file with a six-letter extension
      {".profile.backup", false},
      {"A.ZPP.orvela-temp.k3Jd9Q", false},  // not hidden
      {"A.ZPP.k3Jd9Q", false},
      {".A.ZPP.orvela-temp.k3Jd9", false},
      {".A.ZPP.orvela-temp.k3Jd9Qx", false},
      {".A.ZPP.orvela-temp.k3Jd9Q.bak", false},
      {".A.ZPP.orvela-temp.k3J-9Q", false},
      {".A.ZPP.orvela-temp.\xC3\x84\xC3\x84\xC3\x84", false},
      {".A.ZPP.orvela_temp.k3Jd9Q", false},
      {".A.ZPP.orvela-temp.", false},
      {".orvela-temp.abcdef", false},
      {".", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // The UTF-8 and UTF-16 forms must agree. The row ending in three two-byte letters has six
    // bytes in one form and three characters in the other, and both refuse it.
    EXPECT_EQ(platform::IsTemporaryName(std::string_view(c.name)), c.temporary) << c.name;
    EXPECT_EQ(platform::IsTemporaryName(platform::Utf8ToWide(c.name)), c.temporary)
        << c.name << " (as a device name)";
  }
}

// Gives two views of one directory: Entries reads the host's directory and shows everything in it,
// Search goes through the device's search, which leaves temporary files out.
class TemporaryFileTest : public testing::Test {
 protected:
  std::set<std::string> Entries(std::string_view relative) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root_.Host(relative))) {
      names.insert(e.path().filename().string());
    }
    return names;
  }
  std::set<std::string> Search(std::u16string_view pattern) { return SearchNames(pattern); }

  TempRoot root_;
};

TEST_F(TemporaryFileTest, AStoreMakesARecognisedFileThatNamesItsTarget) {
  root_.MakeFile("d/t.bin", "old");
  platform::DiskFile temp;
  // The file is neither renamed nor closed before the checks, so they see a store still in
  // progress.
  ASSERT_TRUE(temp.CreateTemporaryBeside(u"\\d\\t.bin").ok());
  std::set<std::string> names = Entries("d");
  ASSERT_EQ(names.size(), 2u);
  names.erase("t.bin");
  // Exactly one name is left: the size was asserted to be 2 and the target has just been taken
  // out.
  const std::string made = *names.begin();
  EXPECT_TRUE(platform::IsTemporaryName(made)) << made;
  EXPECT_TRUE(made.starts_with(".t.bin.")) << made;
  EXPECT_TRUE(Search(u"\\d\\*").count("t.bin"));
  EXPECT_FALSE(Search(u"\\d\\*").count(made)) << "a store in progress is not listed";
}

// Names the device takes (up to its path limit) whose temporary name would
// pass the host's 255 bytes with the whole name in it.
TEST_F(TemporaryFileTest, ALongNameIsCutAtACharacterAndStillStored) {
  // The additions take 20 bytes: the leading dot, 13 for ".orvela-temp." and 6 at the end. That
  // leaves 255 - 20 = 235 for the name. With two-byte letters 117 fit, 234 bytes, because a 118th
  // would be split.
  struct Case {
    std::string name;
    std::string kept;  // the part of the name the temporary file carries
  } cases[] = {
      {std::string(250, 'n'), std::string(235, 'n')},
      {std::string(235, 'n'), std::string(235, 'n')},
      // Two bytes each: 235 bytes would end inside the 118th.
      {[] {
         std::string s;
         for (int i = 0; i < 120; ++i) s += "\xC3\xA4";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 117; ++i) s += "\xC3\xA4";
         return s;
       }()},
  };
  for (const auto& c : cases) {
    std::string made;
    int fd = platform::CreateTemporaryFile(root_.Host(c.name), made);
    ASSERT_GE(fd, 0) << c.name.size() << " bytes: " << strerror(errno);
    close(fd);
    std::string name = std::filesystem::path(made).filename().string();
    EXPECT_TRUE(platform::IsTemporaryName(name)) << name;
    // Drops the leading dot and the 19 bytes after the kept part. For 250 letters the temporary
    // name is 255 bytes long, and 235 of them are the letters.
    EXPECT_EQ(name.substr(1, name.size() - 20), c.kept) << name;
    unlink(made.c_str());

    // Now the whole store under the same name: only the temporary name is cut, and the rename must
    // still reach the target under its full name.
    std::u16string device = u"\\" + platform::Utf8ToWide(c.name);
    platform::DiskFile store;
    ASSERT_TRUE(store.CreateTemporaryBeside(device).ok()) << c.name.size() << " bytes";
    ASSERT_TRUE(store.Write("new", 3).ok());
    ASSERT_TRUE(store.RenameOver(device).ok());
    store.Close();
    EXPECT_EQ(root_.Read(c.name), "new");
    // The target exists by now, so this write has to replace it by way of a cut name as well.
    EXPECT_EQ(platform::WriteFileBytes(device, "again", false).error, FsError::kNone);
    EXPECT_EQ(root_.Read(c.name), "again");
  }
}

TEST_F(TemporaryFileTest, SearchesLeaveThemOut) {
  root_.MakeFile("dir/A.ZPP");
  root_.MakeFile("dir/.A.ZPP.orvela-temp.k3Jd9Q");
  // The marker in capitals shows that the search filter ignores letter case.
  root_.MakeFile("dir/.A.ZPP.ORVELA-TEMP.Zz0000");
  root_.MakeFile("dir/.A.ZPP.k3Jd9Q");
  root_.MakeFile("dir/.hidden");
  EXPECT_EQ(Search(u"\\dir\\*.*"), (std::set<std::string>{"A.ZPP", ".A.ZPP.k3Jd9Q", ".hidden"}));
  // The pattern also fits the temporary file ending in k3Jd9Q; only the name without the marker
  // may be listed.
  EXPECT_EQ(Search(u"\\dir\\*k3Jd9Q"), (std::set<std::string>{".A.ZPP.k3Jd9Q"}));
  EXPECT_TRUE(Search(u"\\dir\\*temp*").empty());
}

TEST_F(TemporaryFileTest, NoDevicePathReachesOne) {
  root_.MakeFile("dir/.A.ZPP.orvela-temp.k3Jd9Q", "being written");
  root_.MakeFile("dir/.A.ZPP.k3Jd9Q", "an ordinary hidden file");
  // The second path is relative, with forward slashes and other letter case. The third would end
  // at A.ZPP if ".." were folded first; it is refused because a temporary name stands anywhere in
  // it.
  const std::u16string refused[] = {
      u"\\dir\\.A.ZPP.orvela-temp.k3Jd9Q",
      u"dir/.a.zpp.ORVELA-TEMP.K3JD9Q",
      u"\\dir\\.A.ZPP.orvela-temp.k3Jd9Q\\..\\A.ZPP",
  };
  for (const std::u16string& path : refused) {
    const std::string shown = platform::WideToUtf8(path);
    platform::HostPath host;
    EXPECT_EQ(platform::ResolveDevicePath(path, host), platform::PathVerdict::kInvalidName)
        << shown;
    platform::FindData data;
    EXPECT_EQ(platform::GetFileData(path, data).error, FsError::kRefused) << shown;
    EXPECT_EQ(platform::DeleteFile(path).error, FsError::kRefused) << shown;
    std::string bytes;
    EXPECT_EQ(platform::ReadFileBytes(path, 100, bytes).error, FsError::kRefused) << shown;
    EXPECT_EQ(platform::WriteFileBytes(path, "x", true).error, FsError::kRefused) << shown;
    platform::DiskFile file;
    EXPECT_EQ(file.Open(path, {}).error, FsError::kRefused) << shown;
  }
  // The refused delete and write attempts must have left the file as it was.
  EXPECT_EQ(root_.Read("dir/.A.ZPP.orvela-temp.k3Jd9Q"), "being written");
  // A hidden file without the marker stays reachable, so the leading dot alone is no reason to
  // refuse.
  std::string bytes;
  EXPECT_TRUE(platform::ReadFileBytes(u"\\dir\\.A.ZPP.k3Jd9Q", 100, bytes).ok());
}

// A chain of `depth` directories named kLevel below `top`, each made relative
// to the one before, so that it may reach past the host's path limit.
const std::string kLevel(30, 'd');

// Works from directory descriptors, so the calls inside the loop take a single name and never a
// path near the limit. A failed ASSERT returns only from this function, which is why callers wrap
// it in ASSERT_NO_FATAL_FAILURE.
void MakeChain(const std::string& top, int depth, const char* fileAtBottom) {
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(mkdirat(fd, kLevel.c_str(), 0700), 0) << i;
    int next = openat(fd, kLevel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Closed before next is checked, so that a failed open does not leak the upper level's
    // descriptor.
    close(fd);
    ASSERT_GE(next, 0) << i;
    fd = next;
  }
  close(openat(fd, fileAtBottom, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  close(fd);
}

// Removes what MakeChain made, climbing back with "..": std::filesystem
// stops at the path limit.
void RemoveChain(const std::string& top) {
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  int depth = 0;
  // Goes down until no further level opens and counts the levels entered. A chain that was only
  // partly built, or not at all, is therefore handled too.
  for (int next; (next = openat(fd, kLevel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0;
       ++depth) {
    close(fd);
    fd = next;
  }
  // Each round empties the current level, steps up and removes the level just left, since
  // AT_REMOVEDIR takes only empty directories. The top directory itself stays.
  for (; depth > 0; --depth) {
    // Names are collected first, so the directory does not change while it is being read.
    std::vector<std::string> names;
    // closedir also closes the descriptor given to fdopendir; the duplicate keeps fd usable for
    // the calls below.
    int listing = dup(fd);
    DIR* dir = fdopendir(listing);
    while (dirent* e = dir ? readdir(dir) : nullptr) {
      std::string_view name(e->d_name);
      if (name != "." && name != "..") names.push_back(e->d_name);
    }
    if (dir) closedir(dir);
    for (const std::string& name : names) unlinkat(fd, name.c_str(), 0);
    // Opened relative to fd, so it has to come before fd is closed.
    int parent = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    if (parent < 0) return;
    unlinkat(parent, kLevel.c_str(), AT_REMOVEDIR);
    fd = parent;
  }
  close(fd);
}

TEST_F(TemporaryFileTest, SweepRemovesLeftoversEverywhereButBehindLinks) {
  const char* leftovers[] = {
      ".A.ZPP.orvela-temp.aaaaaa",
      "Prj/.B.DAT.orvela-temp.bbbbbb",
      "Prj/RGM_FB/Sub/.C.orvela-temp.CCCCCC",
      ".hidden/.D.orvela-temp.dddddd",
  };
  const char* kept[] = {
      "Prj/A.ZPP",
      "Prj/.A.ZPP.k3Jd9Q",
      "Prj/.profile.backup",
      "Prj/B.DAT.orvela-temp.bbbbbb",
  };
  for (const char* f : leftovers) root_.MakeFile(f, "partial");
  for (const char* f : kept) root_.MakeFile(f, "real");
  std::ofstream(root_.Outside(".E.orvela-temp.eeeeee")) << "outside";
  std::ofstream(root_.Outside("victim")) << "outside";
  // The links lead to a directory outside, to an outside file under a temporary name, and back to
  // Prj inside the root. The sweep must follow none of them.
  std::filesystem::create_directory_symlink(root_.Outside(), root_.Host("Prj/out"));
  std::filesystem::create_symlink(root_.Outside("victim"), root_.Host(".F.orvela-temp.ffffff"));
  std::filesystem::create_directory_symlink(root_.Host("Prj"), root_.Host("again"));

  platform::TemporarySweep sweep = platform::RemoveTemporaryFiles(root_.Host());
  // Just the four leftovers: the link with a temporary name is neither removed nor counted.
  EXPECT_EQ(sweep.removed, 4u);
  EXPECT_EQ(sweep.failed, 0u);
  EXPECT_EQ(sweep.unreadable, 0u);
  for (const char* f : leftovers) EXPECT_FALSE(root_.Exists(f)) << f;
  for (const char* f : kept) EXPECT_EQ(root_.Read(f), "real") << f;
  EXPECT_TRUE(std::filesystem::exists(root_.Outside(".E.orvela-temp.eeeeee")));
  // Exists looks at the link itself, not at its target.
  EXPECT_TRUE(root_.Exists(".F.orvela-temp.ffffff"));
  EXPECT_TRUE(std::filesystem::exists(root_.Outside("victim")));
}

TEST_F(TemporaryFileTest, SweepOfATreeDeeperThanAHostPathEnds) {
  // 31 bytes a level: about 130 levels reach the path limit.
  const int reachable = 100;
  // With a PATH_MAX of 4096 this is 132 + 20 = 152 levels, or 4712 bytes, well past the limit; 100
  // levels take 3100 bytes and stay within it.
  const int beyond = PATH_MAX / 31 + 20;
  root_.MakeDir("near");
  root_.MakeDir("far");
  // Declared before the chains are built, so it also runs when an ASSERT ends the test early. It
  // runs before root_ is destroyed, whose remove_all could not get through the deep chain.
  struct Cleanup {
    const TempRoot& root;
    ~Cleanup() {
      RemoveChain(root.Host("near"));
      RemoveChain(root.Host("far"));
    }
  } cleanup{root_};
  ASSERT_NO_FATAL_FAILURE(MakeChain(root_.Host("near"), reachable, ".N.orvela-temp.nnnnnn"));
  ASSERT_NO_FATAL_FAILURE(MakeChain(root_.Host("far"), beyond, ".F.orvela-temp.ffffff"));
  root_.MakeFile(".T.orvela-temp.tttttt");

  platform::TemporarySweep sweep = platform::RemoveTemporaryFiles(root_.Host());
  // The files at the bottom of "near" and in the root. The one under "far" lies out of reach, and
  // its branch shows up as unreadable instead.
  EXPECT_EQ(sweep.removed, 2u);
  EXPECT_GE(sweep.unreadable, 1u);
  EXPECT_FALSE(root_.Exists(".T.orvela-temp.tttttt"));
}

}  // namespace
