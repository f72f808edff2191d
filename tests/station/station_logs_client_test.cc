// The log commands' station side against a scripted panel: answers matched
// to their request, pushes kept while an answer is awaited, time-outs, and the
// log client's batches.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "core/memfile.h"
#include "core/object_stream.h"
#include "core/service_host.h"
#include "station/log_client.h"

namespace {

// A panel that answers through a script. Every object crosses an archive in
// both directions, as on the wire.
class ScriptedLink : public PanelLink {
 public:
  // Called with each request; returns the objects the panel sends back.
  std::function<std::vector<std::unique_ptr<CObject>>(CObject&)> panel;
  // Archive copies of the requests in sending order, owned by the link, so tests can cast and
  // inspect them after the client has let its own objects go.
  std::vector<std::unique_ptr<CObject>> sent;
  // A test sets this to end the link: Send then fails and Closed reports it, while objects already
  // queued can still be received.
  bool closed = false;

  // The panel runs inside Send, so its replies are queued before the client starts to receive and
  // no second thread is needed. It sees the archive copy, not the caller's object.
  bool Send(uint32_t serviceId, const CObject& object) override {
    if (closed) return false;
    EXPECT_EQ(serviceId, kLogServiceId);
    auto copy = Copy(object);
    if (copy == nullptr) return false;
    if (panel) {
      for (auto& reply : panel(*copy)) incoming_.push_back(Copy(*reply));
    }
    // Moved last because the panel above still works on the copy through a reference. The panel
    // therefore sees a list that does not yet hold the current request.
    sent.push_back(std::move(copy));
    return true;
  }
  // The waiting time is ignored: an empty queue returns null at once, which stands for a time-out
  // without the test having to wait.
  std::unique_ptr<CObject> Receive(int, uint32_t* serviceId) override {
    if (incoming_.empty()) return nullptr;
    auto o = std::move(incoming_.front());
    incoming_.pop_front();
    if (serviceId != nullptr) *serviceId = kLogServiceId;
    return o;
  }
  bool Closed() const override { return closed; }
  void Push(std::unique_ptr<CObject> o) { incoming_.push_back(Copy(*o)); }

