/*
 * Runs the device file calls against a real temporary directory and checks both their answers and
 * what is left on the host. Fixture tests prepare entries through root_, call the platform with a
 * device path, often in another letter case, and then look at the host side directly. Failures are
 * compared by error class, since callers must tell a refusal from a missing file or a full folder.
 * The tests for errno mapping, pattern matching and time conversion use plain values and touch no
 * files.
 */
#include <errno.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/devicefile.h"
#include "platform/text.h"
#include "tests/platform/search_names.h"
#include "tests/platform/temp_root.h"

namespace {

using platform::FsCause;
using platform::FsError;

class DeviceFileTest : public testing::Test {
 protected:
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; the path in the
  // message tells which call failed.
  uint32_t Attributes(std::u16string_view device) {
    platform::FindData data;
    EXPECT_TRUE(platform::GetFileData(device, data).ok()) << platform::WideToUtf8(device);
    return data.attributes;
  }
  // Reads the extended attribute straight from the host file, bypassing the platform's own
  // reading. A result of -1 means there is no one-byte attribute, and it cannot be mistaken for a
  // stored byte, which is 0 to 255.
  int StoredByte(std::string_view relative) {
    unsigned char byte = 0;
    ssize_t n = getxattr(root_.Host(relative).c_str(), platform::kAttributeXattr, &byte, 1);
    return n == 1 ? byte : -1;
  }
  std::set<std::string> Search(std::u16string_view pattern) { return SearchNames(pattern); }

