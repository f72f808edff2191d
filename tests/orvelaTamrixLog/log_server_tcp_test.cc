// The log server behind a real service host, reached over loopback by station
// clients: registrations, relays, answers, the online log and the end of
// connections. The files go to an in-memory disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "app/service_assembly.h"
#include "cd_tools/profile.h"
#include "core/service_host.h"
#include "orvelaTamrixLog/LogCliLib/LogCmd.h"
#include "orvelaTamrixLog/LogSrv.h"
#include "orvelaTamrixLog/log_field.h"
#include "platform/devicefs.h"
#include "platform/text.h"
#include "station/station_client.h"
#include "sysdata/sysdata_records.h"
#include "tests/orvelaTamrixLog/fake_log_store.h"
#include "tests/orvelaTamrixLog/log_test_util.h"
#include "tests/support/hostile_texts.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "transport/tcp_transport.h"

// Both families are needed: the tests exchange log commands, and the password check sends a system
// data request. The function stands outside the unnamed namespace so that another source file can
// link to it.
void RegisterClassesForTests() {
  RegisterLogCmdClasses();
  RegisterSysdataClasses();
}

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr int kWaitMs = 20000;  // a bound for busy machines, not a timing

// Ownership moves only after the type check. On a mismatch the parameter still owns the object and
// destroys it, and the caller gets null, as it does for a null input.
template <class T>
std::unique_ptr<T> As(std::unique_ptr<CObject> o) {
  if (dynamic_cast<T*>(o.get()) == nullptr) return nullptr;
  return std::unique_ptr<T>(static_cast<T*>(o.release()));
}

// Station names: "C" is the transport's broadcast target, so none is called that.
class LogServerTcpTest : public testing::Test {
 protected:
  // The server is a singleton that outlives each test, so its buffer and header cache are emptied
  // first. The profile and the in-memory store must be in place before the host is made, because
  // making it starts the server, which reads the one and writes to the other.
  void SetUp() override {
    ASSERT_TRUE(platform::SetDeviceRoot(root_.path()));
    // Module 4 logs the start records; the writer waits an hour unless woken.
    std::ofstream(root_ / "ORVELA6.INI", std::ios::binary)
        << "[SYS_REMOTE]\r\nModul4=255\r\nLOGLogUpdateTime=3600000\r\n"
        << extraProfile_;
    server().Buffer().RemoveAll();
    server().ClearHeaderCacheForTesting();
    server().SetFileStoreForTesting(&store_);
    // Port 0 lets the system pick a free port, so parallel runs do not collide; Port() asks the
    // transport for the real number.
    host_ = MakeServiceHost(true, u"DEVICE=TCP/IP;PORT=0;TIMEOUT=2;");
    ASSERT_NE(host_->GetTransport(), nullptr);
  }
  // The host goes first, because its end stops the server, which then writes its last records to
  // store_. Only after that may the store be taken away. The host name is reset for the tests that
  // follow.
  void TearDown() override {
    host_.reset();
    server().SetFileStoreForTesting(nullptr);
    server().SetHostNameForTesting(u"");
    server().Buffer().RemoveAll();
  }

  static LogServer& server() { return *LogServer::Instance(); }
  uint16_t Port() { return static_cast<TcpTransport*>(host_->GetTransport())->ListeningPort(); }

