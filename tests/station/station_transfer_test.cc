// Push and pull against the real service program over TCP/IP.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "orvelaTamrixLog/log_classes.h"
#include "platform/text.h"
#include "station/project_transfer.h"
#include "station/transfer_exchange.h"
#include "sysdata/sysdata_records.h"
#include "tests/station/station_transfer_fixture.h"

// Runs pushes and pulls against a live service process and checks both sides: the report the
// transfer returns, and the files found on disk in the panel's device root and in the local tree.
// The TransferTest cases share a panel, a local folder, one open link and one set of options, so a
// setting changed in a test also holds for that test's later pushes. The TransferAccess cases
// start a panel of their own with a password in its profile. The last cases need no panel: they
// check how device paths are normalised and how a local folder is turned into packets. The
// registration function has external linkage, unlike the helpers, which sit in unnamed namespaces.
void RegisterClassesForTests() {
  RegisterSysdataClasses();
  RegisterLogClasses();
}

namespace {

// Lists failed files too, because it doesn't look at f.ok. Sorting makes the comparison
// independent of sending order, and it goes by byte value, so "\PRJ" comes before "\Prj" and
// expected lists must be written that way.
std::vector<std::string> SentPaths(const PushReport& report) {
  std::vector<std::string> paths;
  for (const FileResult& f : report.sent) paths.push_back(platform::WideToUtf8(f.devicePath));
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::vector<std::string> Sorted(const std::vector<std::u16string>& wide) {
  std::vector<std::string> out;
  for (const auto& w : wide) out.push_back(platform::WideToUtf8(w));
  std::sort(out.begin(), out.end());
  return out;
}

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    link_ = panel_.Connect();
    ASSERT_NE(link_, nullptr);
    options_.station = u"XFERTEST";
    options_.timeoutMs = 10000;
    pullOptions_.station = u"XFERTEST";
    pullOptions_.timeoutMs = 10000;
  }

  // A file of the local project tree, with an old modification time so that
  // the panel's copy (or a folder in its way) never matches it by chance.
  void Local(const std::string& relative, const std::string& bytes) {
    WriteHostFile(local_ / relative, bytes);
    SetModifiedSeconds(local_ / relative, 1600000000);
  }
  PushReport Push(const std::string& deviceDir = "\\Prj") {
    return PushProject(*link_, local_.path(), platform::Utf8ToWide(deviceDir), options_);
  }

  PanelProcess panel_;
  TempDir local_;
  std::unique_ptr<PanelLink> link_;
  PushOptions options_;
  PullOptions pullOptions_;
};

TEST_F(TransferTest, PushSendsTheTreeAndASecondPushSendsNothing) {
  Local("PLANT.ZPP", std::string(70000, 'z'));
  Local("readme.txt", "hello");
  Local("RGM_FB/fb1.dat", "fb1");
  Local("RGM_FB/sub/fb2.dat", "fb2");
  Local("pics/a.bmp", std::string(3000, 'p'));
  options_.batchBytes = 4096;  // several messages, one of them shared by small files

  PushReport first = Push();
  ASSERT_EQ(first.status, TransferStatus::kDone) << first.error;
  EXPECT_EQ(first.described, 5u);
  // Files below RGM_FB are reported under an upper-case "\PRJ\RGM_FB", while the others keep the
  // folder as the caller spelled it.
  EXPECT_EQ(SentPaths(first), (std::vector<std::string>{
                                  "\\PRJ\\RGM_FB\\fb1.dat", "\\PRJ\\RGM_FB\\sub\\fb2.dat",
                                  "\\Prj\\PLANT.ZPP", "\\Prj\\pics\\a.bmp", "\\Prj\\readme.txt"}));
  EXPECT_GT(first.messages, 1u);
  EXPECT_EQ(ReadHostFileText(panel_ / "Prj/PLANT.ZPP"), std::string(70000, 'z'));
  // Sent as "\PRJ\RGM_FB\sub\fb2.dat" but read back below "Prj": both spellings must end in one
  // host folder.
  EXPECT_EQ(ReadHostFileText(panel_ / "Prj/RGM_FB/sub/fb2.dat"), "fb2");
  EXPECT_EQ(ModifiedSeconds(panel_ / "Prj/pics/a.bmp"), 1600000000);

  PushReport second = Push();
  ASSERT_EQ(second.status, TransferStatus::kDone) << second.error;
  EXPECT_EQ(second.described, 5u);
  EXPECT_TRUE(second.sent.empty());
  // The comparison with the panel is not counted here; messages stays 0 when no file has to
  // travel.
  EXPECT_EQ(second.messages, 0u);

  // One changed file travels alone; the rest stays.
  Local("pics/a.bmp", std::string(3001, 'q'));
  // Local gives the rewritten file the same old time again, so what differs from the panel's copy
  // is the size, 3000 against 3001 bytes, and the content.
  PushReport third = Push();
  EXPECT_EQ(SentPaths(third), std::vector<std::string>{"\\Prj\\pics\\a.bmp"});
  EXPECT_EQ(ReadHostFileText(panel_ / "Prj/pics/a.bmp"), std::string(3001, 'q'));
}

