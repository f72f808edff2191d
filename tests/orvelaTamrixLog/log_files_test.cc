// The writer's files and the clean-up, on an in-memory disk with a clock that
// the tests move: rotation, header images, file names, failures, limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "cd_tools/profile.h"
#include "orvelaTamrixLog/LogCliLib/LogCmd.h"
#include "orvelaTamrixLog/LogSrv.h"
#include "orvelaTamrixLog/log_field.h"
#include "orvelaTamrixLog/log_rec.h"
#include "orvelaTamrixLog/spent_records.h"
#include "platform/devicefs.h"
#include "platform/text.h"
#include "tests/orvelaTamrixLog/fake_log_store.h"
#include "tests/orvelaTamrixLog/log_test_util.h"
#include "tests/support/temp_dir.h"

// log_buffer_test.cc defines the same function with an empty body, so the two files must be linked
// into separate test programs.
void RegisterClassesForTests() { RegisterLogCmdClasses(); }

namespace {

constexpr platform::FileTime kStart = 133540000000000000ULL;  // 2024-03-05 (about)
constexpr uint64_t kMiB = 1048576;

// Splits at CR LF and fails the test if the data ends in an unfinished line, so each caller also
// checks that no partial write was left behind.
std::vector<std::string> Lines(const std::string& data) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < data.size()) {
    size_t end = data.find("\r\n", at);
    EXPECT_NE(end, std::string::npos) << "a line without its end";
    if (end == std::string::npos) break;
    lines.push_back(data.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// The kind column of each line.
std::string Kinds(const std::string& data) {
  std::string kinds;
  // A line starts with a two-digit version and a tab, so the kind is the character at index 3:
  // "01\tA\t..." gives 'A'. Shorter lines show as '?'.
  for (const std::string& line : Lines(data)) kinds += line.size() > 3 ? line[3] : '?';
  return kinds;
}

// The server is a single instance shared by the tests of the program. SetUp gives it this test's
// clock, disk and parameters and empties what earlier tests left in its buffer and header cache;
// TearDown undoes this before the members it points to are destroyed.
class LogFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    // Comes first because setting the server's parameters also writes them to the profile, which
    // must land in the temporary directory.
    ASSERT_TRUE(platform::SetDeviceRoot(root_.path()));
    std::ofstream(root_ / "ORVELA6.INI", std::ios::binary) << "[SYS_REMOTE]\r\nINIT=0\r\n";
    platform::SetClockForTesting(&clock_);
    store_.SetClock(&clock_);
    // Copied before the first change, so that TearDown can put back the parameters found here.
    saved_.Assign(server().Params());
    server().SetFileStoreForTesting(&store_);
    server().Buffer().RemoveAll();
    server().ClearHeaderCacheForTesting();
    CSrvParam p;
    // With the modules masked out, the server's own messages stay out of the files whose lines and
    // sizes the tests count. Tests about such messages open a mask again.
    for (uint32_t m = 0; m < kLogModuleCount; ++m) p.SetModuleMask(m, 0);
    p.SetLogDirectory(u"\\LOG");
    server().SetServerParams(p);
  }
  void TearDown() override {
    // Emptied while the fake store is still in place, so that no record of this test is left for
    // the real one.
    server().Buffer().RemoveAll();
    server().ClearHeaderCacheForTesting();
    server().Params().Assign(saved_);
    server().SetFileStoreForTesting(nullptr);
    platform::SetClockForTesting(nullptr);
  }

  static LogServer& server() { return *LogServer::Instance(); }

  // Edits a copy of the current parameters and sets them as a whole. Setting them ends the current
  // log file even if the edit does nothing, and CacheTitle uses that.
  void Change(const std::function<void(CSrvParam&)>& edit) {
    CSrvParam p;
    server().GetServerParams(p);
    edit(p);
    server().SetServerParams(p);
  }

  // A record of a remote source whose line is lineBytes long (CR LF included).
  std::unique_ptr<CLogRec> Sized(size_t lineBytes, uint32_t mark = 0) {
    auto make = [&](size_t n) {
      auto r = std::make_unique<CLogRec>(0x0A000001, uint64_t{0x10} << 32 | 1, 0, 0xFF);
      r->SetThread(mark);
      r->AddField(CLogField::Make(39, std::string(n, 'x')));
      return r;
    };
    std::string line;
    make(0)->AppendText(line);
    // The line of an empty text is measured first and the rest filled with one-byte 'x'. Both
    // records carry the same mark, so its digits are counted. lineBytes must not be below the
    // empty line's length, or the unsigned difference wraps.
    return make(lineBytes - line.size());
  }
  // Marks start again at 0 in each call, so records of two calls can share a mark.
  void AddSized(size_t count, size_t lineBytes) {
    for (size_t i = 0; i < count; ++i)
      server().AddRecord(Sized(lineBytes, static_cast<uint32_t>(i)));
  }
  // A record of the source (host 1, process 2, sink 3) with a header field 1.
  static std::unique_ptr<CLogRec> Titled(std::string_view title) {
    // The second argument packs two numbers: process 2 in the upper 32 bits and sink 3 in the
    // lower.
    auto r = std::make_unique<CLogRec>(1, uint64_t{2} << 32 | 3, 0, 0xFF);
    r->AddField(CLogField::Make(1, title, kFieldHeader));
    return r;
  }
  // Puts the title of source (1, 2, 3) into the header cache through a flush
  // of its own file, then starts the next file one second later.
  void CacheTitle() {
    server().AddRecord(Titled("Client"));
    // A header field enters the cache when its record is flushed, not when it is added.
    ASSERT_TRUE(server().Flush());
    // File names have a resolution of one second; without this step the next file would get the
    // name of the one just ended.
    clock_.Advance(1);
    Change([](CSrvParam&) {});
  }

  TempDir root_;
  MovableClock clock_{kStart};
  FakeLogStore store_;
  CSrvParam saved_;
};

