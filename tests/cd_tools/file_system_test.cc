/*
 * Checks the device file functions (status, existence, creation, removal, search, listing and tree
 * deletion) against a temporary host directory. Calls use device paths with backslashes in varying
 * case, while root_ prepares and inspects the same entries by their host names, so the result does
 * not rest on the functions under test alone. FileSystemTest supplies the root and an attribute
 * helper; SearchTest adds a folder with entries of different attributes, over which Find runs a
 * whole search. Several tests also place files outside the root and check that no path or link
 * reaches them.
 */
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "cd_tools/TOOLS.h"
#include "orvelaTamrixLog/LogSrv.h"
#include "orvelaTamrixLog/log_rec.h"
#include "platform/text.h"
#include "tests/platform/temp_root.h"

// Kept out of the anonymous namespace so that it has external linkage and code in another source
// file can call it.
void RegisterClassesForTests() { RegisterCoreClasses(); }

namespace {

std::string U8(std::u16string_view text) { return platform::WideToUtf8(text); }

// A set, because the order in which a directory lists its entries is not fixed.
std::set<std::string> Names(const CStringList& list) {
  std::set<std::string> names;
  for (const auto& s : list.items()) names.insert(U8(s));
  return names;
}

class FileSystemTest : public testing::Test {
 protected:
  // Sets the attribute byte of a device path.
  void SetAttributes(std::u16string_view path, uint8_t attributes) {
    CFileStatus status;
    ASSERT_TRUE(GetFileStatus(path, status)) << U8(path);
    status.attribute = attributes;
    ASSERT_TRUE(SetFileStatus(path, status)) << U8(path);
  }