TEST_F(TransferTest, ALargeFileGoesStraightFromTheDiskByteExact) {
  // 5 << 20 is 5,242,880 bytes.
  std::string big(5 << 20, '\0');
  uint32_t x = 12345;
  // A fixed pseudo-random sequence: unsigned arithmetic wraps at 32 bits and the top byte is kept.
  // The first step gives x = 3554416254, so the first byte is 0xD3. Unlike a constant fill, this
  // shows a block that was swapped, repeated or shifted.
  for (char& c : big) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  Local("BIG.ZPP", big);
  const std::string after = "sent after the large file on the same connection";
  Local("after.txt", after);
  // The totals come first; the bar moves during the large file too.
  struct Recorder : TransferProgress {
    void Begin(uint64_t f, uint64_t b) override { totalFiles = f, totalBytes = b; }
    // Both arguments are increments, not running totals. A call with f == 0 reports bytes of a
    // file that isn't finished yet, and partial counts those calls.
    void Advance(uint64_t f, uint64_t b) override {
      files += f, bytes += b;
      partial += f == 0 ? 1 : 0;
    }
    void End() override { ended = true; }
    uint64_t totalFiles = 0, totalBytes = 0, files = 0, bytes = 0, partial = 0;
    bool ended = false;
  } progress;
  options_.progress = &progress;
  PushReport push = Push();
  ASSERT_EQ(push.status, TransferStatus::kDone) << push.error;
  // The large file and the small one travel in separate messages, so the second shows that the
  // stream is still in step after the first.
  EXPECT_EQ(push.messages, 2u);
  // Counts file contents only, without message overhead: 5,242,880 + 48 = 5,242,928.
  EXPECT_EQ(push.bytes, big.size() + after.size());
  EXPECT_EQ(progress.totalFiles, 2u);
  EXPECT_EQ(progress.totalBytes, push.bytes);
  EXPECT_EQ(progress.files, 2u);
  EXPECT_EQ(progress.bytes, push.bytes);
  EXPECT_GT(progress.partial, 1u);
  EXPECT_TRUE(progress.ended);
  // The recorder is local to this test body while options_ belongs to the fixture, so the pointer
  // is dropped before the next push.
  options_.progress = nullptr;
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
  EXPECT_TRUE(ReadHostFileText(panel_ / "Prj/BIG.ZPP") == big);
  EXPECT_EQ(ModifiedSeconds(panel_ / "Prj/BIG.ZPP"), 1600000000);
  EXPECT_EQ(ReadHostFileText(panel_ / "Prj/after.txt"), after);
  EXPECT_TRUE(Push().sent.empty());
}