 private:
  // A round trip through the archive, so anything a class leaves out of its serialization is
  // missing from the copy. The seek is needed because storing leaves the position at the end,
  // where loading would find nothing.
  static std::unique_ptr<CObject> Copy(const CObject& object) {
    CMemFile stream;
    if (!ObjectToFile(stream, &object, nullptr)) return nullptr;
    stream.Seek(0, CFile::kBegin);
    return FileToObject(stream, nullptr);
  }
  std::deque<std::unique_ptr<CObject>> incoming_;
};

// Builds a reply of the request's own class and takes over its state through Assign. The request
// must derive from CLogCmd, since the casts are unchecked.
std::unique_ptr<CObject> Answer(CObject& request) {
  std::unique_ptr<CObject> copy = request.GetRuntimeClass()->CreateObject();
  static_cast<CLogCmd&>(*copy).Assign(static_cast<CLogCmd&>(request));
  return copy;
}

// A pushed batch of one record with its text in field 39. The source id packs the process id, 7,
// into the upper 32 bits and the sink id, 1, into the lower.
std::unique_ptr<CLogNewOnlineData> PushOf(const char16_t* text) {
  CLogRec record(0x0A000005, uint64_t{7} << 32 | 1, 0, 0xFF);
  record.AddField(CLogField::Make(39, text));
  return std::make_unique<CLogNewOnlineData>(&record, 1);
}

// A braced list would have to copy its elements, which unique_ptr forbids, so the single reply is
// moved in.
std::vector<std::unique_ptr<CObject>> One(std::unique_ptr<CObject> o) {
  std::vector<std::unique_ptr<CObject>> v;
  v.push_back(std::move(o));
  return v;
}

// The replies differ in the value they carry: the stale one has the request's value minus one, so
// the client must compare values and not just classes. Taking the stale answer would give an empty
// list instead of one file.
TEST(LogClient, TakesOnlyTheAnswerToItsOwnRequestAndKeepsPushesMeanwhile) {
  ScriptedLink link;
  link.panel = [&](CObject& request) {
    auto* ask = dynamic_cast<CLogGetFileInfo*>(&request);
    EXPECT_NE(ask, nullptr);
    std::vector<std::unique_ptr<CObject>> replies;
    // A stale answer to an earlier request, a push, then the answer.
    replies.push_back(std::make_unique<CLogGetFileInfo>(ask->Value() - 1));
    replies.push_back(PushOf(u"meanwhile"));
    auto answer = std::make_unique<CLogGetFileInfo>(ask->Value());
    auto packet = std::make_unique<CD_CBackupFile>();
    // The panel sends a full path, while the entry is expected to hold just the part after the
    // last backslash.
    packet->sourcePath = u"\\LOG\\LOG240305140709.TXT";
    packet->size = 42;
    // This is 2024-03-05 14:07:09 UTC, the same moment as the digits in the file name.
    packet->modificationTime = 1709647629;
    // release() gives up the unique_ptr's ownership, so the packet is not freed at the end of this
    // scope while the answer still refers to it.
    answer->Files().AddTail(packet.release());
    replies.push_back(std::move(answer));
    return replies;
  };
  LogClient client(link, 1000, 77);
  std::vector<LogFileEntry> files;
  ASSERT_EQ(client.ListFiles(files), LogStatus::kDone);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, u"LOG240305140709.TXT");
  EXPECT_EQ(files[0].size, 42u);
  EXPECT_EQ(files[0].modified, 1709647629u);
  // The push arrived before the answer, so ListFiles had to set it aside rather than drop it. The
  // second call returning null shows that it was kept once and that the stale answer did not turn
  // into a record.
  auto kept = client.NextRecord(0);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->FindField(39)->GetText(), u"meanwhile");
  EXPECT_EQ(client.NextRecord(0), nullptr);
}

TEST(LogClient, AFileComesWholeOrNotAtAll) {
  struct Case {
    const char* what;
    bool success;
    // The size the packet announces, set apart from the bytes really written, so a case can make
    // the two disagree: 9 announced against 5 sent must fail.
    uint32_t size;
    const char* content;
    LogStatus expected;
  };
  const Case cases[] = {
      {"whole", true, 5, "ab\r\n\0", LogStatus::kDone},
      {"refused by the panel", false, 0, "", LogStatus::kFailed},
      {"shorter than its size", true, 9, "ab\r\n\0", LogStatus::kFailed},
  };
  for (const Case& c : cases) {
    ScriptedLink link;
    link.panel = [&](CObject& request) {
      auto answer = Answer(request);
      auto& get = static_cast<CLogGetFile&>(*answer);
      EXPECT_EQ(get.FileName(), u"LOG1.TXT");
      // The command carries success only through its archive: rebuild it.
      CMemFile stream;
      // The order of these writes is the order in which Serialize reads them back. Name and value
      // are taken from the copied request, so the answer still matches it and success and packet
      // are what vary.
      Archive ar(stream, Archive::kStore);
      ar.WriteWord(1);
      ar.WriteString(get.FileName());
      ar.WriteBool(c.success);
      ar.WriteDWord(get.Value());
      CD_CBackupFile packet;
      packet.size = c.size;
      // A success writes 5 bytes, counting the NUL at the end that a length taken from the C
      // string would miss. A refusal writes 5 * 0 = 0 bytes, as its literal is too short to read
      // five from.
      packet.content.Write(c.content, 5 * c.success);
      packet.Serialize(ar);
      ar.WriteWord(1);
      ar.Close();
      stream.Seek(0, CFile::kBegin);
      Archive in(stream, Archive::kLoad);
      // Loading replaces the state taken over from the request with the one just written,
      // including the success flag.
      get.Serialize(in);
      return One(std::move(answer));
    };
    LogClient client(link, 1000, 77);
    std::string bytes;
    EXPECT_EQ(client.GetFile(u"LOG1.TXT", bytes), c.expected) << c.what;
    if (c.expected == LogStatus::kDone) {
      // The explicit length keeps the trailing NUL in the expected string; without it the
      // comparison would be against 4 bytes.
      EXPECT_EQ(bytes, std::string("ab\r\n\0", 5)) << c.what;
    } else {
      // A failed fetch must leave no partial content with the caller, even where 5 bytes had
      // arrived.
      EXPECT_TRUE(bytes.empty()) << c.what;
    }
  }
}