  // gtest builds a new fixture for each test, so no test sees the files of another.
  TempRoot root_;
};

TEST_F(FileSystemTest, AttributesRoundTripThroughTheStatus) {
  root_.MakeFile("f.txt");
  root_.MakeDir("d");
  // Read-only 0x01, hidden 0x02, system 0x04 and archive 0x20, alone and mixed. Zero comes first
  // to show that a file can also carry none.
  const uint8_t fileCases[] = {0x00, 0x01, 0x02, 0x04, 0x20, 0x21, 0x22, 0x24, 0x27, 0x06};
  for (uint8_t attributes : fileCases) {
    SetAttributes(u"\\F.TXT", attributes);
    CFileStatus status;
    ASSERT_TRUE(GetFileStatus(u"\\f.txt", status));
    EXPECT_EQ(status.attribute, attributes) << int{attributes};
  }
  for (uint8_t attributes : fileCases) {
    // The directory bit 0x10 has to come back along with the others. The trailing backslash here
    // and the upper case below lead to the same folder.
    SetAttributes(u"\\d\\", static_cast<uint8_t>(attributes | 0x10));
    CFileStatus status;
    ASSERT_TRUE(GetFileStatus(u"\\D", status));
    EXPECT_EQ(status.attribute, attributes | 0x10) << int{attributes};
  }
}

TEST_F(FileSystemTest, TimesRoundTripThroughTheStatus) {
  root_.MakeFile("f.txt", "12345");
  CFileStatus status;
  ASSERT_TRUE(GetFileStatus(u"\\f.txt", status));
  EXPECT_EQ(status.size, 5u);
  EXPECT_EQ(status.fullPath, u"\\f.txt");
  EXPECT_NE(status.creationTime, 0u);
  status.modificationTime = 1700000000;
  status.accessTime = 1600000000;
  status.creationTime = 1500000000;  // no place for it on Linux
  ASSERT_TRUE(SetFileStatus(u"\\f.txt", status));
  CFileStatus back;
  ASSERT_TRUE(GetFileStatus(u"\\F.txt\\", back));
  EXPECT_EQ(back.modificationTime, 1700000000u);
  EXPECT_EQ(back.accessTime, 1600000000u);
  EXPECT_NE(back.creationTime, 1500000000u);
  // The path comes back as the caller spelled it, without the trailing backslash, and not as the
  // host has it, where the name is f.txt.
  EXPECT_EQ(back.fullPath, u"\\F.txt");

  // Zero times leave the file's times alone.
  CFileStatus zero;
  ASSERT_TRUE(SetFileStatus(u"\\f.txt", zero));
  ASSERT_TRUE(GetFileStatus(u"\\f.txt", back));
  EXPECT_EQ(back.modificationTime, 1700000000u);
}

// The comparison's short query gives what the full status gives, for times
// on both sides of 1970, sub-second times, sizes past 32 bits and a folder.
TEST_F(FileSystemTest, TimeAndSizeAgreeWithTheStatus) {
  root_.MakeDir("d");
  root_.MakeFile("f.txt", "12345");
  namespace fs = std::filesystem;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // Fractions of a second are cut off, not rounded: 1700000000.999999999 gives 1700000000. A time
  // before 1970 has no unsigned value and gives 0.
  const struct {
    const char* entry;
    int64_t unixSeconds;
    int64_t extraNs;
    uint32_t expected;
  } cases[] = {
      {"f.txt", 1700000000, 999'999'999, 1700000000},
      {"f.txt", 0, 0, 0},
      {"f.txt", -86400, 500, 0},  // before 1970
      {"d", 1600000000, 1, 1600000000},
  };
  for (const auto& c : cases) {
    auto when = fs::file_time_type::clock::from_sys(
        std::chrono::sys_time<nanoseconds>(seconds(c.unixSeconds) + nanoseconds(c.extraNs)));
    fs::last_write_time(root_.Host(c.entry), when);
    std::u16string path = u"\\" + platform::ToUpper(platform::Utf8ToWide(c.entry));
    CFileStatus status;
    ASSERT_TRUE(GetFileStatus(path, status)) << c.entry;
    // Starts at 1, so that an expected 0 has to be written by the call and cannot be left over.
    uint32_t time = 1, size = 1;
    ASSERT_TRUE(GetFileTimeAndSize(path, time, size)) << c.entry;
    EXPECT_EQ(time, c.expected) << c.entry << " " << c.unixSeconds;
    EXPECT_EQ(time, status.modificationTime) << c.entry;
    EXPECT_EQ(size, status.size) << c.entry;
  }
  // Sizes are kept in 32 bits, so 2^32 + 7 comes back as 7. Two files that differ by exactly 4 GiB
  // look equal in size.
  fs::resize_file(root_.Host("f.txt"), (uint64_t{1} << 32) + 7);
  uint32_t time = 0, size = 0;
  ASSERT_TRUE(GetFileTimeAndSize(u"\\f.txt\\", time, size));
  EXPECT_EQ(size, 7u);
  EXPECT_FALSE(GetFileTimeAndSize(u"\\missing", time, size));
}

// Times in the hour that repeats when daylight saving ends must not move.
TEST_F(FileSystemTest, TimeValuesIgnoreTheTimeZone) {
  const char* old = getenv("TZ");
  // Copied, because setenv may invalidate the text that getenv returned; after that, old serves
  // only to tell whether the variable was set.
  std::string saved = old ? old : "";
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  // 2024-10-27 00:30 UTC is 02:30 CEST, 01:30 UTC is 02:30 CET; then a winter
  // and a summer date.
  const uint32_t times[] = {1729989000, 1729992600, 1705000000, 1720000000};
  root_.MakeDir("t");
  for (uint32_t t : times) {
    // The name carries the time, so the listing below can be checked entry by entry in whatever
    // order it comes.
    root_.MakeFile("t/f" + std::to_string(t));
    CFileStatus status;
    std::u16string path = u"\\t\\f" + platform::Utf8ToWide(std::to_string(t));
    ASSERT_TRUE(GetFileStatus(path, status));
    status.modificationTime = t;
    status.accessTime = t;
    ASSERT_TRUE(SetFileStatus(path, status));
    ASSERT_TRUE(GetFileStatus(path, status));
    EXPECT_EQ(status.modificationTime, t);
  }
  std::vector<CFileStatus> list;
  CD_FileSystem().ListFileStatus(list, u"\\t", u"*.*", kAllEntries, false);
  ASSERT_EQ(list.size(), std::size(times));
  for (const auto& status : list) {
    EXPECT_EQ(U8(status.fullPath), "\\t\\f" + std::to_string(status.modificationTime));
  }
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    // Removed rather than set to an empty text, which the C library would take as UTC.
    unsetenv("TZ");
  }
  tzset();
}