TEST_F(TransferTest, ManyFilesAreSpreadOverMoreLinks) {
  for (int i = 0; i < 100; ++i) Local("f" + std::to_string(i) + ".dat", std::to_string(i));
  std::filesystem::create_directories(panel_ / "Prj/f7.dat");  // one that cannot be stored
  std::vector<std::u16string> opened;
  options_.links = 3;
  options_.batchFiles = 10;
  options_.openLink = [&](std::u16string_view station) -> std::unique_ptr<PanelLink> {
    opened.emplace_back(station);
    return panel_.Connect(station);
  };
  PushReport push = Push();
  EXPECT_EQ(opened, (std::vector<std::u16string>{u"XFERTEST-2", u"XFERTEST-3"}));
  EXPECT_EQ(push.status, TransferStatus::kFailed);
  EXPECT_EQ(push.messages, 10u);
  ASSERT_EQ(push.sent.size(), 100u);
  for (const FileResult& f : push.sent) {
    EXPECT_EQ(f.ok, f.devicePath != u"\\Prj\\f7.dat") << platform::WideToUtf8(f.devicePath);
    if (!f.ok) {
      EXPECT_EQ(f.error, "a folder of that name on the panel is in the way");
    }
  }
  for (int i : {0, 42, 99}) {
    std::string name = "f" + std::to_string(i) + ".dat";
    EXPECT_EQ(ReadHostFileText(panel_ / ("Prj/" + name)), std::to_string(i)) << name;
  }
  std::filesystem::remove(panel_ / "Prj/f7.dat");
  opened.clear();
  PushReport again = Push();
  EXPECT_EQ(SentPaths(again), std::vector<std::string>{"\\Prj\\f7.dat"});
  EXPECT_TRUE(opened.empty());  // one file is not worth more links
}

TEST_F(TransferTest, StaleProjectFilesAreShownByADryRunAndRemovedByThePush) {
  WriteHostFile(panel_ / "Prj/OLD.ZPP", "old");
  WriteHostFile(panel_ / "Prj/OLD.BLD", "old build");
  WriteHostFile(panel_ / "Prj/GONE.ZPP", "no companion");
  WriteHostFile(panel_ / "Prj/other.txt", "not a project file");
  WriteHostFile(panel_ / "Prj/RGM_FB/stale.dat", "stale");
  WriteHostFile(panel_ / "Prj/RGM_FB/sub/stale2.dat", "stale");
  Local("NEW.ZPP", "new");
  Local("RGM_FB/keep.dat", "keep");
  Local("RGM_FB/sub/keep2.dat", "keep");

  options_.dryRun = true;
  PushReport dry = Push();
  ASSERT_EQ(dry.status, TransferStatus::kDone) << dry.error;
  EXPECT_EQ(SentPaths(dry),
            (std::vector<std::string>{"\\PRJ\\RGM_FB\\keep.dat", "\\PRJ\\RGM_FB\\sub\\keep2.dat",
                                      "\\Prj\\NEW.ZPP"}));
  EXPECT_EQ(
      Sorted(dry.removed),
      (std::vector<std::string>{"\\PRJ\\GONE.ZPP", "\\PRJ\\OLD.BLD", "\\PRJ\\OLD.ZPP",
                                "\\PRJ\\RGM_FB\\stale.dat", "\\PRJ\\RGM_FB\\sub\\stale2.dat"}));
  EXPECT_EQ(dry.messages, 0u);
  // Nothing changed on the panel.
  EXPECT_TRUE(std::filesystem::exists(panel_ / "Prj/OLD.BLD"));
  EXPECT_TRUE(std::filesystem::exists(panel_ / "Prj/RGM_FB/sub/stale2.dat"));
  EXPECT_FALSE(std::filesystem::exists(panel_ / "Prj/NEW.ZPP"));

  options_.dryRun = false;
  PushReport push = Push();
  ASSERT_EQ(push.status, TransferStatus::kDone) << push.error;
  EXPECT_EQ(Sorted(push.removed), Sorted(dry.removed));
  EXPECT_TRUE(push.removedKnown);
  for (const char* gone :
       {"OLD.ZPP", "OLD.BLD", "GONE.ZPP", "RGM_FB/stale.dat", "RGM_FB/sub/stale2.dat"}) {
    EXPECT_FALSE(std::filesystem::exists(panel_ / ("Prj/" + std::string(gone)))) << gone;
  }
  EXPECT_EQ(ReadHostFileText(panel_ / "Prj/other.txt"), "not a project file");
  EXPECT_EQ(ReadHostFileText(panel_ / "Prj/RGM_FB/sub/keep2.dat"), "keep");
  // The kept files below RGM_FB stay on the next push: their spelling matches.
  EXPECT_TRUE(Push().sent.empty());
}