// The year is written with two digits, so 2100 becomes 00, and the milliseconds are dropped.
TEST_F(LogFilesTest, FileNamesComeFromTheUtcTime) {
  struct Case {
    platform::SystemTime at;
    std::u16string name;
  } cases[] = {
      {{2024, 3, 2, 5, 14, 7, 9, 123}, u"\\LOG\\LOG240305140709.TXT"},
      {{2100, 12, 5, 31, 23, 59, 59, 999}, u"\\LOG\\LOG001231235959.TXT"},
      {{2009, 1, 4, 1, 0, 0, 0, 0}, u"\\LOG\\LOG090101000000.TXT"},
  };
  for (const Case& c : cases) {
    MovableClock at(platform::SystemTimeToFileTime(c.at));
    platform::SetClockForTesting(&at);
    EXPECT_EQ(server().NewFileName(), c.name);
  }
  // The last clock of the loop is gone by now, and the server must not keep pointing to it.
  platform::SetClockForTesting(&clock_);
}

TEST_F(LogFilesTest, ADirectoryTooLongForAFileNameIsRefusedWithOneLogText) {
  // The backslash and 239 letters make 240 characters. The file part, a backslash, LOG, twelve
  // digits and .TXT, adds 20, which gives exactly the 260 still accepted.
  Change([](CSrvParam& p) { p.SetLogDirectory(u"\\" + std::u16string(239, u'd')); });
  EXPECT_EQ(server().NewFileName().size(), 260u);
  Change([](CSrvParam& p) {
    // One letter more makes 261, and NewFileName answers with an empty name. The mask of module 0
    // is opened so that the report of this reaches the buffer.
    p.SetLogDirectory(u"\\" + std::u16string(240, u'd'));
    p.SetModuleMask(0, kLevelError);
  });
  EXPECT_EQ(server().NewFileName(), u"");
  server().AddRecord(Sized(100));
  EXPECT_FALSE(server().Flush());
  // The second failure must not add a second report; otherwise a folder that stays unusable would
  // fill the buffer with them.
  EXPECT_FALSE(server().Flush());
  EXPECT_TRUE(store_.Names().empty());
  std::vector<std::u16string> texts;
  server().Buffer().ForEach([&](const CLogRec& r) {
    if (const CLogField* f = r.FindField(kFieldIdDiagnostic)) texts.push_back(f->GetText());
  });
  ASSERT_EQ(texts.size(), 2u);  // the record and one report
  EXPECT_NE(texts[1].find(u"too long"), std::u16string::npos);
  EXPECT_EQ(server().CurrentFile(), u"");
}

TEST_F(LogFilesTest, AFileIsClosedOnceItReachesTheSizeLimit) {
  // Sizes after each record are 300, 600, 900 and 1200. The fourth crosses 1000 and closes the
  // file, so ten records split into 4, 4 and 2. The clock moves between flushes so that the next
  // file can have its own name.
  Change([](CSrvParam& p) { p.Set(CSrvParam::kMaxLogFileSize, 1000); });
  for (int i = 0; i < 10; ++i) {
    server().AddRecord(Sized(300));
    ASSERT_TRUE(server().Flush());
    clock_.Advance(1);
  }
  std::vector<std::u16string> names = store_.Names();
  ASSERT_EQ(names.size(), 3u);
  // The record that crosses the limit stays in the file it crossed in.
  EXPECT_EQ(store_.Data(names[0]).size(), 1200u);
  EXPECT_EQ(store_.Data(names[1]).size(), 1200u);
  EXPECT_EQ(store_.Data(names[2]).size(), 600u);
  EXPECT_EQ(server().CurrentFile(), names[2]);
}

TEST_F(LogFilesTest, AFullFileGoesOnWhileItsSuccessorWouldTakeItsName) {
  CacheTitle();
  Change([](CSrvParam& p) { p.Set(CSrvParam::kMaxLogFileSize, 1000); });
  // All eight records are flushed within one second. The limit of 1000 is passed halfway, but a
  // new file would get the same name, so the open one continues to the end of the flush.
  AddSized(8, 300);
  ASSERT_TRUE(server().Flush());
  ASSERT_EQ(store_.Names().size(), 2u);
  // Reopening the same name for every record would give each its own image.
  EXPECT_EQ(Kinds(store_.Data(store_.Names()[1])), "ALLLLLLLL");
  // One opening for the title's file and one for this one.
  EXPECT_EQ(store_.Opens(), 2);
  // The next second starts the next file, with the image.
  clock_.Advance(1);
  AddSized(1, 300);
  ASSERT_TRUE(server().Flush());
  ASSERT_EQ(store_.Names().size(), 3u);
  EXPECT_EQ(Kinds(store_.Data(store_.Names()[1])), "ALLLLLLLL");
  EXPECT_EQ(Kinds(store_.Data(store_.Names()[2])), "AL");
}

TEST_F(LogFilesTest, TheImageIsRepeatedAfterEveryImageCountRecords) {
  // Images appear only when the cache holds a header field; without this call the file would
  // contain nothing but L lines.
  CacheTitle();
  Change([](CSrvParam& p) { p.Set(CSrvParam::kImageCount, 100); });
  AddSized(250, 120);
  ASSERT_TRUE(server().Flush());
  std::string kinds = Kinds(store_.Data(store_.Names()[1]));
  EXPECT_EQ(kinds,
            "A" + std::string(100, 'L') + "A" + std::string(100, 'L') + "A" + std::string(50, 'L'));
  // One write per image and one per run of records between images; the
  // title's file took one.
  EXPECT_EQ(store_.Writes(), 1 + 3 + 3);
}