TEST(StatusFromSearchEntryTest, FillsMissingTimesFromTheWriteTime) {
  const platform::FileTime write = platform::FileTimeFromTimeValue(1700000000);
  const platform::FileTime access = platform::FileTimeFromTimeValue(1700000500);
  const platform::FileTime creation = platform::FileTimeFromTimeValue(1600000000);
  // A missing creation time is taken from the write time, and a missing access time from the
  // creation time that results. So {creation, 0} gives 1600000000 for both, not the write time. A
  // file time of 1 lies in 1601, becomes the value 0 and counts as missing.
  struct Case {
    platform::FileTime creation, access;
    uint32_t expectCreation, expectAccess;
  } cases[] = {
      {0, 0, 1700000000, 1700000000},      {creation, 0, 1600000000, 1600000000},
      {0, access, 1700000000, 1700000500}, {creation, access, 1600000000, 1700000500},
      {1, 1, 1700000000, 1700000000},  // before 1970: value 0, replaced
  };
  for (const auto& c : cases) {
    platform::FindData entry;
    entry.lastWriteTime = write;
    entry.creationTime = c.creation;
    entry.lastAccessTime = c.access;
    // Bit 0x80 does not belong in a status and is dropped, which leaves 0x21. The upper half of
    // the size is dropped as well, so only the 7 remains.
    entry.attributes = 0x80 | 0x21;
    entry.fileSizeHigh = 1;
    entry.fileSizeLow = 7;
    entry.fileName = u"name.txt";
    CFileStatus status;
    StatusFromSearchEntry(u"\\dir", entry, status);
    EXPECT_EQ(status.modificationTime, 1700000000u);
    EXPECT_EQ(status.creationTime, c.expectCreation);
    EXPECT_EQ(status.accessTime, c.expectAccess);
    EXPECT_EQ(status.attribute, 0x21);
    EXPECT_EQ(status.size, 7u);
    EXPECT_EQ(status.fullPath, u"\\dir\\name.txt");
  }
  platform::FindData entry;
  entry.fileName = std::u16string(300, u'n');
  CFileStatus status;
  status.fullPath = u"kept";
  // An empty directory leaves the path in the status as it was.
  StatusFromSearchEntry(u"", entry, status);
  EXPECT_EQ(status.fullPath, u"kept");
  // With a directory given, the path is built and cut to kMaxStatusPath instead of being refused.
  StatusFromSearchEntry(u"\\", entry, status);
  EXPECT_EQ(status.fullPath.size(), kMaxStatusPath);
}

TEST_F(FileSystemTest, ExistenceAndDirectories) {
  root_.MakeFile("Prj/A.ZPP");
  EXPECT_TRUE(FileExists(u"\\prj\\a.zpp"));
  // Despite its name, FileExists also answers true for a directory; IsDirectory tells the two
  // apart.
  EXPECT_TRUE(FileExists(u"\\PRJ"));
  EXPECT_FALSE(FileExists(u"\\prj\\b.zpp"));
  EXPECT_TRUE(IsDirectory(u"\\prj\\"));
  // One trailing backslash goes first, so the root named "\" is no directory.
  EXPECT_FALSE(IsDirectory(u"\\"));
  EXPECT_FALSE(IsDirectory(u"\\prj\\a.zpp"));
  EXPECT_FALSE(IsDirectory(u"\\missing"));
  CFileStatus status;
  EXPECT_FALSE(GetFileStatus(u"\\missing", status));
}