TEST_F(TransferTest, ATreeWithoutTopFilesStillCleansTheProjectFolder) {
  // Without an anchor the panel would take RGM_FB itself for the project folder.
  WriteHostFile(panel_ / "Prj/OLD.ZPP", "old");
  Local("RGM_FB/only.dat", "x");
  PushReport push = Push();
  ASSERT_EQ(push.status, TransferStatus::kDone) << push.error;
  // The anchor is a packet for the folder itself and must not be counted as a described file.
  EXPECT_EQ(push.described, 1u);
  EXPECT_EQ(SentPaths(push), std::vector<std::string>{"\\PRJ\\RGM_FB\\only.dat"});
  EXPECT_FALSE(std::filesystem::exists(panel_ / "Prj/OLD.ZPP"));
  EXPECT_TRUE(Push().sent.empty());
}

TEST_F(TransferTest, AFileThePanelCannotStoreFailsEvenInsideASharedMessage) {
  // A folder stands where the first file goes; the message's last file is
  // stored, so only the final comparison can tell.
  std::filesystem::create_directories(panel_ / "Prj/a.dat");
  Local("TOP.ZPP", "top");
  Local("a.dat", "first");
  Local("b.dat", "second");
  PushReport push = Push();
  EXPECT_EQ(push.status, TransferStatus::kFailed);
  // The three small files share one message, so its outcome alone can't tell which of them was
  // stored.
  EXPECT_EQ(push.messages, 1u);
  for (const FileResult& f : push.sent) {
    EXPECT_EQ(f.ok, f.devicePath != u"\\Prj\\a.dat") << platform::WideToUtf8(f.devicePath);
  }
  EXPECT_EQ(ReadHostFileText(panel_ / "Prj/b.dat"), "second");
}

TEST_F(TransferTest, AFileLargerThanThePanelsMessagesFailsAndTheOthersGo) {
  // 64 << 10 is 65,536 bytes, below the 102,400 bytes of big.bin. Only that file is given up;
  // TOP.ZPP is still sent, though the push as a whole counts as failed.
  options_.maxMessageBytes = 64 << 10;
  Local("TOP.ZPP", "top");
  Local("big.bin", std::string(100 << 10, 'b'));
  PushReport push = Push();
  EXPECT_EQ(push.status, TransferStatus::kFailed);
  ASSERT_EQ(push.sent.size(), 2u);
  for (const FileResult& f : push.sent) {
    bool big = f.devicePath == u"\\Prj\\big.bin";
    EXPECT_EQ(f.ok, !big);
    if (big) {
      EXPECT_EQ(f.error, "larger than the panel's message size");
    }
  }
  EXPECT_EQ(ReadHostFileText(panel_ / "Prj/TOP.ZPP"), "top");
  EXPECT_FALSE(std::filesystem::exists(panel_ / "Prj/big.bin"));
}

TEST_F(TransferTest, AnExecuteActionRunsTheFileWithItsArguments) {
  // The file is shell text despite its name. It writes its first two arguments to ran.txt beside
  // itself, so "/s quiet" must arrive split at the space, as "/s" and "quiet".
  Local("setup.bat", "echo \"$1 $2\" > \"$(dirname \"$0\")/ran.txt\"\n");
  options_.action = kActionExecute;
  options_.arguments = u"/s quiet";
  PushReport push = Push();
  ASSERT_EQ(push.status, TransferStatus::kDone) << push.error;
  ASSERT_EQ(push.sent.size(), 1u);
  std::string ran;
  // The push may return before the script has finished, so the result is polled for up to 100 x 20
  // ms, about 2 s. An empty read, from a missing file or one just created, means another try.
  for (int i = 0; i < 100 && ran.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ran = ReadHostFileText(panel_ / "Prj/ran.txt");
  }
  EXPECT_EQ(ran, "/s quiet\n");
}