  // The server handles the name on its own side, so Identify returning is not enough. Without the
  // wait for HasClient, a relay addressed to this station could be sent before the transport knows
  // it.
  std::unique_ptr<StationClient> Station(std::u16string_view name) {
    auto s = std::make_unique<StationClient>();
    EXPECT_TRUE(s->Connect(SockAddr(kLoopback, Port())));
    EXPECT_TRUE(s->Identify(name));
    auto* transport = static_cast<TcpTransport*>(host_->GetTransport());
    EXPECT_TRUE(WaitUntil([&] { return transport->HasClient(name); }));
    return s;
  }
  // Sends a log command and waits for the next log command that arrives.
  std::unique_ptr<CObject> Next(StationClient& s) {
    uint32_t id = 99;
    auto o = s.ReceiveObject(kWaitMs, &id);
    EXPECT_EQ(id, kLogServiceId);
    return o;
  }
  // A client list round trip: everything the station sent before is done.
  std::unique_ptr<CLogGetCliList> Clients(StationClient& s, uint32_t value = 1) {
    EXPECT_TRUE(s.SendObject(kLogServiceId, CLogGetCliList(value)));
    // Whatever arrives before the list is dropped. A test that cares about an earlier answer has
    // to read it with Next first, and one that must prove nothing came has to use Next instead of
    // this method.
    for (;;) {
      auto o = Next(s);
      if (o == nullptr) return nullptr;
      if (auto list = As<CLogGetCliList>(std::move(o))) return list;
    }
  }
  // The kinds of the lines of the one file the writer made.
  std::string FileKinds() {
    std::string kinds;
    for (const std::u16string& name : store_.Names()) {
      // A line begins with two hex digits and a tab, so the kind is the character at offset 3: in
      // "01\tL" that is the L.
      std::string data = store_.Data(name);
      for (size_t at = 0; at + 3 < data.size(); at = data.find("\r\n", at) + 2)
        kinds += data[at + 3];
    }
    return kinds;
  }

  TempDir root_;
  // Profile text that SetUp appends, so a derived fixture has to fill it before SetUp runs.
  std::string extraProfile_;
  // Declared before host_, and so destroyed after it: the host never outlives the store it writes
  // to.
  FakeLogStore store_;
  std::unique_ptr<ServiceHost> host_;
};

TEST_F(LogServerTcpTest, RelaysReachTheTargetWithTheSenderNameAndComeBack) {
  auto x = Station(u"X");
  auto y = Station(u"Y");
  // The station names only the target. The sender name that Y reads below is put in by the server
  // from the connection.
  CLogModulNames names(0xA, u"Y", 0xB);
  names.Names().Add(u"Core");
  ASSERT_TRUE(x->SendObject(kLogServiceId, names));
  auto atY = As<CLogModulNames>(Next(*y));
  ASSERT_NE(atY, nullptr);
  EXPECT_EQ(atY->SenderName(), u"X");
  EXPECT_EQ(atY->TargetName(), u"Y");
  EXPECT_EQ(atY->ValueA(), 0xAu);
  EXPECT_EQ(atY->Names().items(), std::vector<std::u16string>{u"Core"});

  CCliParam params;
  params.SetModuleMask(2, 0x0F);
  // Y answers to the sender name it received, which is enough to route the reply back to X. A
  // command built from parameters is not a query.
  CLogCliParam answer(atY->SenderName(), 0xC, params);
  ASSERT_TRUE(y->SendObject(kLogServiceId, answer));
  auto atX = As<CLogCliParam>(Next(*x));
  ASSERT_NE(atX, nullptr);
  EXPECT_EQ(atX->SenderName(), u"Y");
  EXPECT_FALSE(atX->IsQuery());
  EXPECT_EQ(atX->Params().ModuleMask(2), 0x0F);
}