TEST_F(FileSystemTest, CreatesDirectoriesLevelByLevel) {
  root_.MakeDir("Data");
  // The first level exists as Data and is found in spite of the case, so New and Deeper go into it
  // and no second folder named data appears.
  std::u16string path = u"\\data\\New\\Deeper\\";
  EXPECT_TRUE(CreateDirectoryPath(path));
  EXPECT_TRUE(std::filesystem::is_directory(root_.Host("Data/New/Deeper")));
  // False also means that there was nothing to create, so a caller cannot take it as a sign that
  // the directory is missing.
  EXPECT_FALSE(CreateDirectoryPath(path)) << "exists already";
  std::u16string level = u"\\Data\\New";
  EXPECT_FALSE(CreateDirectoryLevel(level));
  std::u16string missingParent = u"\\nothere\\level";
  // CreateDirectoryLevel makes one level and needs its parent, unlike CreateDirectoryPath.
  EXPECT_FALSE(CreateDirectoryLevel(missingParent));
  std::u16string empty;
  EXPECT_FALSE(CreateDirectoryPath(empty));

  // 0xFFC4 is the byte 0xC4 after sign extension to 16 bits. The call turns it back into U+00C4 in
  // the caller's string, which is why these functions take a string they can change.
  std::u16string umlaut = {u'\\', 0xFFC4, u'r', u'g', u'e', u'r'};
  EXPECT_TRUE(CreateDirectoryLevel(umlaut));
  EXPECT_EQ(umlaut, u"\\\u00C4rger") << "repaired in place";
  EXPECT_TRUE(std::filesystem::is_directory(root_.Host("\xC3\x84rger")));

  std::u16string escape = u"\\..\\outside\\made";
  EXPECT_FALSE(CreateDirectoryPath(escape));
  EXPECT_FALSE(std::filesystem::exists(root_.Outside("made")));
}

TEST_F(FileSystemTest, RemovesFilesWhateverTheirAttributes) {
  // A read-only, hidden or system file goes as readily as a plain one; the name is given in
  // another case as well.
  for (uint8_t attributes : {0x00, 0x01, 0x02, 0x04, 0x07, 0x27}) {
    root_.MakeFile("f.txt");
    SetAttributes(u"\\f.txt", attributes);
    EXPECT_TRUE(RemoveFile(u"\\F.TXT")) << int{attributes};
    EXPECT_FALSE(root_.Exists("f.txt")) << int{attributes};
  }
  EXPECT_FALSE(RemoveFile(u"\\f.txt"));
  EXPECT_FALSE(ForceRemoveFile(u"\\f.txt"));
  root_.MakeDir("dir");
  // A directory is refused and stays, even when it is empty.
  EXPECT_FALSE(RemoveFile(u"\\dir"));
  EXPECT_TRUE(root_.Exists("dir"));
}

