/*
 * Exercises the TCP transport through real connections and checks both what stations receive and
 * what the client table, counters and log show. The fixture-based tests open stations, exchange
 * messages with small services and poll with WaitUntil, since the service side reacts in its own
 * time. Tests of misbehaving peers include an echo to show that the service still works. The
 * factory test at the end needs no connection and looks only at the transport that a connection
 * string yields.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <thread>
#include <vector>

#include "core/serialize.h"
#include "orvelaTamrixLog/LogSrv.h"
#include "orvelaTamrixLog/log_format.h"
#include "platform/text.h"
#include "tests/transport/service_fixture.h"

namespace {

// The count includes "." and ".." and, for /proc/self/fd, the descriptor that opendir itself
// holds. This surplus is the same at each call, so results may be compared with each other but are
// not exact numbers. A directory that cannot be opened gives 0.
size_t CountEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

using Bytes = std::vector<uint8_t>;

// One identification to send and the name the client table must then hold; withPort means that a
// colon and the station's local port follow entered.
struct IdentifyCase {
  uint32_t tag;
  const char16_t* sent;
  bool withPort;
  const char16_t* entered;
};

TEST_F(ServiceFixture, IdentificationFormsEnterUpperCaseNames) {
  const IdentifyCase cases[] = {
      {kIdentifyWide, u"pc1", false, u"PC1"},
      {kIdentifyAnsi, u"pc\u00e42", false, u"PC\u00c42"},
      {kIdentifyFlagged, u"wide", false, u"WIDE"},
      {kIdentifyFlagged | 1, u"ansi", false, u"ANSI"},
      {kIdentifyFlagged | 3, u"pc1", true, u"PC1"},
      {kIdentifyFlagged | 2, u"pcw", true, u"PCW"},
  };
  uint16_t localPort = 47000;
  for (const IdentifyCase& c : cases) {
    // From a port above 32767, as every station's on Linux is, where a port
    // taken as a signed 16-bit number would name another station.
    StationClient station;
    // A port that cannot be used moves the search to the next one; the assertion both advances the
    // number and ends the search at 48000.
    while (!station.Connect(Address(), 10, SockAddr(INADDR_LOOPBACK, localPort))) {
      ASSERT_LT(++localPort, 48000) << "no free local port to connect from";
    }
    ++localPort;
    ASSERT_TRUE(station.Identify(c.sent, c.tag));
    std::u16string expected = c.entered;
    const uint16_t port = station.LocalPort();
    ASSERT_GT(port, 32767);
    // The name pcw sent from port 47005 is entered as PCW:47005.
    if (c.withPort) expected += u":" + platform::Utf8ToWide(std::to_string(port));
    EXPECT_TRUE(WaitUntil([&] { return Transport().HasClient(expected); })) << c.tag;
    EXPECT_TRUE(Echo(station, c.tag)) << c.tag;
    auto log = TakeLogTexts();
    EXPECT_TRUE(LogContains(log, u"Tamrix Client:" + expected + u" in List Insert")) << c.tag;
    station.Close();
    EXPECT_TRUE(WaitUntil([&] { return !Transport().HasClient(expected); })) << c.tag;
    EXPECT_TRUE(WaitUntil([&] {
      return LogContains(TakeLogTexts(), u"Tamrix Client:" + expected + u" in List Delete!");
    }));
  }
}

TEST_F(ServiceFixture, SentPayloadStartsWithIdAndNewClassTag) {
  auto station = Station(u"PC1");
  CD_CDWordArray request;
  ASSERT_TRUE(station->SendObject(kEchoServiceId, request));
  auto payload = station->ReceivePayload(10000);
  ASSERT_NE(payload, nullptr);
  const char name[] = "CD_CDWordArray";
  // The id as a little-endian dword, the word FFFF for a new class, a zero word, then the name's
  // length as a word, 14 here, and its characters without terminator: 24 bytes in all.
  Bytes expected = {kEchoServiceId, 0, 0, 0, 0xFF, 0xFF, 0, 0, sizeof name - 1, 0};
  expected.insert(expected.end(), name, name + sizeof name - 1);
  // Must hold before the comparison below, which reads that many bytes from the buffer.
  ASSERT_GE(payload->GetLength(), expected.size());
  EXPECT_EQ(Bytes(payload->GetBuffer(), payload->GetBuffer() + expected.size()), expected);
}

TEST_F(ServiceFixture, SecondConnectionWithSameNameReplacesFirst) {
  auto first = Station(u"DUP");
  EXPECT_TRUE(first->Identify(u"dup"));  // repeating its own name keeps it in the table
  EXPECT_TRUE(Echo(*first, 1));
  auto second = Station(u"DUP");
  // A null payload can also mean that the time ran out, so PeerClosed has to confirm the close.
  EXPECT_EQ(first->ReceivePayload(10000), nullptr);
  EXPECT_TRUE(first->PeerClosed());
  EXPECT_TRUE(Echo(*second, 2));
  EXPECT_TRUE(WaitUntil([&] { return Transport().ConnectionCount() == 1; }));
}

TEST_F(ServiceFixture, RenamedConnectionLeavesItsEarlierName) {
  auto station = Station(u"OLD");
  ASSERT_TRUE(station->Identify(u"NEW"));
  EXPECT_TRUE(WaitUntil([&] { return Transport().HasClient(u"NEW"); }));
  // Checked without waiting: once NEW is visible, OLD must already be gone.
  EXPECT_FALSE(Transport().HasClient(u"OLD"));
}

TEST_F(ServiceFixture, LowerCaseBroadcastReachesEveryNamedClient) {
  auto a = Station(u"A");
  auto b = Station(u"B");
  CD_CDWordArray note;
  note.Add(42);
  // The result 1 is not the number of receivers, as both stations get the note; an unknown name
  // gives 0.
  EXPECT_EQ(host->SendObject(u"c", kEchoServiceId, &note), 1);
  for (StationClient* s : {a.get(), b.get()}) {
    auto reply = s->ReceiveObject(10000);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(static_cast<CD_CDWordArray*>(reply.get())->values(), note.values());
  }
  EXPECT_EQ(host->SendObject(u"NOBODY", kEchoServiceId, &note), 0);
}

TEST_F(ServiceFixture, UnnamedClientCanSendAndIsReleasedOnClose) {
  auto station = Station(u"");
  CD_CDWordArray request;
  ASSERT_TRUE(station->SendObject(kCountServiceId, request));
  ASSERT_TRUE(station->SendObject(kCountServiceId, request));
  EXPECT_TRUE(WaitUntil([&] { return counter->count.load() == 2; }));
  EXPECT_EQ(Transport().ConnectionCount(), 1u);
  station->Close();
  EXPECT_TRUE(WaitUntil([&] { return Transport().ConnectionCount() == 0; }));
}

TEST_F(ServiceFixture, UnknownServiceAndUndecodableMessagesKeepConnection) {
  auto station = Station(u"PC1");
  CD_CDWordArray request;
  ASSERT_TRUE(station->SendObject(99, request));             // no such service
  ASSERT_TRUE(station->SendPayload(Bytes{kEchoServiceId}));  // shorter than an id
  ASSERT_TRUE(station->SendPayload(Bytes{kEchoServiceId, 0, 0, 0, 0xFF, 0xFF, 0, 0, 3, 0, 'X', 'Y',
                                         'Z'}));  // class not registered
  EXPECT_TRUE(Echo(*station, 5));                 // nothing came back before, the connection is up
  EXPECT_EQ(station->ReceivePayload(50), nullptr);
}

TEST_F(ServiceFixture, SeveralStationsAtOnce) {
  constexpr int kStations = 8;
  constexpr int kRounds = 200;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kStations; ++i) {
    // i is copied because the loop goes on changing it; the captured references stay valid as the
    // threads are joined before the test returns.
    threads.emplace_back([&, i] {
      StationClient station;
      if (!station.Connect(Address())) return;
      if (!station.Identify(u"ST" + FormatText(u"%d", i))) return;
      for (int r = 0; r < kRounds; ++r) {
        // Values do not repeat across stations, since r stays below 1000: station 3 sends 3000 to
        // 3199.
        if (Echo(station, static_cast<uint32_t>(i * 1000 + r))) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kStations * kRounds);
}

TEST_F(ServiceFixture, HugeAnnouncementClosesOnlyThatConnection) {
  auto bystander = Station(u"CALM");
  StationClient hostile;
  ASSERT_TRUE(hostile.Connect(Address()));
  // Magic, the dword 8 and the length FFFFFFF0, all little-endian; read as unsigned, the length is
  // the 4294967280 of the log text.
  ASSERT_TRUE(hostile.SendRaw(Bytes{0xF4, 0xF3, 0xF2, 0xF1, 8, 0, 0, 0, 0xF0, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(hostile.ReceivePayload(10000), nullptr);
  EXPECT_TRUE(hostile.PeerClosed());
  EXPECT_TRUE(LogContains(TakeLogTexts(), u"Tamrix Frame Length 4294967280 above limit"));
  EXPECT_TRUE(Echo(*bystander, 9));
}

TEST_F(ServiceFixture, AnnouncementWithinLimitThenCloseCostsNothingLasting) {
  StationClient liar;
  ASSERT_TRUE(liar.Connect(Address()));
  // Announces 0F000000, that is 251658240 bytes, and delivers three.
  ASSERT_TRUE(liar.SendRaw(Bytes{0xF4, 0xF3, 0xF2, 0xF1, 8, 0, 0, 0, 0, 0, 0, 0x0F, 1, 2, 3}));
  liar.Close();
  EXPECT_TRUE(WaitUntil([&] { return Transport().ConnectionCount() == 0; }));
  auto station = Station(u"NEXT");
  EXPECT_TRUE(Echo(*station, 3));
}

TEST_F(ServiceFixture, PeerThatStopsReadingIsClosedAfterSendTimeout) {
  auto stuck = Station(u"STUCK");
  auto bystander = Station(u"CALM");
  CD_CDWordArray big;
  big.SetSize(16u << 20);  // 64 MiB: far more than the socket buffers hold
  EXPECT_EQ(host->SendObject(u"STUCK", kEchoServiceId, &big), 1);
  EXPECT_TRUE(WaitUntil([&] { return !Transport().HasClient(u"STUCK"); }));
  // The context is followed by the text of Send's time-out exception, which shows no number
  // because its error is 0.
  EXPECT_TRUE(
      LogContains(TakeLogTexts(), u"Tamrix WINSOCK ERROR--Tamrix Thread Send timeout error"));
  EXPECT_TRUE(Echo(*bystander, 4));
}

TEST_F(ServiceFixture, ManyConnectCyclesLeakNoDescriptorOrThread) {
  // Warm up once so that lazily made process-wide resources are counted.
  { auto s = Station(u"WARM"); }
  // The baseline is taken after the warm-up connection has gone; counted with it, one leaked
  // descriptor would pass unnoticed.
  ASSERT_TRUE(WaitUntil([&] { return Transport().ConnectionCount() == 0; }));
  size_t fds = CountEntries("/proc/self/fd");
  size_t tasks = CountEntries("/proc/self/task");
  uint64_t accepted = Transport().AcceptedCount();
  for (int i = 0; i < 10000; ++i) {
    StationClient station;
    ASSERT_TRUE(station.Connect(Address()));
    if (i % 2 == 0) station.Identify(u"CYCLE");
    // One station after the other, as they come: a burst beyond the listen
    // backlog would only measure SYN retransmission.
    while (Transport().AcceptedCount() == accepted) std::this_thread::yield();
    ++accepted;
  }
  EXPECT_TRUE(WaitUntil([&] { return Transport().ConnectionCount() == 0; }));
  // At most the counts of the start: a log file the writer held open just
  // then must not count as a leak later.
  EXPECT_TRUE(WaitUntil([&] { return CountEntries("/proc/self/task") <= tasks; }));
  EXPECT_TRUE(WaitUntil([&] { return CountEntries("/proc/self/fd") <= fds; }));
  auto station = Station(u"AFTER");
  EXPECT_TRUE(Echo(*station, 1));
}

TEST(TransportFactoryTest, ConnectionStringsChooseTransport) {
  auto tcp = CreateTransport(1, u"DEVICE=TCP/IP;");
  ASSERT_NE(tcp, nullptr);
  auto* t = dynamic_cast<TcpTransport*>(tcp.get());
  ASSERT_NE(t, nullptr);
  // The values used when the string names no port or time-out.
  EXPECT_EQ(t->Port(), 1101);
  EXPECT_EQ(t->Timeout(), 10);
  auto both = CreateTransport(1, u"DEVICE=TCP/IP;HOST=COM1;");
  EXPECT_NE(dynamic_cast<TcpTransport*>(both.get()), nullptr);
  EXPECT_EQ(CreateTransport(1, u"INI-Fehler"), nullptr);
  auto port = CreateTransport(1, u"DEVICE=TCP/IP;PORT=5000;");
  EXPECT_EQ(static_cast<TcpTransport*>(port.get())->Port(), 5000);
}

}  // namespace
