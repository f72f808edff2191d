// The logging entry points on the process-wide instance.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "core/collections.h"
#include "orvelaTamrixLog/LogSrv.h"
#include "orvelaTamrixLog/log_rec.h"
#include "platform/process_info.h"

namespace {

// Works on the one instance and puts its parameters and buffer back afterwards.
class LogServerTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(LogServer::Instance(), nullptr);
    saved_.Assign(server().Params());
    server().Buffer().RemoveAll();
  }
  void TearDown() override {
    server().Params().Assign(saved_);
    server().Buffer().RemoveAll();
  }

  // Dereferences without a check of its own. The fatal assertion in SetUp keeps a test body from
  // running when there is no instance.
  static LogServer& server() { return *LogServer::Instance(); }
  static size_t Buffered() { return server().Buffer().GetCount(); }
  // The buffered records, oldest first, taken out of the buffer.
  static std::vector<std::unique_ptr<CLogRec>> TakeBuffered() {
    // Each RemoveHead hands the record's ownership over and a null result ends the loop, so the
    // buffer is empty afterwards and a later Buffered() counts only newer records.
    std::vector<std::unique_ptr<CLogRec>> out;
    while (auto r = server().Buffer().RemoveHead()) out.push_back(std::move(r));
    return out;
  }
  // The thread id is overwritten with the mark, which lets a test tell afterwards which of several
  // otherwise equal records are still in the buffer.
  static void AddMarked(uint32_t mark) {
    auto r = std::make_unique<CLogRec>(0, 0, 0, 0xFF);
    r->SetThread(mark);
    server().AddRecord(std::move(r));
  }

  CSrvParam saved_;
};

TEST_F(LogServerTest, OnlyOneInstance) {
  LogServer* first = LogServer::Instance();
  // A second construction throws instead of replacing the first object, and the failed attempt
  // must leave the registered pointer as it was.
  EXPECT_THROW(LogServer second, std::logic_error);
  EXPECT_EQ(LogServer::Instance(), first);
}

TEST_F(LogServerTest, IdentityOfTheProgram) {
  EXPECT_EQ(server().ProgramTitle(), u"log_test");
  EXPECT_EQ(server().ProcessId(), platform::CurrentProcessId());
  EXPECT_EQ(server().OwnAddress(), 0u);
  EXPECT_EQ(server().Host(), nullptr);
  CStringArray names;
  // An entry put in beforehand shows that ModuleNames replaces the contents of the array: "old" is
  // not among the expected names.
  names.Add(u"old");
  server().ModuleNames(names);
  const std::vector<std::u16string> want = {u"General", u"Net",    u"Proxy", u"Db",
                                            u"Tamrix",  u"Driver", u"Log",   u""};
  EXPECT_EQ(names.items(), want);
}

TEST_F(LogServerTest, MasksDecideWhatIsLogged) {
  // A mask of 0 shares no bit with any level, so even 0xFF is turned away and LogText leaves
  // nothing in the buffer.
  server().Params().SetModuleMask(4, 0);
  EXPECT_FALSE(IsLogged(4, 0xFF));
  LogText(4, u"not built");
  EXPECT_EQ(Buffered(), 0u);

  // A level passes when it has a bit in common with the mask: 0xFF & 0x02 is 0x02, but 0x01 & 0x02
  // is 0. Module 36 uses the mask of module 4, as 36 - 32 = 4.
  server().Params().SetModuleMask(4, 0x02);
  EXPECT_TRUE(IsLogged(4, 0xFF));
  EXPECT_FALSE(IsLogged(4, 0x01));
  EXPECT_TRUE(IsLogged(36, 0x02));  // modules wrap at 32
}

TEST_F(LogServerTest, LogTextRecord) {
  // LogText records carry level 0xFF, so a single mask bit is enough to let them through.
  server().Params().SetModuleMask(4, 0x01);
  LogText(4, u"Tamrix Client:PC1 in List Insert");
  auto recs = TakeBuffered();
  ASSERT_EQ(recs.size(), 1u);
  const CLogRec& r = *recs[0];
  EXPECT_EQ(r.GetModule(), 4);
  EXPECT_EQ(r.GetLevel(), 0xFF);
  EXPECT_EQ(r.GetKind(), kRecordLog);
  EXPECT_EQ(r.GetHost(), server().OwnAddress());
  EXPECT_EQ(r.GetProcessId(), server().ProcessId());
  EXPECT_EQ(r.GetSinkId(), 0u);
  EXPECT_EQ(r.GetThread(), platform::CurrentThreadId());
  ASSERT_EQ(r.Fields().GetCount(), 1u);
  EXPECT_EQ(r.Fields().GetAt(0)->GetId(), 39);
  EXPECT_EQ(r.Fields().GetAt(0)->GetType(), kFieldWideText);
  EXPECT_EQ(r.Fields().GetAt(0)->GetText(), u"Tamrix Client:PC1 in List Insert");
}

