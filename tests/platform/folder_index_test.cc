// The folder name indexes behind ResolveDevicePath: every spelling still
// found, changes made directly on the disk seen by the next lookup, the
// indexes bounded, and many threads storing and looking up at once.
#include "platform/linux/folder_index.h"

#include <fcntl.h>
#include <stdio.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/devicefile.h"
#include "platform/devicefs.h"
#include "platform/diskfile.h"
#include "platform/text.h"
#include "tests/platform/temp_root.h"

namespace {

namespace fs = std::filesystem;
using platform::PathVerdict;

class FolderIndexTest : public testing::Test {
 protected:
  FolderIndexTest() { platform::SetFolderIndexLimits(1024, 262'144); }
  ~FolderIndexTest() override { platform::SetFolderIndexLimits(1024, 262'144); }

  // The host path relative to the root, with " (new)" when nothing is there.
  std::string Resolve(std::u16string_view device) {
    platform::HostPath host;
    if (platform::ResolveDevicePath(device, host) != PathVerdict::kOk) return "!refused";
    std::string rel = host.path.substr(std::min(host.path.size(), root_.Host().size()));
    return rel + (host.exists ? "" : " (new)");
  }

  // Entries of a folder on the disk.
  size_t Count(std::string_view relative) const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(root_.Host(relative))) n += e.exists() ? 1 : 0;
    return n;
  }

  TempRoot root_;
};

TEST_F(FolderIndexTest, FindsEverySpellingOfEveryName) {
  struct Case {
    const char* onDisk;
    std::u16string_view asked;
  } cases[] = {
      {"Plant.ZPP", u"\\Big\\PLANT.zpp"},
      {"plant.bld", u"\\Big\\Plant.BLD"},
      {"\xC3\xA4rger.txt", u"\\Big\\\u00C4RGER.TXT"},  // a-umlaut on disk, A-umlaut asked
      {"MIXED.dat", u"\\Big\\mixed.DAT"},
      {"Sub", u"\\big\\sub"},
  };
  for (int i = 0; i < 300; ++i) root_.MakeFile("Big/filler" + std::to_string(i));
  for (const auto& c : cases) {
    if (std::string_view(c.onDisk) == "Sub") {
      root_.MakeDir("Big/Sub");
    } else {
      root_.MakeFile(std::string("Big/") + c.onDisk);
    }
  }
  // Asked twice: the first lookup makes the index, the second uses it.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      EXPECT_EQ(Resolve(c.asked), std::string("/Big/") + c.onDisk) << c.onDisk;
    }
    EXPECT_EQ(Resolve(u"\\Big\\FILLER299"), "/Big/filler299");
    EXPECT_EQ(Resolve(u"\\Big\\filler300"), "/Big/filler300 (new)");
  }
  // Several spellings of one name: the exact one, else the smallest.
  root_.MakeFile("Big/x.TXT");
  root_.MakeFile("Big/X.txt");
  EXPECT_EQ(Resolve(u"\\Big\\x.txt"), "/Big/X.txt");
  EXPECT_EQ(Resolve(u"\\Big\\x.TXT"), "/Big/x.TXT");
}

TEST_F(FolderIndexTest, SeesWhatIsDoneOnTheDiskBehindItsBack) {
  root_.MakeDir("F");
  EXPECT_EQ(Resolve(u"\\F\\NOTE.TXT"), "/F/NOTE.TXT (new)");  // the index is made here

  root_.MakeFile("F/note.txt");
  EXPECT_EQ(Resolve(u"\\F\\NOTE.TXT"), "/F/note.txt");
  fs::rename(root_.Host("F/note.txt"), root_.Host("F/Moved.txt"));
  EXPECT_EQ(Resolve(u"\\F\\NOTE.TXT"), "/F/NOTE.TXT (new)");
  EXPECT_EQ(Resolve(u"\\F\\MOVED.TXT"), "/F/Moved.txt");
  fs::remove(root_.Host("F/Moved.txt"));
  EXPECT_EQ(Resolve(u"\\F\\MOVED.TXT"), "/F/MOVED.TXT (new)");

  root_.MakeDir("F/Sub");
  EXPECT_EQ(Resolve(u"\\f\\SUB"), "/F/Sub");
  fs::rename(root_.Host("F/Sub"), root_.Host("F/Other"));
  EXPECT_EQ(Resolve(u"\\F\\sub"), "/F/sub (new)");
  fs::remove(root_.Host("F/Other"));
  EXPECT_EQ(Resolve(u"\\F\\OTHER"), "/F/OTHER (new)");

  // Moved in from outside the folder, and linked in.
  root_.MakeFile("Elsewhere/In.dat");
  fs::rename(root_.Host("Elsewhere/In.dat"), root_.Host("F/In.dat"));
  EXPECT_EQ(Resolve(u"\\F\\IN.DAT"), "/F/In.dat");
  fs::create_hard_link(root_.Host("F/In.dat"), root_.Host("F/Link.dat"));
  EXPECT_EQ(Resolve(u"\\F\\LINK.DAT"), "/F/Link.dat");

  // Two names exchanged in one step both stay.
  root_.MakeFile("F/one.a", "1");
  root_.MakeFile("F/two.b", "2");
  ASSERT_EQ(renameat2(AT_FDCWD, root_.Host("F/one.a").c_str(), AT_FDCWD,
                      root_.Host("F/two.b").c_str(), RENAME_EXCHANGE),
            0);
  EXPECT_EQ(Resolve(u"\\F\\ONE.A"), "/F/one.a");
  EXPECT_EQ(Resolve(u"\\F\\TWO.B"), "/F/two.b");
  EXPECT_EQ(root_.Read("F/one.a"), "2");
}

TEST_F(FolderIndexTest, AFolderReplacedUnderItsNameIsReadAfresh) {
  root_.MakeFile("P/old.txt");
  EXPECT_EQ(Resolve(u"\\P\\OLD.TXT"), "/P/old.txt");
  fs::rename(root_.Host("P"), root_.Host("Q"));
  root_.MakeFile("P/fresh.txt");
  EXPECT_EQ(Resolve(u"\\P\\OLD.TXT"), "/P/OLD.TXT (new)");
  EXPECT_EQ(Resolve(u"\\P\\FRESH.TXT"), "/P/fresh.txt");
  // The moved folder's index still serves it under its new name.
  EXPECT_EQ(Resolve(u"\\q\\OLD.txt"), "/Q/old.txt");
  root_.MakeFile("Q/late.txt");
  EXPECT_EQ(Resolve(u"\\Q\\LATE.TXT"), "/Q/late.txt");
}

TEST_F(FolderIndexTest, NeverFindsATemporaryFileOfAWrite) {
  root_.MakeDir("T");
  EXPECT_EQ(Resolve(u"\\T\\A.ZPP"), "/T/A.ZPP (new)");
  // A name that equals a temporary one only through case mapping outside
  // ASCII (U+0131 dotless i upper-cases to I).
  root_.MakeFile("T/.a.orvela-temp.abcdeI");
  EXPECT_EQ(Resolve(u"\\T\\.a.orvela-temp.abcde\u0131"), "/T/.a.orvela-temp.abcde\xC4\xB1 (new)");
}

TEST_F(FolderIndexTest, StaysWithinItsLimitsAndAnswersAllTheSame) {
  platform::SetFolderIndexLimits(3, 40);
  for (int d = 0; d < 8; ++d) {
    std::string folder = "D" + std::to_string(d);
    root_.MakeFile(folder + "/name.txt");
    std::u16string device = u"\\" + platform::Utf8ToWide(folder) + u"\\NAME.TXT";
    EXPECT_EQ(Resolve(device), "/" + folder + "/name.txt");
    platform::FolderIndexFigures figures = platform::FolderIndexStatistics();
    EXPECT_LE(figures.folders, 3u);
    EXPECT_LE(figures.names, 40u);
  }
  // Folders pushed out are read again, and still answer right.
  EXPECT_EQ(Resolve(u"\\d0\\NAME.TXT"), "/D0/name.txt");
  // A folder larger than the whole budget is never kept, yet searched.
  for (int i = 0; i < 60; ++i) root_.MakeFile("Huge/f" + std::to_string(i));
  EXPECT_EQ(Resolve(u"\\HUGE\\F59"), "/Huge/f59");
  EXPECT_EQ(Resolve(u"\\HUGE\\F60"), "/Huge/F60 (new)");
  EXPECT_LE(platform::FolderIndexStatistics().names, 40u);
}

TEST_F(FolderIndexTest, StoringManyNewFilesReadsTheFolderOnce) {
  root_.MakeDir("Many");
  uint64_t before = platform::FolderIndexStatistics().builds;
  for (int i = 0; i < 200; ++i) {
    std::u16string device = u"\\Many\\F" + platform::Utf8ToWide(std::to_string(i)) + u".DAT";
    platform::HostPath host;
    ASSERT_EQ(platform::ResolveDevicePath(device, host), PathVerdict::kOk);
    platform::DiskFile file;
    ASSERT_TRUE(file.CreateTemporaryBeside(host).ok());
    ASSERT_TRUE(file.RenameOverTarget().ok());
  }
  EXPECT_EQ(platform::FolderIndexStatistics().builds - before, 1u);
  EXPECT_EQ(Count("Many"), 200u);
  EXPECT_EQ(Resolve(u"\\many\\f199.dat"), "/Many/F199.DAT");
}

// Threads store new files while others write names already there in
// another case: each of those writes must land on the one file, never beside
// it as a second spelling.
TEST_F(FolderIndexTest, ThreadsStoringAtOnceKeepOneFilePerName) {
  root_.MakeDir("Shared");
  constexpr int kThreads = 6;
  constexpr int kFiles = 50;
  auto name = [](const char* kind, int t, int i) {
    return platform::Utf8ToWide(std::string(kind) + std::to_string(t) + "_" + std::to_string(i) +
                                ".dat");
  };
  auto run = [&](auto body) {
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kFiles; ++i) failures[t] += body(t, i) ? 0 : 1;
      });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  };
  run([&](int t, int i) {
    return platform::WriteFileBytes(u"\\Shared\\" + name("a", t, i), "1", true).ok();
  });
  // Every thread rewrites its neighbour's files in upper case and adds its own.
  run([&](int t, int i) {
    std::u16string theirs = platform::ToUpper(u"\\shared\\" + name("a", (t + 1) % kThreads, i));
    return platform::WriteFileBytes(theirs, "2", false).ok() &&
           platform::WriteFileBytes(u"\\Shared\\" + name("b", t, i), "3", true).ok();
  });
  EXPECT_EQ(Count("Shared"), static_cast<size_t>(2 * kThreads * kFiles));
  EXPECT_EQ(root_.Read("Shared/a0_0.dat"), "2");
  EXPECT_EQ(Resolve(u"\\SHARED\\B5_49.DAT"), "/Shared/b5_49.dat");
}

}  // namespace