TEST_F(LogServerTcpTest, ASecondConnectReplacesTheRegistrationAndEndsTheSource) {
  auto c = Station(u"CLIENT");
  // The source key holds the process id in the upper 32 bits and the sink id in the lower, here
  // 0x0000001000000001. It must match the 0x10 and 1 of the connect commands, or the second
  // connect would not end this source.
  const uint64_t source = uint64_t{0x10} << 32 | 1;
  CLogRecList records;
  auto titled = std::make_unique<CLogRec>(kLoopback, source, 0, 0xFF);
  // The header field is what puts the record into the header cache once it is written.
  titled->AddField(CLogField::Make(1, "Cli", kFieldHeader));
  records.AddTail(std::move(titled));
  ASSERT_TRUE(c->SendObject(kLogServiceId, CLogCliConnect(u"Cli", 0x10, 1)));
  ASSERT_TRUE(c->SendObject(kLogServiceId, CLogDaten(records)));
  // The round trip makes sure the records are in the buffer before the flush.
  ASSERT_NE(Clients(*c), nullptr);
  server().FlushNow();
  EXPECT_EQ(server().CachedHeaders(kLoopback, source), 1u);

  // Same connection, process and sink under a new name: the list below must show one client, not
  // two.
  ASSERT_TRUE(c->SendObject(kLogServiceId, CLogCliConnect(u"Cli2", 0x10, 1)));
  auto list = Clients(*c, 77);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Value(), 77u);
  ASSERT_EQ(list->Clients().GetCount(), 1u);
  const CCliInfo& info = *list->Clients().GetAt(0);
  EXPECT_EQ(info.ClientName(), u"Cli2");
  EXPECT_EQ(info.ConnectionName(), u"CLIENT");
  EXPECT_EQ(info.ProcessId(), 0x10u);
  EXPECT_EQ(info.SinkId(), 1u);

  // Taken before the flush, so the comparison shows that the flush drops the cached header without
  // adding a line to the file.
  std::string before = FileKinds();
  server().FlushNow();
  EXPECT_EQ(server().CachedHeaders(kLoopback, source), 0u);
  EXPECT_EQ(FileKinds(), before);  // the 'D' record is never written
}

TEST_F(LogServerTcpTest, AViewerGetsTheImageThenEveryWrittenRecord) {
  server().FlushNow();  // the start records fill the header cache
  auto v = Station(u"VIEWER");
  ASSERT_TRUE(v->SendObject(kLogServiceId, CLogOnlinelog(true, 7, 8)));
  std::vector<std::unique_ptr<CLogNewOnlineData>> image;
  // The image comes unasked after the subscription, and each push carries the sink id 8 given
  // there.
  for (int i = 0; i < 3; ++i) image.push_back(As<CLogNewOnlineData>(Next(*v)));
  std::string kinds;
  for (const auto& push : image) {
    ASSERT_NE(push, nullptr);
    ASSERT_NE(push->Record(), nullptr);
    EXPECT_EQ(push->SinkId(), 8u);
    EXPECT_EQ(push->Record()->GetLevel(), 0);
    kinds += static_cast<char>(push->Record()->GetKind());
  }
  // Sorting keeps the test independent of the order inside the image.
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, "AMM");

  auto c = Station(u"CLIENT");
  CLogRecList records;
  for (uint32_t i = 0; i < 3; ++i) {
    // The host address differs from loopback so that these records can be told from the server's
    // own, and the thread number carries their order.
    auto r = std::make_unique<CLogRec>(0x0A000002, 5, 1, 0xFF);
    r->SetThread(i);
    records.AddTail(std::move(r));
  }
  ASSERT_TRUE(c->SendObject(kLogServiceId, CLogDaten(records)));
  ASSERT_NE(Clients(*c), nullptr);
  server().FlushNow();
  // The server's own texts about the connections come too; the client's
  // records arrive in their order.
  std::vector<uint32_t> threads;
  // A record that fails to arrive ends the loop through the null result of Next, not by waiting
  // forever.
  while (threads.size() < 3) {
    auto o = Next(*v);
    auto push = As<CLogNewOnlineData>(std::move(o));
    ASSERT_NE(push, nullptr);
    ASSERT_NE(push->Record(), nullptr);
    if (push->Record()->GetHost() == 0x0A000002u) threads.push_back(push->Record()->GetThread());
  }
  EXPECT_EQ(threads, (std::vector<uint32_t>{0, 1, 2}));

  ASSERT_TRUE(v->SendObject(kLogServiceId, CLogOnlinelog(false, 7, 8)));
  // The list comes back on the same connection, so the end of the subscription has been handled
  // before the count is read. Pushes still under way are dropped here.
  ASSERT_NE(Clients(*v), nullptr);
  EXPECT_EQ(server().SubscriberCount(), 0u);
}