TEST_F(LogServerTest, LogErrorRecordIsAlwaysModuleZero) {
  // Only module 0 is open for errors here and module 4 is shut.
  server().Params().SetModuleMask(0, 0x01);
  server().Params().SetModuleMask(4, 0);
  LogError(u"cannot open", "cd_tools/file.cc", 123);
  auto recs = TakeBuffered();
  ASSERT_EQ(recs.size(), 1u);
  const CLogRec& r = *recs[0];
  EXPECT_EQ(r.GetModule(), 0);
  EXPECT_EQ(r.GetLevel(), 0x01);
  const CLogFieldArray& f = r.Fields();
  // Three arguments become four fields: the message, the file name, the constant text CE and the
  // line number. The count is asserted first because the lines below index up to 3.
  ASSERT_EQ(f.GetCount(), 4u);
  EXPECT_EQ(f.GetAt(0)->GetId(), 39);
  EXPECT_EQ(f.GetAt(0)->GetType(), kFieldWideText);
  EXPECT_EQ(f.GetAt(0)->GetText(), u"cannot open");
  EXPECT_EQ(f.GetAt(1)->GetId(), 3);
  EXPECT_EQ(f.GetAt(1)->GetType(), kFieldText);
  EXPECT_EQ(f.GetAt(1)->GetText(), u"cd_tools/file.cc");
  EXPECT_EQ(f.GetAt(2)->GetId(), 7);
  EXPECT_EQ(f.GetAt(2)->GetType(), kFieldText);
  EXPECT_EQ(f.GetAt(2)->GetText(), u"CE");
  EXPECT_EQ(f.GetAt(3)->GetId(), 4);
  EXPECT_EQ(f.GetAt(3)->GetType(), kFieldInt32);
  // The decimal flag makes the line number print as 123 and not as 0x0000007B.
  EXPECT_EQ(f.GetAt(3)->GetFlags(), kFieldDecimal);
  EXPECT_EQ(f.GetAt(3)->GetValue(), 123u);

  server().Params().SetModuleMask(0, 0xFE);  // no error bit
  LogError(u"not built", "x.cc", 1);
  EXPECT_EQ(Buffered(), 0u);
}

TEST_F(LogServerTest, BufferKeepsTheNewestWithinTheLimit) {
  // With room for three, adding 4 pushes out 1 and adding 5 pushes out 2, so 3, 4 and 5 remain in
  // their order of arrival.
  server().Params().Set(CSrvParam::kMaxBufferedRecs, 3);
  for (uint32_t i = 1; i <= 5; ++i) AddMarked(i);
  auto recs = TakeBuffered();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0]->GetThread(), 3u);
  EXPECT_EQ(recs[1]->GetThread(), 4u);
  EXPECT_EQ(recs[2]->GetThread(), 5u);
}

TEST_F(LogServerTest, WriterIsWokenPastHalfTheLimit) {
  server().Params().Set(CSrvParam::kMaxBufferedRecs, 10);
  // The counter belongs to the process-wide instance and may already have been raised by other
  // tests, so only its change is compared.
  uint64_t before = server().WakeRequests();
  for (uint32_t i = 0; i < 5; ++i) AddMarked(i);
  EXPECT_EQ(server().WakeRequests(), before);
  // Half of 10 is 5. Five records do not yet ask for the writer; the sixth does.
  AddMarked(5);
  EXPECT_GT(server().WakeRequests(), before);
}

TEST_F(LogServerTest, ConcurrentProducersStayWithinTheLimit) {
  server().Params().Set(CSrvParam::kMaxBufferedRecs, 100);
  server().Params().SetModuleMask(1, 0xFF);
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([] {
      for (int i = 0; i < 500; ++i) LogText(1, u"burst");
    });
  }
  // All 4 * 500 = 2000 records have been offered once the threads are joined, so the count is
  // final and must equal the limit exactly.
  for (auto& p : producers) p.join();
  EXPECT_EQ(Buffered(), 100u);
}

TEST_F(LogServerTest, NullRecordIsIgnored) {
  server().AddRecord(nullptr);
  EXPECT_EQ(Buffered(), 0u);
}

TEST(SrvParam, DefaultsAndKeys) {
  CSrvParam p;
  EXPECT_EQ(p.Get(CSrvParam::kMinFreeDiskSpace), 1024u);
  EXPECT_EQ(p.Get(CSrvParam::kLogLifeTime), 1209600u);
  EXPECT_EQ(p.Get(CSrvParam::kMaxBufferedRecs), 10240u);
  EXPECT_EQ(p.Get(CSrvParam::kMaxLogFileSize), 0x500000u);
  EXPECT_EQ(p.ModuleMask(31), 1);
  EXPECT_EQ(p.LogDirectory(), u"");
  EXPECT_EQ(std::u16string(CSrvParam::ProfileKey(CSrvParam::kImageCount)), u"LOGImageCnt");
  CCliParam c;
  EXPECT_EQ(c.MaxBuffered(), 256u);
  // A client's masks start at 0, which lets nothing through, while the server's start at 1.
  EXPECT_EQ(c.ModuleMask(0), 0);
}

}  // namespace