// With no panel script, Send succeeds but nothing is queued, which gives kNoAnswer. Once closed is
// set, Send itself fails, and the same client must then report kBroken.
TEST(LogClient, SilenceIsNoAnswerAndAnEndedLinkIsBroken) {
  ScriptedLink link;
  LogClient client(link, 50, 77);
  CSrvParam params;
  EXPECT_EQ(client.GetParams(params), LogStatus::kNoAnswer);
  link.closed = true;
  EXPECT_EQ(client.GetParams(params), LogStatus::kBroken);
  EXPECT_EQ(client.StartOnline(), LogStatus::kBroken);
}

// The link has no script, so a client that waited for a reply would end with kNoAnswer; kDone
// shows that it does not wait.
TEST(LogClient, AParameterChangeCarriesTheParametersAndIsNotAnswered) {
  ScriptedLink link;
  LogClient client(link, 1000, 77);
  CSrvParam params;
  std::string error;
  ASSERT_TRUE(SetParam(params, "LOGImageCnt=100", error));
  EXPECT_EQ(client.SetParams(params), LogStatus::kDone);
  ASSERT_EQ(link.sent.size(), 1u);
  auto* change = dynamic_cast<CLogSrvParam*>(link.sent[0].get());
  ASSERT_NE(change, nullptr);
  // Query and change travel as the same class, so this flag is what tells the panel to take the
  // parameters over.
  EXPECT_FALSE(change->IsQuery());
  EXPECT_EQ(change->Params().Get(CSrvParam::kImageCount), 100u);
}

// The scripted panel answers the client list request alone. Connect, record batches and the end
// command get no reply, so a sender that waited for one there would fail.
class LogSenderTest : public testing::Test {
 protected:
  LogSenderTest() {
    link_.panel = [](CObject& request) {
      std::vector<std::unique_ptr<CObject>> replies;
      if (dynamic_cast<CLogGetCliList*>(&request) != nullptr) replies.push_back(Answer(request));
      return replies;
    };
    options_.host = 0x0A000009;
    options_.processId = 0x1234;
    options_.sinkId = 1;
    options_.module = 5;
    options_.level = 0x80;
    // Small enough that seven lines split into batches of 3, 3 and 1.
    options_.batchRecords = 3;
  }
  // The records of every batch sent, batch by batch.
  std::vector<std::vector<CLogRec*>> Batches() {
    // The pointers refer to records owned by link_.sent, so they hold as long as those objects
    // stay there. The const_cast is for callers that use the non-const FindField.
    std::vector<std::vector<CLogRec*>> batches;
    for (auto& o : link_.sent) {
      auto* daten = dynamic_cast<CLogDaten*>(o.get());
      if (daten == nullptr) continue;
      // Added before the records are visited, so a batch without records would still be counted.
      batches.emplace_back();
      auto lock = daten->Records().Lock();
      daten->Records().ForEach(
          [&](const CLogRec& r) { batches.back().push_back(const_cast<CLogRec*>(&r)); });
    }
    return batches;
  }

  ScriptedLink link_;
  LogSenderOptions options_;
};