// LogText keeps no object; a viewer still gets the record it stands for, in
// its place among the other records.
TEST_F(LogServerTcpTest, AViewerGetsTheRecordsOfLogTextAsObjects) {
  server().FlushNow();
  auto v = Station(u"VIEWER");
  ASSERT_TRUE(v->SendObject(kLogServiceId, CLogOnlinelog(true, 7, 8)));
  ASSERT_NE(Clients(*v), nullptr);  // subscribed
  const std::u16string texts[] = {u"plain", u"Gr\u00FC\u00DFe\tund\r\n\u4E2D",
                                  std::u16string(u"in\0ner", 6)};
  for (const std::u16string& text : texts) {
    server().LogText(kModuleTamrix, text);
    server().AddRecord(std::make_unique<CLogRec>(0x0A000002, 5, 1, 0xFF));
  }
  server().FlushNow();
  std::vector<std::unique_ptr<CLogRec>> got;
  while (got.size() < 6) {
    auto push = As<CLogNewOnlineData>(Next(*v));
    ASSERT_NE(push, nullptr);
    ASSERT_NE(push->Record(), nullptr);
    const CLogRec& r = *push->Record();
    // The server's own texts about the connections come too.
    const CLogField* f = r.FindField(kFieldIdDiagnostic);
    bool ours = false;
    for (const std::u16string& text : texts) {
      // A field's text reads up to its first zero.
      ours = ours || (f != nullptr && f->GetText() == text.substr(0, text.find(u'\0')));
    }
    if (r.GetHost() == 0x0A000002u || ours) got.push_back(std::make_unique<CLogRec>(r));
  }
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    if (i % 2 == 1) {
      EXPECT_EQ(got[i]->GetHost(), 0x0A000002u);
      continue;
    }
    CLogRec object(server().Origin(), kModuleTamrix, kLevelText);
    object.AddField(CLogField::Make(kFieldIdDiagnostic, texts[i / 2]));
    object.SetTime(got[i]->GetTime());
    EXPECT_EQ(Store(*got[i]), Store(object));
  }
}

// Two producers, several writer passes, and a viewer reading meanwhile; small
// records travel many to a write, a large one now and then on its own. Fewer
// records than a viewer's queue holds, so whatever the timing none may miss.
TEST_F(LogServerTcpTest, AViewerThatReadsGetsEveryRecordOfEachProducerInOrder) {
  server().FlushNow();
  auto v = Station(u"VIEWER");
  ASSERT_TRUE(v->SendObject(kLogServiceId, CLogOnlinelog(true, 7, 8)));
  ASSERT_NE(Clients(*v), nullptr);
  constexpr uint32_t kEach = 3000;
  constexpr uint32_t kLargeEvery = 700;
  const std::string large(6000, 'L');
  ASSERT_LT(2 * kEach, server().Params().Get(CSrvParam::kMaxBufferedRecs));
  auto produce = [&](uint32_t host) {
    for (uint32_t i = 0; i < kEach; ++i) {
      auto r = std::make_unique<CLogRec>(host, 5, 1, 0xFF);
      r->SetThread(i);
      r->AddField(CLogField::Make(49, i % kLargeEvery == 0 ? large : std::to_string(i)));
      server().AddRecord(std::move(r));
      if (i % 1000 == 999) server().FlushNow();
    }
  };
  std::thread a(produce, 0x0A000001), b(produce, 0x0A000002);
  std::map<uint32_t, uint32_t> next;
  size_t received = 0;
  std::string failure;
  while (received < 2 * kEach && failure.empty()) {
    auto push = As<CLogNewOnlineData>(Next(*v));
    if (push == nullptr || push->Record() == nullptr) {
      failure = "no push after " + std::to_string(received);
      break;
    }
    const CLogRec& r = *push->Record();
    if (r.GetHost() != 0x0A000001u && r.GetHost() != 0x0A000002u) continue;
    uint32_t i = r.GetThread();
    if (i != next[r.GetHost()]) failure = "out of order at " + std::to_string(i);
    const CLogField* text = r.FindField(49);
    std::string expected = i % kLargeEvery == 0 ? large : std::to_string(i);
    if (text == nullptr || text->GetText() != platform::AnsiToWide(expected)) {
      failure = "wrong text at " + std::to_string(i);
    }
    ++next[r.GetHost()];
    ++received;
    if (received == 2 * kEach - 1) server().FlushNow();
  }
  a.join();
  b.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(next[0x0A000001u], kEach);
  EXPECT_EQ(next[0x0A000002u], kEach);
}