TEST_F(FileSystemTest, NothingOutsideTheRootIsTouched) {
  std::ofstream(root_.Outside("victim")) << "keep";
  std::filesystem::create_directory(root_.Outside("tree"));
  std::ofstream(root_.Outside("tree/leaf")) << "keep";
  std::filesystem::create_directory_symlink(root_.Outside("tree"), root_.Host("link"));
  std::filesystem::create_symlink(root_.Outside("victim"), root_.Host("filelink"));
  root_.MakeDir("inner");
  // A link one level down, so that deleting the folder inner meets it during the walk.
  std::filesystem::create_directory_symlink(root_.Outside("tree"), root_.Host("inner/link"));

  // Steps above the root with either kind of slash and without a leading one, a link that leads
  // out, a share and a drive letter. Each call has to refuse them all.
  for (std::u16string_view path :
       {u"\\..\\outside\\victim", u"..\\outside\\victim", u"/../outside/victim", u"\\link\\leaf",
        u"\\\\srv\\share\\victim", u"C:\\victim"}) {
    EXPECT_FALSE(RemoveFile(path)) << U8(path);
    EXPECT_FALSE(ForceRemoveFile(path)) << U8(path);
    CFileStatus status;
    EXPECT_FALSE(GetFileStatus(path, status)) << U8(path);
    // Had the call reached victim, the file would now be read-only; the permission check at the
    // end would show it.
    status.attribute = 0x01;
    EXPECT_FALSE(SetFileStatus(path, status)) << U8(path);
  }
  // A link is removed as itself, never through to its target.
  EXPECT_TRUE(RemoveFile(u"\\filelink"));
  EXPECT_FALSE(root_.Exists("filelink"));
  // DeleteTree reports nothing here, so its restraint is judged by tree/leaf, which must still
  // exist at the end.
  DeleteTree(u"\\..\\outside");
  DeleteTree(u"\\link");
  DeleteTree(u"\\inner");
  std::vector<CFileStatus> list;
  CD_FileSystem().ListFileStatus(list, u"\\", u"*.*", kAllEntries, true);
  for (const auto& status : list) EXPECT_EQ(U8(status.fullPath).find("leaf"), std::string::npos);

  std::ifstream victim(root_.Outside("victim"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "keep");
  EXPECT_TRUE(std::filesystem::exists(root_.Outside("tree/leaf")));
  EXPECT_EQ(std::filesystem::status(root_.Outside("victim")).permissions() &
                std::filesystem::perms::owner_write,
            std::filesystem::perms::owner_write);
}

TEST_F(FileSystemTest, ARefusedPathIsLoggedAsAFileError) {
  LogServer& server = *LogServer::Instance();
  server.Buffer().RemoveAll();
  // Lets error records of this module through, so that the refusals below end up in the buffer.
  server.Params().SetModuleMask(kModuleGeneral, kLevelError);
  EXPECT_FALSE(RemoveFile(u"\\..\\outside\\victim"));
  CFileStatus status;
  EXPECT_FALSE(GetFileStatus(u"C:\\x", status));
  EXPECT_FALSE(GetFileStatus(u"\\missing", status)) << "a missing file is no error";
  std::vector<std::string> texts;
  server.Buffer().ForEach([&texts](const CLogRec& record) {
    EXPECT_EQ(record.GetModule(), kModuleGeneral);
    EXPECT_EQ(record.GetLevel(), kLevelError);
    const CLogField* field = record.FindField(kFieldIdDiagnostic);
    // A record without the diagnostic field adds an empty text and so fails the comparison below
    // instead of going unnoticed.
    texts.push_back(field ? U8(field->GetText()) : "");
  });
  // Exactly two records in the order of the calls: one for each refused path and none for the
  // missing file.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Device path refused: \\..\\outside\\victim (outside the device root)",
                       "Device path refused: C:\\x (outside the device root)"}));
  server.Params().SetModuleMask(kModuleGeneral, 0);
  server.Buffer().RemoveAll();
}

// One entry of each kind, for the filters.
class SearchTest : public FileSystemTest {
 protected:
  SearchTest() {
    root_.MakeFile("s/plain.txt");
    root_.MakeFile("s/archive.txt");
    root_.MakeFile("s/hidden.txt");
    // No attributes are set for this one; the leading dot alone makes it count as hidden.
    root_.MakeFile("s/.dotted");
    root_.MakeFile("s/readonly.txt");
    root_.MakeFile("s/system.txt");
    root_.MakeDir("s/dir");
    root_.MakeDir("s/hiddendir");
    SetAttributes(u"\\s\\archive.txt", 0x20);
    SetAttributes(u"\\s\\hidden.txt", 0x22);
    SetAttributes(u"\\s\\readonly.txt", 0x01);
    SetAttributes(u"\\s\\system.txt", 0x04);
    SetAttributes(u"\\s\\hiddendir", 0x12);
  }