TEST_F(LogFilesTest, TheImageHoldsTheLatestHeaderFieldsOfEachSource) {
  CacheTitle();
  EXPECT_EQ(server().CachedHeaders(1, uint64_t{2} << 32 | 3), 1u);
  // The new title arrives after the next file has begun. That file's image is written first and
  // still shows "Client"; the record that renames the source follows it.
  server().AddRecord(Titled("Renamed"));
  ASSERT_TRUE(server().Flush());
  std::vector<std::string> lines = Lines(store_.Data(store_.Names()[1]));
  ASSERT_EQ(lines.size(), 2u);
  // The image line: kind A, level 00, class 80000003, the cached title.
  EXPECT_EQ(lines[0].substr(0, 30), "01\tA\t00000001\t2\t3\t80000003\t240");
  // Field 1 appears as 8001 because it was made with kFieldHeader.
  EXPECT_NE(lines[0].find("\t00\t00\t8001\tClient"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\t8001\tRenamed"), std::string::npos) << lines[1];

  // An empty text deletes a cached field; the source-ended record drops the source.
  auto other = std::make_unique<CLogRec>(1, uint64_t{2} << 32 | 3, 0, 0xFF);
  other->AddField(CLogField::Make(60, "v", kFieldHeader));
  server().AddRecord(std::move(other));
  ASSERT_TRUE(server().Flush());
  // The empty text can remove no more than field 1. Field 60 goes because the record's kind ends
  // the source, and so the count falls to 0.
  auto ended = std::make_unique<CLogRec>(1, uint64_t{2} << 32 | 3, 0, 0xFF, kRecordSourceEnded);
  ended->AddField(CLogField::Make(1, "", kFieldHeader));
  server().AddRecord(std::move(ended));
  // Taken before the flush, which has to process the record for the cache without writing a line
  // for it.
  size_t before = store_.Data(store_.Names()[1]).size();
  ASSERT_TRUE(server().Flush());
  EXPECT_EQ(server().CachedHeaders(1, uint64_t{2} << 32 | 3), 0u);
  EXPECT_EQ(store_.Data(store_.Names()[1]).size(), before);  // never written
}

TEST_F(LogFilesTest, ServerInformationRecordsKeepTheirClassAndKind) {
  auto names = std::make_unique<CLogRec>(5, uint64_t{6} << 32, 4, 0xFF, kRecordServerInfo);
  // The class travels in the thread column and comes back as 80000001 in the image line, where a
  // program's title has 80000003.
  names->SetThread(kHeaderClassModuleNames);
  names->AddField(CLogField::Make(1, u"General", kFieldHeader));
  server().AddRecord(std::move(names));
  ASSERT_TRUE(server().Flush());
  clock_.Advance(1);
  // An empty change ends the file, so the next record opens another one that begins with the
  // image.
  Change([](CSrvParam&) {});
  server().AddRecord(Sized(100));
  ASSERT_TRUE(server().Flush());
  std::string image = Lines(store_.Data(store_.Names()[1]))[0];
  EXPECT_EQ(image.substr(0, 26), "01\tM\t00000005\t6\t0\t80000001");
}

TEST_F(LogFilesTest, AFullDiskKeepsTheRecordsBufferedAndBounded) {
  Change([](CSrvParam& p) { p.Set(CSrvParam::kMaxBufferedRecs, 5); });
  AddSized(3, 100);
  store_.SetDiskFull(true);
  EXPECT_FALSE(server().Flush());
  // The three records of the failed write are back in the buffer. Twenty more then push out the
  // oldest until the bound of 5 holds again.
  EXPECT_EQ(server().Buffer().GetCount(), 3u);
  AddSized(20, 100);
  EXPECT_EQ(server().Buffer().GetCount(), 5u);
  EXPECT_FALSE(server().Flush());
  store_.SetDiskFull(false);
  EXPECT_TRUE(server().Flush());
  EXPECT_TRUE(server().Buffer().IsEmpty());
  // What a full disk took of a failed write is cut away again.
  EXPECT_EQ(Kinds(store_.Data(store_.Names()[0])), "LLLLL");
}

TEST_F(LogFilesTest, AFullDiskLeavesNoPartOfAnImageOrALine) {
  CacheTitle();
  Change([](CSrvParam& p) { p.Set(CSrvParam::kImageCount, 2); });
  // With an image every two records, these three give A L L A L. The count has to continue
  // correctly across the failure that follows.
  AddSized(3, 100);
  ASSERT_TRUE(server().Flush());
  store_.SetDiskFull(true);
  AddSized(3, 100);
  EXPECT_FALSE(server().Flush());
  store_.SetDiskFull(false);
  AddSized(1, 100);
  EXPECT_TRUE(server().Flush());
  std::string data = store_.Data(store_.Names()[1]);
  // Seven records in all: three written at first, three that failed and came back, and one more.
  // They must look as if the disk had never been full, with no image missing or doubled.
  EXPECT_EQ(Kinds(data), "ALLALLALLAL");
  // A piece of a line left by the failed write would lengthen the line after it.
  std::vector<std::string> lines = Lines(data);
  for (size_t i = 0; i < lines.size(); ++i) {
    // The pattern repeats every three lines, image, record, record, so each line is compared with
    // the one at its place in the first group.
    EXPECT_EQ(lines[i].size(), lines[i % 3].size()) << i;
  }
}

TEST_F(LogFilesTest, RecordsOfAFailedWriteGoBackInTheirOrderAheadOfNewOnes) {
  // An image every two records makes the flush write in the middle of what it
  // took from the buffer: the written batch and the records behind it return.
  Change([](CSrvParam& p) { p.Set(CSrvParam::kImageCount, 2); });
  store_.SetDiskFull(true);
  AddSized(5, 100);
  EXPECT_FALSE(server().Flush());
  // Mark 5 continues the marks 0 to 4 of the returned records, so the expected order is simply 0
  // to 5.
  server().AddRecord(Sized(100, 5));
  std::vector<uint32_t> marks;
  server().Buffer().ForEach([&](const CLogRec& r) { marks.push_back(r.GetThread()); });
  EXPECT_EQ(marks, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
  store_.SetDiskFull(false);
  EXPECT_TRUE(server().Flush());
  // No header field was cached, so no A line appears despite the image count of 2.
  EXPECT_EQ(Kinds(store_.Data(store_.Names()[0])), "LLLLLL");
}

// LogText's records reach the file without an object, among records that
// go as objects; the file must not tell the two ways apart.
TEST_F(LogFilesTest, TextsOfLogTextAreWrittenAsTheirRecordsWouldBe) {
  // LogText goes through the module mask, which SetUp has closed for every module.
  Change([](CSrvParam& p) { p.SetModuleMask(3, 0xFF); });
  const std::u16string texts[] = {u"plain ASCII",
                                  u"Gr\u00FC\u00DFe \u20AC",
                                  u"tab\tand\r\nbreaks",
                                  std::u16string(u"in\0ner", 6),
                                  u"",
                                  u"\u4E2D \U0001F600"};
  std::string expected;
  for (const std::u16string& text : texts) {
    server().LogText(3, text);
    // The clock stands still: the same time as the text's.
    CLogRec object(server().Origin(), 3, kLevelText);
    object.AddField(CLogField::Make(kFieldIdDiagnostic, text));
    object.AppendText(expected);
    std::unique_ptr<CLogRec> other = Sized(100, 7);
    // Appended before the move, since AddRecord takes the record over.
    other->AppendText(expected);
    server().AddRecord(std::move(other));
  }
  ASSERT_TRUE(server().Flush());
  ASSERT_EQ(store_.Names().size(), 1u);
  EXPECT_EQ(store_.Data(store_.Names()[0]), expected);
}

TEST_F(LogFilesTest, TextsOfAFailedWriteGoBackInTheirOrderAheadOfNewOnes) {
  Change([](CSrvParam& p) {
    p.Set(CSrvParam::kImageCount, 2);
    p.SetModuleMask(3, 0xFF);
  });
  // Even numbers go in as objects and odd ones through LogText, so a failed write has to put back
  // both kinds in one order.
  auto add = [&](uint32_t i) {
    if (i % 2 == 0) {
      server().AddRecord(Sized(100, i));
    } else {
      server().LogText(3, u"text " + platform::Utf8ToWide(std::to_string(i)));
    }
  };
  auto name = [](const CLogRec& r) {
    const CLogField* f = r.FindField(kFieldIdDiagnostic);
    // The field's type tells the two apart: Sized fills the same field id with 8-bit text, while
    // LogText stores wide text.
    if (f != nullptr && f->GetType() == kFieldWideText) return platform::WideToUtf8(f->GetText());
    return "record " + std::to_string(r.GetThread());
  };
  store_.SetDiskFull(true);
  for (uint32_t i = 0; i < 5; ++i) add(i);
  EXPECT_FALSE(server().Flush());
  add(5);
  std::vector<std::string> names;
  server().Buffer().ForEach([&](const CLogRec& r) { names.push_back(name(r)); });
  EXPECT_EQ(names, (std::vector<std::string>{"record 0", "text 1", "record 2", "text 3", "record 4",
                                             "text 5"}));
  store_.SetDiskFull(false);
  EXPECT_TRUE(server().Flush());
  std::vector<std::string> lines = Lines(store_.Data(store_.Names()[0]));
  ASSERT_EQ(lines.size(), 6u);
  for (size_t i = 0; i < lines.size(); ++i) {
    // Only lines from LogText contain a tab followed by "text N"; the others are filled with 'x'.
    // Even lines must not match and odd ones must.
    bool text = lines[i].find("\ttext " + std::to_string(i)) != std::string::npos;
    EXPECT_EQ(text, i % 2 == 1) << lines[i];
  }
}

TEST_F(LogFilesTest, AFileThatCannotBeCreatedIsTriedAgainUnderANewName) {
  store_.SetRefuseCreate(true);
  AddSized(2, 100);
  EXPECT_FALSE(server().Flush());
  EXPECT_EQ(server().CurrentFile(), u"");
  EXPECT_EQ(server().Buffer().GetCount(), 2u);
  store_.SetRefuseCreate(false);
  // A later second gives the retry another name. The refused attempt left no file, so exactly one
  // exists at the end.
  clock_.Advance(1);
  EXPECT_TRUE(server().Flush());
  EXPECT_EQ(store_.Names().size(), 1u);
}

TEST_F(LogFilesTest, AChangeWithAnEmptyDirectoryMovesTheLogsToTheTemporaryFolder) {
  AddSized(1, 100);
  ASSERT_TRUE(server().Flush());
  Change([](CSrvParam& p) { p.SetLogDirectory(u""); });
  EXPECT_EQ(server().LogDirectory(), u"\\Temp\\LOG");
  EXPECT_EQ(server().CurrentFile(), u"");
  AddSized(1, 100);
  ASSERT_TRUE(server().Flush());
  // rfind with position 0 looks at the start alone, so this checks that the path begins with the
  // new folder.
  EXPECT_EQ(server().CurrentFile().rfind(u"\\Temp\\LOG\\LOG", 0), 0u);
  EXPECT_TRUE(store_.HasDirectory(u"\\Temp\\LOG"));
  // The profile holds the folder actually used, not the empty text that was set.
  EXPECT_EQ(ProfileGetText(u"SYS_REMOTE", u"LOGDirectory", u"?", 300, kProfileFileName),
            u"\\Temp\\LOG");
}

TEST_F(LogFilesTest, ParametersGoToTheProfileAndComeBack) {
  Change([](CSrvParam& p) {
    p.Set(CSrvParam::kImageCount, 100);
    p.Set(CSrvParam::kCheckDiskTime, 30);
    p.SetModuleMask(31, 0x81);
    p.SetLogDirectory(u"\\Data\\Logs\\");
  });
  // Overwrites the values in memory with defaults, so that the checks below can pass only with
  // what LoadParams reads from the profile.
  server().Params().Assign(CSrvParam());
  server().LoadParams();
  EXPECT_EQ(server().Params().Get(CSrvParam::kImageCount), 100u);
  EXPECT_EQ(server().Params().Get(CSrvParam::kCheckDiskTime), 30u);
  EXPECT_EQ(server().Params().ModuleMask(31), 0x81);
  // The neighbour of the changed module stays 0, which shows that masks are not shifted between
  // modules on the way.
  EXPECT_EQ(server().Params().ModuleMask(30), 0);
  EXPECT_EQ(server().LogDirectory(), u"\\Data\\Logs");  // one trailing backslash goes
}

TEST_F(LogFilesTest, AProfileWithoutLogKeysGivesTheDefaults) {
  server().LoadParams();
  CSrvParam defaults;
  for (int v = 0; v < CSrvParam::kValueCount; ++v) {
    auto value = static_cast<CSrvParam::Value>(v);
    EXPECT_EQ(server().Params().Get(value), defaults.Get(value)) << v;
  }
  for (uint32_t m = 0; m < kLogModuleCount; ++m) EXPECT_EQ(server().Params().ModuleMask(m), 0);
  EXPECT_EQ(server().LogDirectory(), u"\\LOG");
  EXPECT_TRUE(store_.HasDirectory(u"\\LOG"));
}

// --- clean-up ---------------------------------------------------------------------

class CheckDiskTest : public LogFilesTest {
 protected:
  void Put(int index, uint64_t size, int64_t ageSeconds, bool readOnly = false) {
    // The time is the clock's minus the age, at 10,000,000 file time units a second. The index
    // must be a single digit, because it is added to '0': 1 gives \LOG\LOG01.TXT.
    platform::FileTime t = clock_.Now() - static_cast<uint64_t>(ageSeconds) * 10'000'000;
    store_.Put(u"\\LOG\\LOG0" + std::u16string(1, static_cast<char16_t>(u'0' + index)) + u".TXT",
               size, t, readOnly);
  }
  std::vector<std::u16string> Left() { return store_.Names(); }
  static std::u16string Name(int index) {
    return u"\\LOG\\LOG0" + std::u16string(1, static_cast<char16_t>(u'0' + index)) + u".TXT";
  }
};

TEST_F(CheckDiskTest, FilesPastTheirLifetimeGoUnlessTheLifetimeIsZero) {
  Put(1, 100, 7200);
  Put(2, 100, 3600);
  Put(3, 100, 60);
  // A lifetime of 0 turns the age rule off; it does not mean that files expire at once.
  Change([](CSrvParam& p) { p.Set(CSrvParam::kLogLifeTime, 0); });
  server().CheckDisk();
  EXPECT_EQ(Left().size(), 3u);
  // The ages are 7200, 3600 and 60 seconds. The file of exactly 3600 goes as well, so the
  // threshold itself counts as expired.
  Change([](CSrvParam& p) { p.Set(CSrvParam::kLogLifeTime, 3600); });
  server().CheckDisk();
  EXPECT_EQ(Left(), std::vector<std::u16string>{Name(3)});  // at the threshold goes too
}

TEST_F(CheckDiskTest, TheOldestGoUntilTheUsedSpaceIsWithinTheLimit) {
  // Ages run from 599 down to 594 seconds, so file 1 is the oldest. Six MiB against a limit of 4
  // remove files 1 and 2.
  for (int i = 1; i <= 6; ++i) Put(i, kMiB, 600 - i);
  Change([](CSrvParam& p) { p.Set(CSrvParam::kMaxUsedDiskSpace, 4); });
  server().CheckDisk();
  EXPECT_EQ(Left(), (std::vector<std::u16string>{Name(3), Name(4), Name(5), Name(6)}));
}

TEST_F(CheckDiskTest, BelowTheMinimumUsedSpaceNothingGoesForSpace) {
  for (int i = 1; i <= 4; ++i) Put(i, kMiB, 600 - i);
  // No free space and a limit of 1 MiB would both call for deleting, yet 4 MiB are still within
  // the default minimum that may stay in use. The fifth file passes it.
  store_.SetFreeBytes(0);
  Change([](CSrvParam& p) { p.Set(CSrvParam::kMaxUsedDiskSpace, 1); });
  server().CheckDisk();
  EXPECT_EQ(Left().size(), 4u);
  Put(5, kMiB, 1);  // 5 MiB now: free space too low, all but the newest go
  server().CheckDisk();
  // The newest file stays even though the free space still reads 0.
  EXPECT_EQ(Left(), std::vector<std::u16string>{Name(5)});
}

TEST_F(CheckDiskTest, ReadOnlyFilesAndTheFileBeingWrittenSurvive) {
  Put(1, 3 * kMiB, 99999999, true);
  Put(2, 3 * kMiB, 99999999);
  Put(3, 3 * kMiB, 10);
  Change([](CSrvParam& p) {
    p.Set(CSrvParam::kLogLifeTime, 3600);
    p.Set(CSrvParam::kMaxUsedDiskSpace, 1);
  });
  // The handle must live until the check is over, because its destructor marks the file closed and
  // DeleteFile would then accept it.
  auto held = store_.OpenAppend(Name(3), false);
  server().CheckDisk();
  EXPECT_EQ(Left(), (std::vector<std::u16string>{Name(1), Name(3)}));
}

TEST_F(CheckDiskTest, AStoppedCheckerEndsItsPass) {
  for (int i = 1; i <= 6; ++i) Put(i, kMiB, 600 - i);
  Change([](CSrvParam& p) { p.Set(CSrvParam::kMaxUsedDiskSpace, 0); });
  // The pass asks the worker it is given whether to go on, and one that is not running ends it
  // before a file is deleted.
  WorkerThread idle;  // not running: as if told to stop
  server().CheckDisk(&idle);
  EXPECT_EQ(Left().size(), 6u);
}

// The writer and the clean-up together, as on a panel: records arrive, each
// pass flushes them and the checker runs between passes.
class RetentionTest : public LogFilesTest {
 protected:
  void SetUp() override {
    // Comes first: it installs the store and clears the module masks, one of which is opened again
    // below.
    LogFilesTest::SetUp();
    // A volume of 4 MiB of which 2 MiB must stay free leaves about 2 MiB for logs. The minimum in
    // use is set to 0 below, as otherwise it would hold the clean-up back.
    store_.SetCapacity(4 * kMiB);
    Change([](CSrvParam& p) {
      p.Set(CSrvParam::kMinFreeDiskSpace, 2);
      p.Set(CSrvParam::kMinUsedDiskSpace, 0);
      // Above the 18,850 records sent at once, so that a missing record can be blamed on the
      // clean-up and not on the buffer's bound.
      p.Set(CSrvParam::kMaxBufferedRecs, 20000);
      p.SetModuleMask(kModuleGeneral, kLevelError);
    });
  }
  // Records numbered from next_, each line about 170 bytes.
  void Send(int count) {
    for (int i = 0; i < count; ++i) {
      auto r = std::make_unique<CLogRec>(0x0A000001, uint64_t{0x10} << 32 | 1, 0, 0xFF);
      char mark[16];
      // The mark is nine characters, R, seven digits and a point, as in "R0000042.". Kept searches
      // for exactly this shape, so the two must change together.
      std::snprintf(mark, sizeof mark, "R%07d.", next_++);
      r->AddField(CLogField::Make(39, std::string(mark) + std::string(120, 'x')));
      server().AddRecord(std::move(r));
    }
  }
  // The numbers of the records in the files, in order.
  std::vector<int> Kept() {
    std::vector<int> marks;
    for (const std::u16string& name : store_.Names()) {
      std::string data = store_.Data(name);
      for (size_t at = data.find("R"); at != std::string::npos; at = data.find("R", at + 1)) {
        // The length is tested first, so that index at + 8 exists. The point and the seven digits
        // rule out an R that belongs to other text.
        if (at + 9 <= data.size() && data[at + 8] == '.' &&
            std::all_of(&data[at + 1], &data[at + 8],
                        [](char c) { return c >= '0' && c <= '9'; })) {
          marks.push_back(std::atoi(data.substr(at + 1, 7).c_str()));
        }
      }
    }
    // Sorting makes the result independent of the file order. A record written twice stays in the
    // list twice, so comparing neighbours finds it.
    std::sort(marks.begin(), marks.end());
    return marks;
  }
  size_t Count(std::string_view text) {
    size_t n = 0;
    for (const std::u16string& name : store_.Names()) {
      std::string data = store_.Data(name);
      for (size_t at = data.find(text); at != std::string::npos; at = data.find(text, at + 1)) ++n;
    }
    return n;
  }
  int next_ = 0;
};

TEST_F(RetentionTest, RecordsJustSentSurviveAFolderTooSmallForThem) {
  // 18,850 lines of about 170 bytes: 3 MiB in a 4 MiB folder that keeps 2 MiB free.
  Send(18850);
  ASSERT_TRUE(server().Flush());
  // About 3 MiB are used and 1 MiB is free where 2 are wanted. The clock has not moved, so
  // everything is in the one current file, and that file must stay although the rule is broken.
  server().CheckDisk();
  std::vector<int> kept = Kept();
  ASSERT_EQ(kept.size(), 18850u);
  EXPECT_EQ(kept.back(), 18849);
  // Told once, not at every pass.
  server().CheckDisk();
  ASSERT_TRUE(server().Flush());
  server().CheckDisk();
  ASSERT_TRUE(server().Flush());
  // The message is itself a log record and reaches the file with a later flush, which is why
  // checks and flushes alternate before it is counted.
  EXPECT_EQ(Count("Log folder too small"), 1u);
}

TEST_F(RetentionTest, TheOldestFilesGoAndTheNewestRecordsStayInOneUnbrokenRun) {
  // Files larger than the folder can keep beside its free space.
  Change([](CSrvParam& p) { p.Set(CSrvParam::kMaxLogFileSize, 3 * kMiB); });
  // 40,000 records of about 170 bytes are some 6.5 MiB, more than the whole volume, so files have
  // to go on the way. After each pass the record sent last must still be there.
  for (int pass = 0; pass < 40; ++pass) {
    Send(1000);
    ASSERT_TRUE(server().Flush());
    server().CheckDisk();
    clock_.Advance(1);
    std::vector<int> kept = Kept();
    ASSERT_FALSE(kept.empty()) << pass;
    ASSERT_EQ(kept.back(), next_ - 1) << pass;
  }
  std::vector<int> kept = Kept();
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back(), next_ - 1);
  EXPECT_LT(kept.size(), size_t(next_));  // the old ones went for space
  // A gap would mean that a file from the middle was deleted before an older one, or that a record
  // was lost between two files.
  for (size_t i = 1; i < kept.size(); ++i) ASSERT_EQ(kept[i], kept[i - 1] + 1) << i;
}

TEST_F(RetentionTest, AFileBeingWrittenPastItsLifetimeEndsBeforeItGoes) {
  // Returns to the fixed 1 TiB of free space, so that only the lifetime can remove files here.
  store_.SetCapacity(0);
  Change([](CSrvParam& p) { p.Set(CSrvParam::kLogLifeTime, 3600); });
  Send(10);
  ASSERT_TRUE(server().Flush());
  std::u16string first = server().CurrentFile();
  clock_.Advance(7200);
  server().CheckDisk();
  // The first check past the lifetime just ends the file being written. It is deleted by the check
  // after the next flush, once another file is in use.
  EXPECT_EQ(store_.Names(), std::vector<std::u16string>{first});
  EXPECT_TRUE(server().CurrentFile().empty());  // the next flush begins another
  Send(10);
  ASSERT_TRUE(server().Flush());
  server().CheckDisk();
  ASSERT_EQ(store_.Names().size(), 1u);
  EXPECT_NE(store_.Names()[0], first);
  // Records 0 to 9 went with the first file, so the numbers now start at 10.
  EXPECT_EQ(Kept().front(), 10);
}

// --- buffer -------------------------------------------------------------------------

// A record that notes the thread that deletes it.
class TrackedRec : public CLogRec {
 public:
  // The pointed-to id must outlive the record, because the destructor writes to it.
  explicit TrackedRec(std::thread::id* deletedOn) : CLogRec(5, 0, 0, 0xFF), deletedOn_(deletedOn) {}
  ~TrackedRec() override { *deletedOn_ = std::this_thread::get_id(); }

 private:
  std::thread::id* deletedOn_;
};

TEST_F(LogFilesTest, AWrittenRecordIsDeletedByAThreadThatAddsRecordsNotByTheWriter) {
  // Empties the store of written records first, so that the one deleted further down is the
  // tracked one.
  server().ClearSpentForTesting();
  std::thread::id deletedOn;
  server().AddRecord(std::make_unique<TrackedRec>(&deletedOn));
  std::thread writer([] { EXPECT_TRUE(server().Flush()); });
  writer.join();
  // A default id stands for no thread: the record has been written but still exists, so the flush
  // kept it instead of deleting it.
  EXPECT_EQ(deletedOn, std::thread::id());
  EXPECT_EQ(Kinds(store_.Data(store_.Names()[0])), "L");
  server().AddRecord(Sized(100));
  // Adding a record disposed of the written one on the calling thread, which takes that work off
  // the writer.
  EXPECT_EQ(deletedOn, std::this_thread::get_id());
}

// LogText renews a written record in place; whatever that record held before,
// the result must be the record a fresh LogText makes, byte for byte.
TEST_F(LogFilesTest, ARenewedRecordEqualsAFreshOneWhateverItHeldBefore) {
  Change([](CSrvParam& p) { p.SetModuleMask(3, 0xFF); });
  const std::u16string text = u"Tamrix Client:PC-ENGINEERING";
  struct Case {
    const char* name;
    std::function<std::unique_ptr<CLogRec>()> make;
  } cases[] = {
      {"a longer text",
       [] {
         auto r = std::make_unique<CLogRec>(server().Origin(), 5, 0x20);
         r->AddField(CLogField::Make(kFieldIdDiagnostic, std::u16string(200, u'y')));
         return r;
       }},
      {"a shorter text",
       [] {
         auto r = std::make_unique<CLogRec>(server().Origin(), 3, kLevelText);
         r->AddField(CLogField::Make(kFieldIdDiagnostic, u"short"));
         return r;
       }},
      {"a remote record with an adopted text and more fields",
       [] {
         auto r = std::make_unique<CLogRec>(0x0A000001, uint64_t{7} << 32 | 9, 6, 0x01, 'M');
         r->SetVersion(2);
         auto* adopted = static_cast<char16_t*>(std::malloc(200));
         // 200 bytes hold 100 units: 99 letters and the terminating zero.
         std::fill_n(adopted, 99, u'z');
         adopted[99] = 0;
         r->AddField(CLogField::Adopt(12, adopted, 0x40));
         r->AddField(CLogField::Make(13, uint32_t{77}));
         r->AddField(CLogField::Make(14, "more"));
         return r;
       }},
      {"no field", [] { return std::make_unique<CLogRec>(1, 2, 0, 0xFF); }},
      {"an 8-bit text",
       [] {
         auto r = std::make_unique<CLogRec>(1, 2, 0, 0xFF);
         r->AddField(CLogField::Make(kFieldIdDiagnostic, std::string(300, 'q')));
         return r;
       }},
      {"a number",
       [] {
         auto r = std::make_unique<CLogRec>(1, 2, 0, 0xFF);
         r->AddField(CLogField::Make(kFieldIdDiagnostic, 1.5));
         return r;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves the record of this case as the only one LogText can renew; otherwise the address
    // check below could meet another.
    server().ClearSpentForTesting();
    std::unique_ptr<CLogRec> before = c.make();
    // Kept for comparing addresses; after the move the record belongs to the server and is not to
    // be read through this pointer.
    const CLogRec* spentRecord = before.get();
    server().AddRecord(std::move(before));
    ASSERT_TRUE(server().Flush());
    server().LogText(3, text);
    std::unique_ptr<CLogRec> renewed = server().Buffer().RemoveHead();
    ASSERT_NE(renewed, nullptr);
    EXPECT_EQ(renewed.get(), spentRecord) << "the written record was not reused";
    CLogRec fresh(server().Origin(), 3, kLevelText);
    fresh.AddField(CLogField::Make(kFieldIdDiagnostic, text));
    // Takes the time from the renewed record, so that the comparison is about everything else the
    // old record could have left behind.
    fresh.SetTime(renewed->GetTime());
    EXPECT_EQ(Store(*renewed), Store(fresh));
    std::string renewedLine, freshLine;
    renewed->AppendText(renewedLine);
    fresh.AppendText(freshLine);
    EXPECT_EQ(renewedLine, freshLine);
  }
}

// Producers renew the records the writer has just written while it writes
// more: every line must arrive once, with its own text.
TEST_F(LogFilesTest, ProducersThatRenewWrittenRecordsLoseAndMixNoLine) {
  Change([](CSrvParam& p) {
    p.SetModuleMask(3, 0xFF);
    // The producers add 6000 records together, well under this bound, so none may be dropped for
    // lack of room.
    p.Set(CSrvParam::kMaxBufferedRecs, 100000);
  });
  server().ClearSpentForTesting();
  constexpr int kPerProducer = 3000;
  std::atomic<int> running{2};
  auto produce = [&](char16_t who) {
    for (int i = 0; i < kPerProducer; ++i) {
      // Lengths vary, so some texts fit a renewed buffer and some do not.
      std::u16string text = std::u16string(1, who) + u"-" + platform::AnsiToWide(std::to_string(i));
      // Adds 0 to 39 points, so the same buffer is asked to hold longer and shorter texts in turn.
      // The reader strips them again.
      server().LogText(3, text + std::u16string(static_cast<size_t>(i % 40), u'.'));
    }
    // Comes after the producer's last text. Once the writer sees 0, everything has been added.
    running.fetch_sub(1);
  };
  std::thread writer([&] {
    while (running.load() > 0) EXPECT_TRUE(server().Flush());
    // Catches what was added between the last flush of the loop and the end of the producers.
    EXPECT_TRUE(server().Flush());
  });
  std::thread a(produce, u'a'), b(produce, u'b');
  a.join();
  b.join();
  writer.join();
  std::set<std::string> seen;
  for (const std::u16string& name : store_.Names()) {
    for (const std::string& line : Lines(store_.Data(name))) {
      if (line.size() < 4 || line[3] != 'L') continue;
      // The text is the last column, so it starts after the last tab; "a-5....." is then cut back
      // to "a-5".
      std::string text = line.substr(line.rfind('\t') + 1);
      text.erase(text.find_last_not_of('.') + 1);
      // insert reports false for a text already seen, which would mean a record was written twice.
      // The loops below look for lost ones.
      EXPECT_TRUE(seen.insert(text).second) << "twice: " << text;
    }
  }
  for (char who : {'a', 'b'}) {
    for (int i = 0; i < kPerProducer; ++i) {
      EXPECT_EQ(seen.count(std::string(1, who) + "-" + std::to_string(i)), 1u) << who << i;
    }
  }
}

TEST(SpentRecords, KeepsUpToItsBoundAndLeavesTheRestWithTheGiver) {
  SpentRecords spent;
  // Records are kept for the producers that take them: this thread is one.
  EXPECT_EQ(spent.TakeOne(), nullptr);
  std::vector<SpentRecords::Ptr> records;
  // Three more than can be kept, to see what becomes of the surplus.
  for (size_t i = 0; i < SpentRecords::kMaxKept + 3; ++i) {
    records.push_back(std::make_unique<CLogRec>());
  }
  spent.Give(records);
  EXPECT_EQ(spent.Count(), SpentRecords::kMaxKept);
  // Give moves out the records it keeps and leaves null in their places; the three it had no room
  // for still belong to the caller.
  EXPECT_EQ(
      std::count_if(records.begin(), records.end(), [](const auto& r) { return r != nullptr; }), 3);
  spent.DeleteOne();
  EXPECT_EQ(spent.Count(), SpentRecords::kMaxKept - 1);
  spent.Clear();
  EXPECT_EQ(spent.Count(), 0u);
  spent.DeleteOne();  // nothing kept: nothing happens
}

TEST_F(LogFilesTest, ABufferOfThreeKeepsTheNewestAndWakesTheWriterPastHalf) {
  Change([](CSrvParam& p) { p.Set(CSrvParam::kMaxBufferedRecs, 3); });
  // The counter belongs to the shared server and keeps running from test to test, so the
  // difference is what counts.
  uint64_t wakes = server().WakeRequests();
  for (uint32_t i = 0; i < 5; ++i) server().AddRecord(Sized(100, i));
  std::vector<uint32_t> marks;
  server().Buffer().ForEach([&](const CLogRec& r) { marks.push_back(r.GetThread()); });
  EXPECT_EQ(marks, (std::vector<uint32_t>{2, 3, 4}));
  // Half of 3 is 1.5. The first record leaves the count at 1 and wakes nobody; the second reaches
  // 2, and from then on the count stays above half, which makes four requests.
  EXPECT_EQ(server().WakeRequests() - wakes, 4u);  // from the second record on
}

}  // namespace