TEST_F(LogServerTcpTest, TheEndOfAConnectionEndsItsRegistrationsAndSubscriptions) {
  auto c = Station(u"CLIENT");
  auto v = Station(u"V");
  ASSERT_TRUE(c->SendObject(kLogServiceId, CLogCliConnect(u"A", 1, 1)));
  ASSERT_TRUE(c->SendObject(kLogServiceId, CLogCliConnect(u"B", 1, 2)));
  ASSERT_TRUE(v->SendObject(kLogServiceId, CLogOnlinelog(true, 3, 3)));
  // One round trip for each connection, since the order of commands is assured only within a
  // connection.
  ASSERT_NE(Clients(*c), nullptr);
  ASSERT_NE(Clients(*v), nullptr);
  EXPECT_EQ(server().ClientCount(), 2u);
  EXPECT_EQ(server().SubscriberCount(), 1u);
  // Emptied so that the count below sees only what the closing adds. The writer is asleep for an
  // hour and will not take those records away.
  server().Buffer().RemoveAll();

  c->Close();
  // The server notices the close on its own thread, so the test has to wait for the count to fall.
  ASSERT_TRUE(WaitUntil([] { return server().ClientCount() == 0; }));
  size_t ends = 0;
  server().Buffer().ForEach([&](const CLogRec& r) { ends += r.GetKind() == kRecordSourceEnded; });
  // One closed connection held two registrations, and each leaves its own end record.
  EXPECT_EQ(ends, 2u);
  v->Close();
  EXPECT_TRUE(WaitUntil([] { return server().SubscriberCount() == 0; }));
}

TEST_F(LogServerTcpTest, AQueryIsAnsweredAndAChangeIsNot) {
  auto v = Station(u"V");
  ASSERT_TRUE(v->SendObject(kLogServiceId, CLogSrvParam(31u)));
  auto answer = As<CLogSrvParam>(Next(*v));
  ASSERT_NE(answer, nullptr);
  EXPECT_TRUE(answer->IsQuery());
  EXPECT_EQ(answer->Value(), 31u);
  // The update time and the mask of module 4 come from the profile that SetUp wrote; the buffer
  // limit and the directory are not in it and show the defaults.
  EXPECT_EQ(answer->Params().Get(CSrvParam::kUpdateTime), 3600000u);
  EXPECT_EQ(answer->Params().Get(CSrvParam::kMaxBufferedRecs), 10240u);
  EXPECT_EQ(answer->Params().ModuleMask(4), 255);
  EXPECT_EQ(answer->Params().LogDirectory(), u"\\LOG");

  // The change reuses the answered parameters, so only the image count differs. Built from
  // parameters instead of a number, the command is a change and not a query.
  answer->Params().Set(CSrvParam::kImageCount, 9);
  ASSERT_TRUE(v->SendObject(kLogServiceId, CLogSrvParam(answer->Params())));
  ASSERT_TRUE(v->SendObject(kLogServiceId, CLogGetCliList(5)));
  EXPECT_NE(As<CLogGetCliList>(Next(*v)), nullptr);  // nothing came before it
  EXPECT_EQ(server().Params().Get(CSrvParam::kImageCount), 9u);
}

// On a panel with a transport password, the log server's parameters and a
// client's parameters are changed only from a connection that has passed it;
// reading them, and the records, stay open.
class ProtectedLogServerTest : public LogServerTcpTest {
 protected:
  // Set in the constructor because SetUp, which runs later, writes it into the profile before the
  // server starts.
  ProtectedLogServerTest() { extraProfile_ = "[TRANSPASS]\r\nKEY=Secret\r\n"; }