  TempRoot root_;
};

TEST_F(DeviceFileTest, AttributesLiveInModeAndExtendedAttribute) {
  root_.MakeFile("a.txt");
  root_.MakeDir("dir");
  EXPECT_EQ(Attributes(u"\\a.txt"), platform::kAttrNormal);
  EXPECT_EQ(Attributes(u"\\DIR"), platform::kAttrDirectory);

  ASSERT_TRUE(platform::SetFileAttributes(u"\\A.TXT", 0x27).ok());
  EXPECT_EQ(Attributes(u"\\a.txt"), 0x27u);
  // 0x27 without the read-only bit 0x01 is 0x26. That bit is kept in the file mode as missing
  // write permission, and only the others are stored here.
  EXPECT_EQ(StoredByte("a.txt"), 0x26);
  // The masks leave just the three write bits, so the comparison holds only if nobody may write,
  // whatever the read bits are.
  EXPECT_EQ(std::filesystem::status(root_.Host("a.txt")).permissions() &
                std::filesystem::perms::all & ~std::filesystem::perms::owner_exec &
                (std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                 std::filesystem::perms::others_write),
            std::filesystem::perms::none);

  ASSERT_TRUE(platform::SetFileAttributes(u"\\a.txt", 0).ok());
  // Setting 0 also gives the write permission back, otherwise read-only would still be reported
  // here.
  EXPECT_EQ(Attributes(u"\\a.txt"), platform::kAttrNormal);
  EXPECT_EQ(StoredByte("a.txt"), -1) << "cleared bits leave no attribute behind";

  // Bits without a place are ignored; the directory bit comes from the entry.
  ASSERT_TRUE(platform::SetFileAttributes(u"\\dir", 0x08 | 0x10 | 0x40 | 0x02).ok());
  // The bits passed in add up to 0x5A. 0x08 and 0x40 are dropped, 0x02 is stored and 0x10 is
  // reported because the entry is a directory, which gives 0x12.
  EXPECT_EQ(Attributes(u"\\dir"), 0x12u);

  // Read-only read back from a file made read-only on the host.
  std::filesystem::permissions(root_.Host("a.txt"), std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::remove);
  // The mode is consulted on each query, so a change made behind the platform's back is seen.
  EXPECT_EQ(Attributes(u"\\a.txt"), platform::kAttrReadOnly);
}

TEST_F(DeviceFileTest, ANameWithALeadingDotReadsHidden) {
  root_.MakeFile(".profile");
  root_.MakeDir(".git");
  EXPECT_EQ(Attributes(u"\\.profile"), platform::kAttrHidden);
  EXPECT_EQ(Attributes(u"\\.GIT"), platform::kAttrHidden | platform::kAttrDirectory);
  ASSERT_TRUE(platform::SetFileAttributes(u"\\.profile", 0).ok());
  // The call succeeds, but the bit stays: it follows from the name, and clearing stored bits
  // cannot remove it.
  EXPECT_EQ(Attributes(u"\\.profile"), platform::kAttrHidden);
}

TEST_F(DeviceFileTest, DeletionRespectsReadOnlyAndTheRoot) {
  root_.MakeFile("ro.txt");
  root_.MakeDir("emptydir");
  root_.MakeFile("full/x");
  ASSERT_TRUE(platform::SetFileAttributes(u"\\ro.txt", platform::kAttrReadOnly).ok());
  // The host alone would allow this, because unlinking depends on the permissions of the folder
  // and not on those of the file. The refusal has to come from the platform.
  EXPECT_EQ(platform::DeleteFile(u"\\ro.txt").error, FsError::kAccessDenied);
  EXPECT_TRUE(root_.Exists("ro.txt"));
  EXPECT_EQ(platform::DeleteFile(u"\\missing").error, FsError::kNotFound);
  // A directory is refused here even when empty; only RemoveDirectory takes it away.
  EXPECT_EQ(platform::DeleteFile(u"\\emptydir").error, FsError::kAccessDenied);
  EXPECT_EQ(platform::RemoveDirectory(u"\\full").error, FsError::kNotEmpty);
  EXPECT_TRUE(platform::RemoveDirectory(u"\\EmptyDir").ok());
  EXPECT_FALSE(root_.Exists("emptydir"));
  EXPECT_EQ(platform::RemoveDirectory(u"\\").error, FsError::kAccessDenied);
  // This path exists and leads back to the root, so the root must be recognised after resolving,
  // not by comparing the text with a single backslash.
  EXPECT_EQ(platform::RemoveDirectory(u"\\full\\..").error, FsError::kAccessDenied);
}

TEST_F(DeviceFileTest, DeletingALinkRemovesTheLinkOnly) {
  root_.MakeFile("target.txt", "keep");
  std::filesystem::create_symlink("target.txt", root_.Host("link.txt"));
  // Had the call followed the link, the target would be gone and a dangling link left behind.
  EXPECT_TRUE(platform::DeleteFile(u"\\LINK.TXT").ok());
  EXPECT_FALSE(root_.Exists("link.txt"));
  EXPECT_EQ(root_.Read("target.txt"), "keep");
}

TEST_F(DeviceFileTest, WritesReplaceTheWholeFileAndKeepItsMode) {
  root_.MakeFile("p.ini", "old content");
  // Mode 0640 is set explicitly so that a replacement file which merely took the default mode
  // would be noticed.
  std::filesystem::permissions(root_.Host("p.ini"), std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::owner_write |
                                                        std::filesystem::perms::group_read);
  ASSERT_TRUE(platform::WriteFileBytes(u"\\P.INI", "new", false).ok());
  EXPECT_EQ(root_.Read("p.ini"), "new");
  EXPECT_EQ(std::filesystem::status(root_.Host("p.ini")).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read);
  // At this point p.ini is the only entry, so a count of 1 excludes a leftover from the write. The
  // empty braces stand for the end iterator.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_.Host()), {}), 1)
      << "no temporary file left behind";

  // The last argument decides about a missing file: false reports it and creates nothing, true
  // creates it.
  EXPECT_EQ(platform::WriteFileBytes(u"\\missing.ini", "x", false).error, FsError::kNotFound);
  EXPECT_FALSE(root_.Exists("missing.ini"));
  EXPECT_TRUE(platform::WriteFileBytes(u"\\made.ini", "x", true).ok());
  EXPECT_EQ(root_.Read("made.ini"), "x");

  ASSERT_TRUE(platform::SetFileAttributes(u"\\p.ini", platform::kAttrReadOnly).ok());
  EXPECT_EQ(platform::WriteFileBytes(u"\\p.ini", "changed", false).error, FsError::kAccessDenied);
  // A refused write must leave the earlier content whole, not emptied or partly replaced.
  EXPECT_EQ(root_.Read("p.ini"), "new");
}

TEST_F(DeviceFileTest, ReadsUpToTheLimit) {
  root_.MakeFile("ten", "0123456789");
  std::string bytes;
  // The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9.
  EXPECT_TRUE(platform::ReadFileBytes(u"\\ten", 10, bytes).ok());
  EXPECT_EQ(bytes, "0123456789");
  EXPECT_EQ(platform::ReadFileBytes(u"\\ten", 9, bytes).error, FsError::kTooLarge);
  // The string still held the ten bytes of the read before, so a failed read has to clear it and
  // must not hand out a part of the file.
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(platform::ReadFileBytes(u"\\", 100, bytes).error, FsError::kAccessDenied);
  EXPECT_EQ(platform::ReadFileBytes(u"\\..\\outside\\x", 100, bytes).error, FsError::kRefused);
}

// The error class is coarse and the cause refines it. A full disk and an exhausted quota share one
// cause, while ENOENT, EACCES and ENOTEMPTY are told by their class alone and keep the cause
// kOther. The raw errno is carried along in each case.
TEST(ResultFromErrnoTest, ClassifiesWhatCallersAnswerDifferently) {
  struct Case {
    int osError;
    FsError error;
    FsCause cause;
  } cases[] = {
      {ENOSPC, FsError::kIo, FsCause::kDiskFull},
      {EDQUOT, FsError::kIo, FsCause::kDiskFull},
      {EINVAL, FsError::kIo, FsCause::kInvalidArgument},
      {EFBIG, FsError::kIo, FsCause::kOther},
      {EIO, FsError::kIo, FsCause::kOther},
      {ENOENT, FsError::kNotFound, FsCause::kOther},
      {EACCES, FsError::kAccessDenied, FsCause::kOther},
      {ENOTEMPTY, FsError::kNotEmpty, FsCause::kOther},
  };
  for (const Case& c : cases) {
    platform::FsResult r = platform::ResultFromErrno(c.osError);
    EXPECT_EQ(r.error, c.error) << c.osError;
    EXPECT_EQ(r.cause, c.cause) << c.osError;
    EXPECT_EQ(r.osError, c.osError);
  }
}

// A star followed by a dot and a star also accepts names without a dot, so README matches *.* and
// a matches a.*, while ab does not. A star must be able to try later positions, yet the whole name
// has to be used up: *a*b takes xaxb but not xaxbc. Letter case is ignored beyond ASCII too, as
// the umlaut case shows.
TEST(PatternTest, MatchesThePanelsWay) {
  struct Case {
    std::u16string_view pattern;
    std::u16string_view name;
    bool matches;
  } cases[] = {
      {u"*.*", u"README", true},
      {u"*.*", u"a.b.c", true},
      {u"*", u"x", true},
      {u"*.ZPP", u"proj.zpp", true},
      {u"*.zpp", u"PROJ.ZPP", true},
      {u"*.zpp", u"proj.zp", false},
      {u"*.zpp", u"zpp", false},
      {u"LOG*.TXT", u"log1.txt", true},
      {u"LOG*.TXT", u"xlog.txt", false},
      {u"A?C", u"abc", true},
      {u"A?C", u"ac", false},
      {u"a.*", u"a", true},
      {u"a.*", u"ab", false},
      {u"*a*b", u"xaxb", true},
      {u"*a*b", u"xaxbc", false},
      {u"\u00e4*", u"\u00c4X", true},
      {u"name", u"NAME", true},
      {u"name", u"names", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::MatchesPattern(c.pattern, c.name), c.matches)
        << platform::WideToUtf8(c.pattern) << " / " << platform::WideToUtf8(c.name);
  }
}

TEST_F(DeviceFileTest, SearchesShowNoDotEntriesAndNothingOutsideTheRoot) {
  root_.MakeFile("dir/A.ZPP");
  root_.MakeFile("dir/b.zpp");
  root_.MakeFile("dir/c.txt");
  root_.MakeFile("dir/real/x");
  std::ofstream(root_.Outside("secret.zpp")) << "s";
  // The name fits *.zpp, but the target lies outside the root, so neither search below may list
  // it. The link made next stays inside and is listed.
  std::filesystem::create_symlink(root_.Outside("secret.zpp"), root_.Host("dir/out.zpp"));
  std::filesystem::create_directory_symlink("real", root_.Host("dir/in"));
  // Names come back in the host's spelling, and the set makes the comparison independent of the
  // order in which the directory is read.
  EXPECT_EQ(Search(u"\\DIR\\*.*"),
            (std::set<std::string>{"A.ZPP", "b.zpp", "c.txt", "real", "in"}));
  EXPECT_EQ(Search(u"\\dir\\*.zpp"), (std::set<std::string>{"A.ZPP", "b.zpp"}));
  EXPECT_EQ(Search(u"\\dir\\A.zpp"), (std::set<std::string>{"A.ZPP"}));
  EXPECT_TRUE(Search(u"\\dir\\*.none").empty());
  // A path that ends in a separator has no pattern and finds nothing.
  EXPECT_TRUE(Search(u"\\dir\\").empty());
  EXPECT_TRUE(Search(u"\\..\\outside\\*.*").empty());

  platform::DirectorySearch search;
  platform::FindData data;
  ASSERT_TRUE(search.First(u"\\dir\\in", data).ok());
  // The directory bit comes from the target of the link and the reparse bit from the link itself.
  EXPECT_EQ(data.attributes, platform::kAttrDirectory | platform::kAttrReparsePoint);
  // The set of names is empty both for no match and for a refusal, so the refusal is checked on
  // First itself.
  EXPECT_EQ(platform::DirectorySearch().First(u"\\..\\*.*", data).error, FsError::kRefused);
}

TEST_F(DeviceFileTest, SearchEntryCarriesTimesSizeAndName) {
  root_.MakeFile("f.bin", std::string(5000, 'x'));
  // The access time goes first and the write time second; two different values make a swap visible
  // in the checks below.
  ASSERT_TRUE(platform::SetFileTimes(u"\\f.bin", platform::FileTimeFromTimeValue(1000000000),
                                     platform::FileTimeFromTimeValue(1700000000))
                  .ok());
  platform::DirectorySearch search;
  platform::FindData data;
  ASSERT_TRUE(search.First(u"\\F.BIN", data).ok());
  EXPECT_EQ(data.fileName, u"f.bin");
  EXPECT_EQ(data.fileSizeLow, 5000u);
  EXPECT_EQ(data.fileSizeHigh, 0u);
  EXPECT_EQ(platform::TimeValueFromFileTime(data.lastWriteTime), 1700000000u);
  EXPECT_EQ(platform::TimeValueFromFileTime(data.lastAccessTime), 1000000000u);
  EXPECT_NE(data.creationTime, 0u) << "ext4 and tmpfs keep a birth time";
  // A name without wildcards gives one entry, after which the search is at its end.
  EXPECT_FALSE(search.Next(data));
}

// The result is whole seconds since 1970 in 32 bits, limited at both ends. Times before the epoch
// give 0, and a second counts only once complete, so one tick less than a second is still 0. For
// 2^33 seconds the largest value is expected; simply cutting off the upper bits would give 0.
TEST(TimeValueTest, ConvertsAtTheEdgesOfItsRange) {
  using platform::kFileTimePerSecond;
  using platform::kUnixEpochAsFileTime;
  EXPECT_EQ(platform::TimeValueFromFileTime(0), 0u);
  EXPECT_EQ(platform::TimeValueFromFileTime(kUnixEpochAsFileTime - 1), 0u);
  EXPECT_EQ(platform::TimeValueFromFileTime(kUnixEpochAsFileTime + kFileTimePerSecond - 1), 0u);
  EXPECT_EQ(platform::TimeValueFromFileTime(kUnixEpochAsFileTime + 5 * kFileTimePerSecond), 5u);
  EXPECT_EQ(
      platform::TimeValueFromFileTime(kUnixEpochAsFileTime + (1ULL << 33) * kFileTimePerSecond),
      0xFFFFFFFFu);
  EXPECT_EQ(platform::FileTimeFromTimeValue(5), kUnixEpochAsFileTime + 5 * kFileTimePerSecond);
}

}  // namespace