TEST_F(TransferTest, PullWritesTheFilesByteExactWithTimesAndAttributes) {
  std::string binary;
  for (int i = 0; i < 300000; ++i) binary += static_cast<char>(i * 7 % 256);
  WriteHostFile(panel_ / "Data/data.bin", binary);
  WriteHostFile(panel_ / "Data/locked.txt", "read only");
  WriteHostFile(panel_ / "Data/sub/deeper/fetched.txt", "a subfolder");
  WriteHostFile(panel_ / "Data/A.BLD", "built on the panel: never listed");
  std::filesystem::create_directories(panel_ / "Data/empty");
  SetModifiedSeconds(panel_ / "Data/data.bin", 1500000000);
  SetModifiedSeconds(panel_ / "Data/locked.txt", 1500000100);
  unsigned char hidden = 0x02;
  bool xattrs =
      setxattr((panel_ / "Data/data.bin").c_str(), "user.orvela.attrib", &hidden, 1, 0) == 0;
  chmod((panel_ / "Data/locked.txt").c_str(), 0444);

  PullReport pull = PullFiles(*link_, u"/Data/", local_ / "copy", pullOptions_);
  ASSERT_EQ(pull.status, TransferStatus::kDone) << pull.error;
  ASSERT_EQ(pull.files.size(), 3u);
  EXPECT_FALSE(pull.subfoldersLeft);
  EXPECT_EQ(pull.bytes, binary.size() + 9 + 11);
  EXPECT_EQ(ReadHostFileText(local_ / "copy/sub/deeper/fetched.txt"), "a subfolder");
  EXPECT_TRUE(std::filesystem::is_directory(local_ / "copy/empty"));
  EXPECT_FALSE(std::filesystem::exists(local_ / "copy/A.BLD"));
  EXPECT_EQ(ReadHostFileText(local_ / "copy/data.bin"), binary);
  EXPECT_EQ(ModifiedSeconds(local_ / "copy/data.bin"), 1500000000);
  EXPECT_EQ(ModifiedSeconds(local_ / "copy/locked.txt"), 1500000100);
  struct stat st {};
  ASSERT_EQ(stat((local_ / "copy/locked.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  if (xattrs) {
    unsigned char got = 0;
    EXPECT_EQ(getxattr((local_ / "copy/data.bin").c_str(), "user.orvela.attrib", &got, 1), 1);
    EXPECT_EQ(got, 0x02);
  }

  // A pulled tree pushed back is the panel's own: nothing goes.
  options_.dryRun = true;
  PushReport back = PushProject(*link_, local_ / "copy", u"\\Data", options_);
  EXPECT_TRUE(back.sent.empty());
}

TEST_F(TransferTest, PullOfOneFileOfTheRootAndOfNothing) {
  WriteHostFile(panel_ / "Prj/A.ZPP", "project");
  WriteHostFile(panel_ / "top.txt", "at the root");
  PullReport one = PullFiles(*link_, u"\\prj\\a.zpp", local_.path(), pullOptions_);
  ASSERT_EQ(one.files.size(), 1u);
  EXPECT_EQ(one.status, TransferStatus::kDone) << one.error;
  EXPECT_EQ(ReadHostFileText(local_ / "A.ZPP"), "project");  // the panel's spelling

  PullReport root = PullFiles(*link_, u"\\", local_ / "all", pullOptions_);
  EXPECT_EQ(root.status, TransferStatus::kDone) << root.error;
  EXPECT_EQ(ReadHostFileText(local_ / "all/top.txt"), "at the root");
  EXPECT_EQ(ReadHostFileText(local_ / "all/Prj/A.ZPP"), "project");

  PullReport none = PullFiles(*link_, u"\\NoSuchFolder", local_.path(), pullOptions_);
  EXPECT_EQ(none.status, TransferStatus::kFailed);
  EXPECT_EQ(none.error, "the panel has no file or folder \\NoSuchFolder");
}

// A file the panel lists but cannot read (its host name holds a character no
// device path may) fails by name; the others still come.
TEST_F(TransferTest, AFileThePanelCannotReadFailsWithItsReason) {
  WriteHostFile(panel_ / "Prj/good.txt", "good");
  WriteHostFile(panel_ / "Prj/bad:name.txt", "unreachable");
  PullReport pull = PullFiles(*link_, u"\\Prj", local_.path(), pullOptions_);
  EXPECT_EQ(pull.status, TransferStatus::kFailed);
  ASSERT_EQ(pull.files.size(), 2u);
  for (const PulledFile& f : pull.files) {
    if (f.devicePath == u"\\Prj\\good.txt") {
      EXPECT_TRUE(f.ok) << f.error;
    } else {
      EXPECT_EQ(f.devicePath, u"\\Prj\\bad:name.txt");
      EXPECT_FALSE(f.ok);
      EXPECT_NE(f.error.find("could not read"), std::string::npos) << f.error;
    }
  }
  EXPECT_EQ(ReadHostFileText(local_ / "good.txt"), "good");
  EXPECT_FALSE(std::filesystem::exists(local_ / "bad:name.txt"));
}

// What --exclude leaves out is neither sent nor taken by the panel's clean-up.
TEST_F(TransferTest, ExcludedFilesAreNeitherSentNorRemoved) {
  WriteHostFile(panel_ / "Prj/KEEP.ZPP", "the panel's own");
  WriteHostFile(panel_ / "Prj/RGM_FB/mine.dat", "the panel's own");
  Local("KEEP.ZPP", "local, newer");
  Local("RGM_FB/mine.dat", "local, newer");
  Local("NEW.ZPP", "new");
  options_.filter.Exclude("KEEP.ZPP");
  options_.filter.Exclude("RGM_FB/");
  PushReport push = Push();
  ASSERT_EQ(push.status, TransferStatus::kDone) << push.error;
  EXPECT_EQ(SentPaths(push), std::vector<std::string>{"\\Prj\\NEW.ZPP"});
  EXPECT_TRUE(push.removed.empty());
  EXPECT_EQ(ReadHostFileText(panel_ / "Prj/KEEP.ZPP"), "the panel's own");
  EXPECT_EQ(ReadHostFileText(panel_ / "Prj/RGM_FB/mine.dat"), "the panel's own");
}

TEST(TransferAccess, APanelWithAPasswordGivesNoAnswerToAStationWithoutIt) {
  PanelProcess panel("[TRANSPASS]\r\nKEY=secret\r\n");
  auto link = panel.Connect();
  ASSERT_NE(link, nullptr);
  TempDir local;
  WriteHostFile(local / "A.ZPP", "a");
  PushOptions options;
  options.station = u"XFERTEST";
  options.timeoutMs = 500;
  PushReport push = PushProject(*link, local.path(), u"\\Prj", options);
  EXPECT_EQ(push.status, TransferStatus::kNoAnswer);
  EXPECT_EQ(push.error, "no answer: the panel may require the transport password");
  EXPECT_FALSE(std::filesystem::exists(panel / "Prj/A.ZPP"));
  PullOptions pullOptions;
  pullOptions.station = u"XFERTEST";
  pullOptions.timeoutMs = 500;
  PullReport pull = PullFiles(*link, u"\\", local / "copy", pullOptions);
  EXPECT_EQ(pull.status, TransferStatus::kNoAnswer);
  EXPECT_FALSE(pull.subfoldersLeft) << "a panel that wants a password is no panel of old";
}

TEST(TransferAccess, ExtraLinksWithoutThePasswordAreLeftOut) {
  PanelProcess panel("[TRANSPASS]\r\nKEY=secret\r\n");
  auto link = panel.Connect();
  ASSERT_NE(link, nullptr);
  // Passes the password check on this link by hand before the push. The check counts for one
  // connection only, so links opened later start without it.
  CD_CSysSystem_Data check;
  check.Kind = kGetSystemInfo;
  check.Station = u"XFERTEST";
  check.Number2 = 1;  // verify
  check.Text6 = u"secret";
  ASSERT_TRUE(link->Send(0, check));
  auto answer = link->Receive(5000, nullptr);
  // A cast from null gives null, so a timeout and an answer of another class both stop at the next
  // assertion. reply points into answer, which must stay alive while it is used.
  auto* reply = dynamic_cast<CD_CSysSystem_Data*>(answer.get());
  ASSERT_NE(reply, nullptr);
  ASSERT_EQ(reply->Text6, u"TRUE");

  TempDir local;
  for (int i = 0; i < 40; ++i) WriteHostFile(local / ("f" + std::to_string(i)), "x");
  int opened = 0;
  PushOptions options;
  options.station = u"XFERTEST";
  options.links = 3;
  options.openLink = [&](std::u16string_view station) {
    ++opened;
    return panel.Connect(station);  // a link that never passed the check
  };
  PushReport push = PushProject(*link, local.path(), u"\\Prj", options);
  // Losing the extra links is no failure: the first link carries the 40 files alone.
  EXPECT_EQ(push.status, TransferStatus::kDone) << push.error;
  EXPECT_EQ(push.sent.size(), 40u);
  EXPECT_EQ(opened, 1);  // the first refusal ends the search for more
  EXPECT_EQ(ReadHostFileText(panel / "Prj/f39"), "x");
}

}  // namespace

namespace {

// Either slash is accepted, runs of separators shrink to one, and a missing leading one is added.
// The root is the exception to the trailing rule: "/" and an empty path both give a single
// backslash.
TEST(DevicePath, IsWrittenWithOneLeadingBackslashAndNoTrailingOne) {
  struct Case {
    std::u16string in;
    std::u16string out;
  } cases[] = {
      {u"\\Prj", u"\\Prj"}, {u"/Prj/", u"\\Prj"},
      {u"Prj", u"\\Prj"},   {u"\\\\Prj\\\\sub\\", u"\\Prj\\sub"},
      {u"/", u"\\"},        {u"", u"\\"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalDevicePath(c.in), c.out) << platform::WideToUtf8(c.in);
  }
}

class LocalTreeTest : public ::testing::Test {
 protected:
  // Keeps the packets in their own order, unlike SentPaths, because the order is part of what
  // these tests check.
  std::vector<std::string> Targets(const LocalTree& tree) {
    std::vector<std::string> out;
    for (const auto& p : tree.packets) out.push_back(platform::WideToUtf8(p->targetPath));
    return out;
  }
  TempDir local_;
};

TEST_F(LocalTreeTest, TopFilesComeFirstAndRgmFbTakesThePanelsSpelling) {
  WriteHostFile(local_ / "b/z.txt", "");
  WriteHostFile(local_ / "rgm_fb/Sub/x.dat", "");
  WriteHostFile(local_ / "Z.ZPP", "zz");
  WriteHostFile(local_ / "Z.BLD", "built on the panel");
  WriteHostFile(local_ / "a/rgm_fb/y", "");  // only the top folder's RGM_FB is special
  std::filesystem::create_symlink(local_ / "Z.ZPP", local_ / "link.ZPP");
  LocalTree tree = DescribeLocalTree(local_.path(), u"/Prj", kActionRegister, u"");
  EXPECT_FALSE(tree.anchor);
  // Top-level files lead, then the subfolders a and b, with the top RGM_FB last. Only its folder
  // part is respelled: "rgm_fb/Sub" becomes "RGM_FB\Sub", and the nested a\rgm_fb stays as it is.
  EXPECT_EQ(Targets(tree),
            (std::vector<std::string>{"\\Prj\\Z.ZPP", "\\Prj\\a\\rgm_fb\\y", "\\Prj\\b\\z.txt",
                                      "\\PRJ\\RGM_FB\\Sub\\x.dat"}));
  EXPECT_EQ(tree.skipped.size(), 2u);  // the ".BLD" file and the link
  EXPECT_EQ(tree.packets[0]->size, 2u);
  EXPECT_EQ(tree.packets[0]->action, kActionRegister);
  // Describing the tree records the size, here 2 for "zz", but loads no content into the packet.
  EXPECT_EQ(tree.packets[0]->content.GetLength(), 0u);
}

// A pull killed mid-write leaves a temporary file in the local copy; the
// panel would refuse its name, so a push leaves it out.
TEST_F(LocalTreeTest, TemporaryFilesOfInterruptedPullsAreNotSent) {
  WriteHostFile(local_ / "A.ZPP", "a");
  WriteHostFile(local_ / "sub/.B.DAT.orvela-temp.Qx81zz", "half");
  // A leading dot and a random-looking ending are not enough to be skipped; the ".orvela-temp."
  // part makes the difference.
  WriteHostFile(local_ / "sub/.B.DAT.Qx81zz", "an ordinary hidden file");
  LocalTree tree = DescribeLocalTree(local_.path(), u"\\Prj", kActionNone, u"");
  EXPECT_EQ(Targets(tree), (std::vector<std::string>{"\\Prj\\A.ZPP", "\\Prj\\sub\\.B.DAT.Qx81zz"}));
  ASSERT_EQ(tree.skipped.size(), 1u);
  EXPECT_NE(tree.skipped[0].find(".B.DAT.orvela-temp.Qx81zz"), std::string::npos);
}

TEST_F(LocalTreeTest, AnAnchorNamesTheProjectFolderWhenTheTopHoldsNoFile) {
  WriteHostFile(local_ / "RGM_FB/x.dat", "");
  LocalTree tree = DescribeLocalTree(local_.path(), u"\\", kActionNone, u"");
  EXPECT_TRUE(tree.anchor);
  // The anchor comes first and its target is the device folder itself. With the root as that
  // folder, the next path must still have a single leading backslash.
  EXPECT_EQ(Targets(tree), (std::vector<std::string>{"\\", "\\RGM_FB\\x.dat"}));
  // A local folder that doesn't exist is reported through the error text of the returned tree.
  EXPECT_FALSE(DescribeLocalTree(local_ / "missing", u"\\", kActionNone, u"").error.empty());
}

// Before anything is sent, every device name is checked against the panel's
// path rules; the reason names the character or the rule.
TEST(DeviceNames, AreCheckedAgainstWhatThePanelCanStore) {
  struct Case {
    std::u16string path;
    const char* reason;  // a part of the reason; empty when the panel takes it
  } cases[] = {
      {u"\\Prj\\A.ZPP", ""},
      {u"Prj/sub/x.txt", ""},
      {u"\\Prj\\a:b.txt", "cannot store a name with \":\" in it (\"a:b.txt\")"},
      {u"\\Prj\\what?.txt", "with \"?\" in it"},
      {u"\\Prj\\x*y", "with \"*\" in it"},
      {u"\\Prj\\x|y", "with \"|\" in it"},
      {u"\\Prj\\tab\there", "control character"},
      {u"C:\\x", "drive letter"},
      {u"\\\\server\\share", "network path"},
      {u"\\Prj\\..\\..\\x", "lead out of the folder"},
      {u"\\Prj\\.A.ZPP.orvela-temp.k3Jd9Q", "reserved for the panel's unfinished writes"},
      {u"\\" + std::u16string(259, u'a'), "longer than the panel's 259 characters"},
      {u"\\" + std::u16string(258, u'a'), ""},
  };
  for (const Case& c : cases) {
    std::string problem = DevicePathProblem(c.path);
    if (*c.reason == 0) {
      EXPECT_EQ(problem, "") << platform::WideToUtf8(c.path);
    } else {
      EXPECT_NE(problem.find(c.reason), std::string::npos)
          << platform::WideToUtf8(c.path) << ": " << problem;
    }
  }
}

TEST_F(LocalTreeTest, NamesThePanelRefusesAreListedNotDescribed) {
  WriteHostFile(local_ / "A.ZPP", "a");
  WriteHostFile(local_ / "a:b.txt", "colon");
  WriteHostFile(local_ / "sub/what?.txt", "question mark");
  LocalTree tree = DescribeLocalTree(local_.path(), u"\\Prj", kActionNone, u"");
  EXPECT_EQ(Targets(tree), std::vector<std::string>{"\\Prj\\A.ZPP"});
  ASSERT_EQ(tree.refused.size(), 2u);
  EXPECT_EQ(tree.refused[0].first, local_ / "a:b.txt");
  EXPECT_NE(tree.refused[0].second.find("\":\""), std::string::npos);
  EXPECT_EQ(tree.refused[1].first, local_ / "sub/what?.txt");
}

}  // namespace