  // Returns true only when a system data reply with the text TRUE arrives; a failed send, no reply
  // or another type counts as not passed. ReceiveObject is called directly because Next expects
  // the log service's id.
  bool Verify(StationClient& s, std::u16string_view password) {
    CD_CSysSystem_Data request;
    request.Kind = kGetSystemInfo;
    request.Number2 = 1;
    request.Text6 = password;
    request.Station = u"V";
    if (!s.SendObject(kSystemDataServiceId, request)) return false;
    auto reply = As<CD_CSysSystem_Data>(s.ReceiveObject(kWaitMs));
    return reply != nullptr && reply->Text6 == u"TRUE";
  }
  // Every command the station sent before has been handled.
  void RoundTrip(StationClient& s) { ASSERT_NE(Clients(s), nullptr); }
};

TEST_F(ProtectedLogServerTest, OnlyAPassedConnectionChangesParameters) {
  auto v = Station(u"V");
  auto y = Station(u"Y");
  CSrvParam changed;
  server().GetServerParams(changed);
  changed.Set(CSrvParam::kImageCount, 9);
  CCliParam clientParams;
  clientParams.SetModuleMask(3, 0x11);

  ASSERT_TRUE(v->SendObject(kLogServiceId, CLogSrvParam(changed)));
  ASSERT_TRUE(v->SendObject(kLogServiceId, CLogCliParam(u"Y", 7, clientParams)));
  RoundTrip(*v);
  EXPECT_NE(server().Params().Get(CSrvParam::kImageCount), 9u);
  // The default of -1 comes back, so the refused change did not write the key to the profile
  // either.
  EXPECT_EQ(ProfileGetInt(u"SYS_REMOTE", u"LOGImageCnt", -1, kProfileFileName), -1);
  // The query forms are answered and relayed as before.
  ASSERT_TRUE(v->SendObject(kLogServiceId, CLogSrvParam(31u)));
  EXPECT_NE(As<CLogSrvParam>(Next(*v)), nullptr);
  ASSERT_TRUE(v->SendObject(kLogServiceId, CLogCliParam(1, u"Y", 2)));
  auto query = As<CLogCliParam>(Next(*y));  // the refused change never reached Y
  ASSERT_NE(query, nullptr);
  EXPECT_TRUE(query->IsQuery());

  // The password differs from the right one only in the case of a letter, so the comparison must
  // be exact. The failed try leaves the connection as it was.
  ASSERT_FALSE(Verify(*v, u"secret"));
  ASSERT_TRUE(v->SendObject(kLogServiceId, CLogSrvParam(changed)));
  RoundTrip(*v);
  EXPECT_NE(server().Params().Get(CSrvParam::kImageCount), 9u);

  ASSERT_TRUE(Verify(*v, u"Secret"));
  ASSERT_TRUE(v->SendObject(kLogServiceId, CLogSrvParam(changed)));
  // The same two commands that were refused above now take effect: the first in the server, the
  // second at Y.
  ASSERT_TRUE(v->SendObject(kLogServiceId, CLogCliParam(u"Y", 7, clientParams)));
  RoundTrip(*v);
  EXPECT_EQ(server().Params().Get(CSrvParam::kImageCount), 9u);
  auto change = As<CLogCliParam>(Next(*y));
  ASSERT_NE(change, nullptr);
  EXPECT_FALSE(change->IsQuery());
  EXPECT_EQ(change->SenderName(), u"V");
  EXPECT_EQ(change->Params().ModuleMask(3), 0x11);
  // Another connection of the same station has not passed.
  auto other = Station(u"W");
  // A value other than the 9 already in force, or a wrongly accepted change would go unnoticed.
  changed.Set(CSrvParam::kImageCount, 4);
  ASSERT_TRUE(other->SendObject(kLogServiceId, CLogSrvParam(changed)));
  RoundTrip(*other);
  EXPECT_EQ(server().Params().Get(CSrvParam::kImageCount), 9u);
}