  // The first call opens the search with a pattern, and each later one passes an empty path to go
  // on with it. The state lies in the searcher, so each run uses a new one.
  std::set<std::string> Find(uint32_t filter) {
    CD_FileSystem searcher;
    std::set<std::string> names;
    std::u16string name;
    for (bool more = searcher.FindNext(u"\\s\\*.*", filter, name); more;
         more = searcher.FindNext(u"", filter, name)) {
      // An empty name stands for an entry that the filter refused, not for the end of the search.
      if (!name.empty()) names.insert(U8(name));
    }
    return names;
  }
};

TEST_F(SearchTest, FiltersPassByAttribute) {
  using Set = std::set<std::string>;
  const Set all = {"plain.txt",    "archive.txt", "hidden.txt", ".dotted",
                   "readonly.txt", "system.txt",  "dir",        "hiddendir"};
  // The archive bit selects nothing: 0x20 finds no entry, and archive.txt passes wherever
  // plain.txt does, with 0x00 or 0x80. Any other entry passes when it shares a bit with the
  // filter. So hiddendir (0x12) is found by 0x10, by 0x02 and, through its hidden bit, by 0xA7,
  // which leaves out dir.
  struct Case {
    uint32_t filter;
    Set expected;
  } cases[] = {
      {kAllEntries, all},
      {0x00, {"plain.txt", "archive.txt"}},
      {0xA0, {"plain.txt", "archive.txt"}},
      {0x80, {"plain.txt", "archive.txt"}},
      {0x20, {}},
      {0x10, {"dir", "hiddendir"}},
      {0x02, {"hidden.txt", ".dotted", "hiddendir"}},
      {0xA7,
       {"plain.txt", "archive.txt", "hidden.txt", ".dotted", "readonly.txt", "system.txt",
        "hiddendir"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Find(c.filter), c.expected) << std::hex << c.filter;
}

TEST_F(SearchTest, FindNextReportsEntriesTheFilterRefusesWithAnEmptyName) {
  CD_FileSystem searcher;
  std::u16string name;
  int entries = 0, named = 0;
  // All five .txt files match the pattern but none is a directory, so five calls return true with
  // an empty name. A loop that stopped at the first empty name would miss what follows.
  for (bool more = searcher.FindNext(u"\\S\\*.TXT", 0x10, name); more;
       more = searcher.FindNext(u"", 0x10, name)) {
    ++entries;
    named += name.empty() ? 0 : 1;
  }
  EXPECT_EQ(entries, 5);
  EXPECT_EQ(named, 0);
  // Once a search has run out, going on with it keeps answering false.
  EXPECT_FALSE(searcher.FindNext(u"", kAllEntries, name));
  EXPECT_FALSE(searcher.FindNext(u"\\missing\\*.*", kAllEntries, name));
  EXPECT_TRUE(name.empty());
}

TEST_F(SearchTest, ListsSubdirectoriesFilesAndStatuses) {
  root_.MakeFile("s/dir/inner.TXT");
  root_.MakeFile("s/dir/deeper/deep.txt");
  root_.MakeFile("s/dir/other.bin");
  root_.MakeFile("top.txt");

  CD_FileSystem searcher;
  // The flag chooses between bare names and full paths. Full paths begin with the directory as the
  // caller spelled it, here \S.
  EXPECT_EQ(Names(*searcher.ListSubdirectories(u"\\s", false)),
            (std::set<std::string>{"dir", "hiddendir"}));
  EXPECT_EQ(Names(*searcher.ListSubdirectories(u"\\S\\", true)),
            (std::set<std::string>{"\\S\\dir", "\\S\\hiddendir"}));
  // An empty path stands for the root, and the file top.txt there is not listed.
  EXPECT_EQ(Names(*searcher.ListSubdirectories(u"", true)), (std::set<std::string>{"\\s"}));
  // A missing directory gives an empty list, not a null pointer, so the result can be used without
  // a check.
  EXPECT_EQ(searcher.ListSubdirectories(u"\\missing", true)->GetCount(), 0u);

  CStringList files;
  searcher.ListFiles(files, u"\\s", u"*.txt", 0xA7, false);
  EXPECT_EQ(Names(files),
            (std::set<std::string>{"\\s\\plain.txt", "\\s\\archive.txt", "\\s\\hidden.txt",
                                   "\\s\\readonly.txt", "\\s\\system.txt"}));
  files.RemoveAll();
  // The recursion goes into dir and deeper although 0xA0 passes no directories: the filter decides
  // what is listed, not where the search goes.
  searcher.ListFiles(files, u"\\s", u"*.txt", 0xA0, true);
  EXPECT_EQ(Names(files),
            (std::set<std::string>{"\\s\\plain.txt", "\\s\\archive.txt", "\\s\\dir\\inner.TXT",
                                   "\\s\\dir\\deeper\\deep.txt"}));

  std::vector<CFileStatus> statuses;
  // With kAllEntries a directory is listed itself and its contents follow, so both deeper and
  // deep.txt appear.
  searcher.ListFileStatus(statuses, u"\\s\\dir", u"*.*", kAllEntries, true);
  std::set<std::string> paths;
  for (const auto& s : statuses) {
    paths.insert(U8(s.fullPath));
    if (U8(s.fullPath) == "\\s\\dir\\deeper") {
      EXPECT_EQ(s.attribute, 0x10);
    }
    if (U8(s.fullPath) == "\\s\\dir\\other.bin") {
      EXPECT_EQ(s.size, 1u);
    }
  }
  EXPECT_EQ(paths, (std::set<std::string>{"\\s\\dir\\inner.TXT", "\\s\\dir\\deeper",
                                          "\\s\\dir\\other.bin", "\\s\\dir\\deeper\\deep.txt"}));
}

TEST_F(FileSystemTest, DeleteTreeLeavesWhatLooksLikeAFile) {
  root_.MakeFile("Prj/a.zpp");
  root_.MakeFile("Prj/Sub/b.bld");
  root_.MakeFile("Prj/Sub/Deeper/c");
  root_.MakeFile("Gone/Sub/x");
  root_.MakeFile("Gone/y");
  root_.MakeFile("Keep/Hidden/z");
  root_.MakeFile("Keep/ro.txt");
  root_.MakeFile("Keep/Plain/w");
  // Hidden plus directory, 0x12 instead of a plain 0x10, which is what makes DeleteTree take it
  // for a file.
  SetAttributes(u"\\Keep\\Hidden", 0x12);

  DeleteTree(u"\\GONE");
  EXPECT_FALSE(root_.Exists("Gone"));
  DeleteTree(u"\\Prj\\");
  EXPECT_FALSE(root_.Exists("Prj"));

  root_.MakeFile("Keep2/ro.txt");
  // RemoveFile would delete such a file. DeleteTree does not, and the folder stays with it because
  // it is not empty.
  SetAttributes(u"\\Keep2\\ro.txt", 0x01);
  DeleteTree(u"\\Keep2");
  EXPECT_TRUE(root_.Exists("Keep2/ro.txt")) << "read-only is not cleared";

  // One entry that stays does not stop the rest: Plain and ro.txt, which has no read-only bit
  // here, are gone, while Keep remains because Hidden is still in it.
  DeleteTree(u"\\Keep");
  EXPECT_TRUE(root_.Exists("Keep/Hidden/z")) << "a hidden directory is deleted as a file";
  EXPECT_FALSE(root_.Exists("Keep/Plain"));
  EXPECT_FALSE(root_.Exists("Keep/ro.txt"));
  EXPECT_TRUE(root_.Exists("Keep"));

  DeleteTree(u"\\");
  EXPECT_TRUE(std::filesystem::is_directory(root_.Host())) << "the root itself stays";
}

}  // namespace