TEST_F(LogSenderTest, ConnectsSendsFullBatchesThenTheRestAndEnds) {
  LogSender sender(link_, u"plant", options_);
  ASSERT_TRUE(sender.Connect());
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(sender.Add(u"line " + std::u16string(1, u'0' + i)));
  EXPECT_EQ(sender.Pending(), 1u);
  // End flushes the last record, then sends the end command, then asks for the client list. The
  // answer to that request is what lets it return kDone.
  EXPECT_EQ(sender.End(1000), LogStatus::kDone);
  EXPECT_EQ(sender.Sent(), 7u);

  auto* connect = dynamic_cast<CLogCliConnect*>(link_.sent.front().get());
  ASSERT_NE(connect, nullptr);
  EXPECT_EQ(connect->ClientName(), u"plant");
  EXPECT_EQ(connect->ProcessId(), 0x1234u);
  EXPECT_EQ(connect->SinkId(), 1u);
  // The end command is second to last because the client list request follows it.
  auto* end = dynamic_cast<CLogCliEnd*>(link_.sent[link_.sent.size() - 2].get());
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->ProcessId(), 0x1234u);
  EXPECT_NE(dynamic_cast<CLogGetCliList*>(link_.sent.back().get()), nullptr);

  auto batches = Batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), 3u);
  EXPECT_EQ(batches[1].size(), 3u);
  EXPECT_EQ(batches[2].size(), 1u);
  // Counts across batches, so the text check also proves that no line was lost, doubled or
  // reordered at a batch border.
  int n = 0;
  for (auto& batch : batches) {
    for (CLogRec* r : batch) {
      EXPECT_EQ(r->GetHost(), 0x0A000009u);
      EXPECT_EQ(r->GetSourceId(), uint64_t{0x1234} << 32 | 1);
      EXPECT_EQ(r->GetModule(), 5);
      EXPECT_EQ(r->GetLevel(), 0x80);
      EXPECT_EQ(r->FindField(39)->GetText(), u"line " + std::u16string(1, u'0' + n));
      // Only the first record names the source.
      CLogField* name = r->FindField(1);
      EXPECT_EQ(name != nullptr, n == 0);
      if (name != nullptr) {
        EXPECT_TRUE(name->IsHeader());
        EXPECT_EQ(name->GetText(), u"plant");
      }
      ++n;
    }
  }
}

TEST_F(LogSenderTest, ALongLineGoesInPiecesAndEmptyLinesCount) {
  // Large enough to keep all pieces in one batch, so the lengths below can be read from it alone.
  options_.batchRecords = 100;
  LogSender sender(link_, u"plant", options_);
  ASSERT_TRUE(sender.Connect());
  // Two full pieces and a rest of 10 units; the empty line adds a fourth record of length 0.
  std::u16string longLine(2 * LogSender::kMaxTextUnits + 10, u'x');
  ASSERT_TRUE(sender.Add(longLine));
  ASSERT_TRUE(sender.Add(u""));
  EXPECT_EQ(sender.End(1000), LogStatus::kDone);
  auto batches = Batches();
  ASSERT_EQ(batches.size(), 1u);
  std::vector<size_t> lengths;
  for (CLogRec* r : batches[0]) lengths.push_back(r->FindField(39)->GetText().size());
  EXPECT_EQ(lengths,
            (std::vector<size_t>{LogSender::kMaxTextUnits, LogSender::kMaxTextUnits, 10, 0}));
}

TEST_F(LogSenderTest, AnEndWithoutAnswerIsReported) {
  // Requests are still accepted and stored, but no reply comes, so the closing client list request
  // goes unanswered.
  link_.panel = nullptr;
  LogSender sender(link_, u"plant", options_);
  ASSERT_TRUE(sender.Connect());
  ASSERT_TRUE(sender.Add(u"one"));
  EXPECT_EQ(sender.End(50), LogStatus::kNoAnswer);
  link_.closed = true;
  // Add may merely store the line, since one record does not fill a batch of three. Flush forces
  // the send, so at least one of the two must fail on the closed link.
  EXPECT_FALSE(sender.Add(u"a") && sender.Flush());
}

}  // namespace