// The log directory goes into the profile: a hostile one must not start a
// line or a section there (once, one injected a password section).
TEST_F(LogServerTcpTest, AHostileLogDirectoryNeverReachesTheProfile) {
  auto v = Station(u"V");
  // Rewritten while the host runs. The password section stands right behind the directory line, so
  // text that breaks out of that line shows up as a second section or a damaged key.
  std::ofstream(root_ / "ORVELA6.INI", std::ios::binary)
      << "[SYS_REMOTE]\r\nModul4=255\r\nLOGDirectory=\\LOG\r\n[TRANSPASS]\r\nKEY=\r\n";
  for (const HostileText& h : HostileTexts()) {
    bool wide = std::any_of(h.text.begin(), h.text.end(), [](char16_t c) { return c > 0xFF; });
    // A text is expected to be refused if it has no stored form or holds a character above 0xFF,
    // which does not fit one byte.
    bool refused = h.stored.empty() || wide;
    CSrvParam changed;
    server().GetServerParams(changed);
    std::u16string before = changed.LogDirectory();
    changed.SetLogDirectory(u"\\" + h.text);
    ASSERT_TRUE(v->SendObject(kLogServiceId, CLogSrvParam(changed)));
    ASSERT_NE(Clients(*v), nullptr);
    std::ifstream in(root_ / "ORVELA6.INI", std::ios::binary);
    std::string profile((std::istreambuf_iterator<char>(in)), {});
    // First and last match being equal rules out a second section; the next check rules out that
    // there is none.
    EXPECT_EQ(profile.find("[TRANSPASS]"), profile.rfind("[TRANSPASS]")) << h.name;
    EXPECT_NE(profile.find("[TRANSPASS]\r\nKEY=\r\n"), std::string::npos) << h.name;
    // Memory and file are checked apart: the server keeps the accepted text as sent, while the
    // profile line holds its stored form, which may differ.
    EXPECT_EQ(server().LogDirectory(), refused ? before : u"\\" + h.text) << h.name;
    std::string dirLine = "\r\nLOGDirectory=\\" + (refused ? "LOG" : h.stored) + "\r\n";
    EXPECT_NE(profile.find(dirLine), std::string::npos) << h.name;
    EXPECT_TRUE(ProfileGetWholeText(u"TRANSPASS", u"KEY", u"", kProfileFileName).empty()) << h.name;
  }
}

TEST_F(LogServerTcpTest, StartTwiceKeepsTheHostAndOneWriter) {
  // SetUp has already started the server through the host, so this is the second start.
  EXPECT_TRUE(server().Start(host_.get()));
  EXPECT_EQ(server().Host(), host_.get());
  EXPECT_TRUE(server().IsWriterRunning());
  EXPECT_NE(host_->FindService(kLogServiceId), nullptr);
}

TEST_F(LogServerTcpTest, StopWritesItsRecordLast) {
  auto c = Station(u"CLIENT");
  ASSERT_TRUE(c->SendObject(kLogServiceId, CLogCliConnect(u"A", 1, 1)));
  ASSERT_NE(Clients(*c), nullptr);
  // The end of the host stops the server, which writes what is still buffered without a call to
  // FlushNow.
  host_.reset();
  EXPECT_EQ(server().Host(), nullptr);
  EXPECT_FALSE(server().IsWriterRunning());
  EXPECT_EQ(server().ClientCount(), 0u);
  std::string data = store_.Data(store_.Names().back());
  // The search starts at size - 3, one before the final line break at size - 2, so it finds the
  // break in front of the last line.
  size_t last = data.rfind("\r\n", data.size() - 3);
  EXPECT_NE(data.find("Logserver stopped.", last), std::string::npos) << data.substr(last);
}

TEST_F(LogServerTcpTest, CommandsWithoutAConnectionRegisterNothingButStoreRecords) {
  bool del = true;
  CLogCliConnect connect(u"Serial", 1, 2);
  // The null last argument stands for a command that came without a connection. Such a command
  // still succeeds, but with nobody to answer or to watch for its end, nothing is registered.
  EXPECT_TRUE(connect.Execute(host_.get(), &del, nullptr));
  CLogOnlinelog online(true, 1, 2);
  EXPECT_TRUE(online.Execute(host_.get(), &del, nullptr));
  EXPECT_EQ(server().ClientCount(), 0u);
  EXPECT_EQ(server().SubscriberCount(), 0u);
  // Emptied so that the count of 1 below is the stored record alone.
  server().Buffer().RemoveAll();
  CLogRecList records;
  records.AddTail(std::make_unique<CLogRec>(1, 2, 0, 0xFF));
  CLogDaten daten(records);
  EXPECT_TRUE(daten.Execute(host_.get(), &del, nullptr));
  EXPECT_EQ(server().Buffer().GetCount(), 1u);
  CLogGetCliList list(1);
  EXPECT_TRUE(list.Execute(host_.get(), &del, nullptr));
  CLogModulNames names(1, u"X", 2);
  EXPECT_TRUE(names.Execute(host_.get(), &del, nullptr));
  // The flag is still set after all five commands; here they are local objects, so nothing may
  // depend on it being cleared.
  EXPECT_TRUE(del);
}

TEST_F(LogServerTcpTest, EventRecordsNameTheConnectionAndTheCommand) {
  server().Params().SetModuleMask(kModuleLog, kLevelEvent);
  auto c = Station(u"CLIENT");
  // Emptied after the station has connected, so records about the connection itself do not count
  // as events.
  server().Buffer().RemoveAll();
  ASSERT_TRUE(c->SendObject(kLogServiceId, CLogCliConnect(u"Cli", 0x1F, 2)));
  // Even a command without records is reported. The third event comes from the list request of the
  // round trip.
  ASSERT_TRUE(c->SendObject(kLogServiceId, CLogDaten()));
  ASSERT_NE(Clients(*c), nullptr);
  std::vector<std::string> events;
  server().Buffer().ForEach([&](const CLogRec& r) {
    if (r.GetModule() != kModuleLog || r.GetLevel() != kLevelEvent) return;
    std::string line;
    const_cast<CLogRec&>(r).AppendText(line);
    // The head holds the time and other values that change from run to run, so the comparison
    // starts at the first field. A line without that field makes substr throw, which fails the
    // test.
    events.push_back(line.substr(line.find("\t001A\t")));
  });
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0],
            "\t001A\tCLIENT\t0020\tCLogCliConnect\t0031\tClient Cli Process:1F LogSink-ID: 2 "
            "connected\r\n");
  EXPECT_EQ(events[1], "\t001A\tCLIENT\t0020\tCLogDaten\t0031\tNew log. record\r\n");
  EXPECT_EQ(events[2], "\t001A\tCLIENT\t0020\tCLogGetCliList\r\n");
}

class UnknownHostTest : public LogServerTcpTest {
 protected:
  // The name has to be set before the base SetUp, since the server looks up its address when the
  // host starts it. The ending .invalid is reserved and does not resolve.
  void SetUp() override {
    server().SetHostNameForTesting(u"no-such-panel.invalid");
    LogServerTcpTest::SetUp();
  }
};

TEST_F(UnknownHostTest, AHostNameThatDoesNotResolveStartsWithAddressZero) {
  EXPECT_EQ(server().OwnAddress(), 0u);
  EXPECT_TRUE(server().IsWriterRunning());
  bool reported = false;
  // Nothing has been flushed, so the start records are still in the buffer. Records without a
  // diagnostic field are skipped, and one match is enough.
  server().Buffer().ForEach([&](const CLogRec& r) {
    if (const CLogField* f = r.FindField(kFieldIdDiagnostic)) {
      reported |= f->GetText().find(u"own address unknown") != std::u16string::npos;
    }
  });
  EXPECT_TRUE(reported);
}

}  // namespace
