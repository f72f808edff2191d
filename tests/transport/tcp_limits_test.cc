// What hostile or broken stations can make the TCP/IP server hold, and that
// the stations that behave are still served: idle and unnamed connections,
// frames that never finish, send queues nobody reads, stale names.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <vector>

#include "orvelaTamrixLog/LogSrv.h"
#include "tests/transport/service_fixture.h"
#include "transport/limits.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The 12 bytes of a frame header announcing `length` payload bytes.
Bytes Header(uint32_t length) {
  return {0xF4,
          0xF3,
          0xF2,
          0xF1,
          8,
          0,
          0,
          0,
          static_cast<uint8_t>(length),
          static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 24)};
}

// A connection from another loopback address than 127.0.0.1; -1 on failure.
int ConnectFrom(const char* localAddress, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, localAddress, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(kLoopbackAddress);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A transport with its own limits and a one-second time-out; every message
// is counted and echoed to a named sender.
class LimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogServer::Instance()->Params().SetModuleMask(kModuleTamrix, 0xFF);
    TakeLogTexts();
  }
  static int Deliver(void* self, CMemFile& stream, Connection* sender) {
    auto* test = static_cast<LimitTest*>(self);
    ++test->received;
    auto copy = std::make_unique<CMemFile>(1024);
    copy->Write(stream.GetBuffer(), static_cast<size_t>(stream.GetLength()));
    if (sender != nullptr && !sender->GetName().empty()) {
      test->transport->Send(sender->GetName(), std::move(copy));
    }
    return 0;
  }
  void Make(TransportLimits limits,
            std::u16string connection = u"DEVICE=TCP/IP;PORT=0;TIMEOUT=1;") {
    transport = std::make_unique<TcpTransport>(1, connection, limits);
    transport->SetReceiveCallback(this, &LimitTest::Deliver);
    transport->Start();
  }
  SockAddr Address() { return SockAddr(kLoopbackAddress, transport->ListeningPort()); }
  std::unique_ptr<StationClient> Named(std::u16string_view name) {
    auto s = std::make_unique<StationClient>();
    EXPECT_TRUE(s->Connect(Address()));
    EXPECT_TRUE(s->Identify(name));
    EXPECT_TRUE(WaitUntil([&] { return transport->HasClient(name); }));
    return s;
  }
  // A payload sent and the same payload back.
  bool Echoes(StationClient& s) {
    Bytes payload{1, 2, 3, 4, 5, 6};
    if (!s.SendPayload(payload)) return false;
    auto back = s.ReceivePayload(20000);
    return back != nullptr && back->GetLength() == payload.size();
  }
  // Whether a log text holds `part`, waiting for it: a connection's thread
  // may say why it closed only after the peer saw the close.
  bool LogSays(std::u16string_view part) {
    return WaitUntil([&] {
      for (auto& t : TakeLogTexts()) texts_.push_back(std::move(t));
      return LogContains(texts_, part);
    });
  }
  // True once the panel has closed the client's connection.
  static bool Closed(StationClient& s) {
    return s.ReceivePayload(20000) == nullptr && s.PeerClosed();
  }

  std::atomic<int> received{0};
  std::unique_ptr<TcpTransport> transport;
  std::vector<std::u16string> texts_;
};

// Sockets that connect and say nothing once locked every station out.
TEST_F(LimitTest, IdleSocketsNeitherStayNorLockStationsOut) {
  Make({.maxConnections = 4, .maxUnidentified = 3, .maxPerAddress = 100});
  std::vector<std::unique_ptr<StationClient>> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<StationClient>());
    ASSERT_TRUE(idle.back()->Connect(Address()));
  }
  auto station = Named(u"WORKER");
  EXPECT_TRUE(Echoes(*station));
  // The unnamed ones that were left go at the time-out; the named one stays,
  // however long it is silent.
  EXPECT_TRUE(WaitUntil([&] { return transport->ConnectionCount() == 1; }));
  for (auto& s : idle) EXPECT_TRUE(Closed(*s));
  EXPECT_TRUE(Echoes(*station));
  auto texts = TakeLogTexts();
  EXPECT_TRUE(LogContains(texts, u"Tamrix Unnamed Connection Limit 3 reached"));
  EXPECT_TRUE(LogContains(texts, u"neither named itself nor completed a message within 1 s"));
}

TEST_F(LimitTest, TheMainCapCountsNamedConnections) {
  Make({.maxConnections = 2, .maxUnidentified = 4, .maxPerAddress = 100});
  auto a = Named(u"A");
  auto b = Named(u"B");
  ASSERT_TRUE(Echoes(*a));
  ASSERT_TRUE(Echoes(*b));
  StationClient c;
  ASSERT_TRUE(c.Connect(Address()));
  ASSERT_TRUE(c.Identify(u"C"));
  EXPECT_TRUE(Closed(c));
  EXPECT_TRUE(LogContains(TakeLogTexts(), u"Tamrix Connection Limit 2 reached, Connection closed"));
  // A name already taken is no new connection to count: the newer one wins.
  auto again = Named(u"A");
  EXPECT_TRUE(Echoes(*again));
  EXPECT_TRUE(Echoes(*b));
  EXPECT_TRUE(Closed(*a));
}

// Named connections that begin a frame and leave it once held every slot, so
// that a station arriving later was refused for as long as they kept at it.
TEST_F(LimitTest, AtTheCapANamedConnectionWithoutAMessageGivesWay) {
  Make({.maxConnections = 2, .maxUnidentified = 4, .maxPerAddress = 100},
       u"DEVICE=TCP/IP;PORT=0;TIMEOUT=30;");
  auto working = Named(u"WORKING");
  ASSERT_TRUE(Echoes(*working));
  auto squatter = Named(u"SQUATTER");
  Bytes partial = Header(1 << 20);
  partial.resize(partial.size() + 1000, 1);
  ASSERT_TRUE(squatter->SendRaw(partial));
  auto late = Named(u"LATE");
  EXPECT_TRUE(Echoes(*late));
  EXPECT_TRUE(Closed(*squatter));
  EXPECT_TRUE(Echoes(*working));
  EXPECT_TRUE(LogSays(u"Client:SQUATTER, named without a message, closed"));
}

TEST_F(LimitTest, OneAddressHoldsOnlyItsShare) {
  Make({.maxConnections = 8, .maxUnidentified = 8, .maxPerAddress = 2});
  auto a = Named(u"A");
  auto b = Named(u"B");
  StationClient third;
  ASSERT_TRUE(third.Connect(Address()));
  EXPECT_TRUE(Closed(third));
  EXPECT_TRUE(LogContains(TakeLogTexts(), u"Tamrix Connection Limit 2 per address reached"));
  int other = ConnectFrom("127.0.0.2", transport->ListeningPort());
  ASSERT_GE(other, 0);
  EXPECT_TRUE(WaitUntil([&] { return transport->ConnectionCount() == 3; }));
  ::close(other);
  EXPECT_TRUE(Echoes(*a));
}

// A machine with several addresses: each station counts against the address
// it chose, and an address the machine lacks fails the connect rather than
// falling back to the system's choice.
TEST_F(LimitTest, AStationCountsAgainstTheAddressItConnectsFrom) {
  Make({.maxConnections = 8, .maxUnidentified = 8, .maxPerAddress = 1});
  StationClient a, b, again, nowhere;
  ASSERT_TRUE(a.Connect(Address(), 10, SockAddr(0x7F000002, 0)));  // 127.0.0.2
  ASSERT_TRUE(a.Identify(u"A"));
  ASSERT_TRUE(b.Connect(Address(), 10, SockAddr(0x7F000003, 0)));  // 127.0.0.3
  ASSERT_TRUE(b.Identify(u"B"));
  EXPECT_TRUE(Echoes(a));
  EXPECT_TRUE(Echoes(b));
  ASSERT_TRUE(again.Connect(Address(), 10, SockAddr(0x7F000002, 0)));
  EXPECT_TRUE(Closed(again));
  EXPECT_TRUE(LogContains(TakeLogTexts(), u"Tamrix Connection Limit 1 per address reached"));
  EXPECT_TRUE(Echoes(a));
  EXPECT_FALSE(nowhere.Connect(Address(), 10, SockAddr(0xC0000201, 0)));  // 192.0.2.1
  EXPECT_FALSE(nowhere.IsConnected());
}

// A frame begun and never finished once held its memory for ever.
TEST_F(LimitTest, AFrameThatStopsArrivingIsClosedAndItsBytesFreed) {
  Make({.maxPerAddress = 100});
  auto stalled = Named(u"STALLED");
  auto calm = Named(u"CALM");
  Bytes partial = Header(1 << 20);
  partial.resize(partial.size() + 300000, 7);
  ASSERT_TRUE(stalled->SendRaw(partial));
  EXPECT_TRUE(WaitUntil([&] { return transport->PendingBytes() == 300000; }));
  EXPECT_TRUE(Closed(*stalled));
  EXPECT_TRUE(WaitUntil([&] { return transport->PendingBytes() == 0; }));
  EXPECT_TRUE(LogContains(TakeLogTexts(), u"Tamrix Client:STALLED frame arrives slower than"));
  EXPECT_TRUE(Echoes(*calm));
}

TEST_F(LimitTest, AFrameTrickledBelowTheMinimumRateIsClosed) {
  Make({.maxPerAddress = 100, .minFrameRate = 4096});
  auto slow = Named(u"SLOW");
  ASSERT_TRUE(slow->SendRaw(Header(1 << 20)));
  // A byte every 100 ms keeps a one-second time-out busy but is far below the rate.
  for (int i = 0; i < 40 && !slow->PeerClosed(); ++i) {
    if (!slow->SendRaw(Bytes{1})) break;
    slow->ReceivePayload(100);
  }
  EXPECT_TRUE(Closed(*slow));
  EXPECT_TRUE(LogContains(TakeLogTexts(), u"frame arrives slower than 4096 bytes/s"));
}

TEST_F(LimitTest, BeyondThePendingBoundTheLargestHolderIsClosed) {
  Make({.maxPerAddress = 100, .maxPendingBytes = 1 << 20}, u"DEVICE=TCP/IP;PORT=0;TIMEOUT=30;");
  auto large = Named(u"LARGE");
  auto small = Named(u"SMALL");
  Bytes big = Header(4 << 20);
  big.resize(big.size() + 700000, 1);
  ASSERT_TRUE(large->SendRaw(big));
  Bytes little = Header(600000);
  little.resize(little.size() + 200000, 2);
  ASSERT_TRUE(small->SendRaw(little));
  EXPECT_TRUE(WaitUntil([&] { return transport->PendingBytes() == 900000; }));
  ASSERT_TRUE(small->SendRaw(Bytes(200000, 2)));  // 1.1 MB held in all: over the bound
  EXPECT_TRUE(Closed(*large));
  EXPECT_TRUE(LogSays(u"Tamrix Client:LARGE holds the most"));
  ASSERT_TRUE(small->SendRaw(Bytes(200000, 2)));  // the smaller frame completes
  auto back = small->ReceivePayload(20000);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->GetLength(), 600000u);
  EXPECT_TRUE(WaitUntil([&] { return transport->PendingBytes() == 0; }));
}

// Messages for a station that does not read once queued without end.
TEST_F(LimitTest, AStationThatDoesNotReadIsClosedNotTheSender) {
  Make({.maxPerAddress = 100, .maxSendQueueBytes = 1 << 20}, u"DEVICE=TCP/IP;PORT=0;TIMEOUT=30;");
  auto deaf = Named(u"DEAF");
  auto sender = Named(u"SENDER");
  // More than the socket buffers take, in messages of 600 kB.
  int queued = 0;
  for (int i = 0; i < 200 && transport->HasClient(u"DEAF"); ++i) {
    auto stream = std::make_unique<CMemFile>(1024);
    Bytes chunk(600000, 9);
    stream->Write(chunk.data(), chunk.size());
    queued += transport->Send(u"DEAF", std::move(stream));
  }
  EXPECT_TRUE(WaitUntil([&] { return !transport->HasClient(u"DEAF"); }));
  EXPECT_LT(queued, 200);
  EXPECT_TRUE(LogContains(TakeLogTexts(), u"Tamrix Client:DEAF send queue above 1048576 bytes"));
  EXPECT_TRUE(Echoes(*sender));
}

// A station that reconnects at once under its name: the identification of
// its old connection, handled last, once closed the new one.
TEST_F(LimitTest, TheNewerConnectionKeepsTheNameWhateverTheOrder) {
  Make({.maxPerAddress = 100});
  StationClient old;
  ASSERT_TRUE(old.Connect(Address()));
  ASSERT_TRUE(WaitUntil([&] { return transport->ConnectionCount() == 1; }));
  auto fresh = Named(u"PC1");
  ASSERT_TRUE(old.Identify(u"PC1"));
  EXPECT_TRUE(Closed(old));
  EXPECT_TRUE(transport->HasClient(u"PC1"));
  EXPECT_TRUE(Echoes(*fresh));
  EXPECT_TRUE(LogContains(TakeLogTexts(), u"Tamrix Client:PC1 has a newer connection"));
}

TEST_F(LimitTest, PayloadLimitIsInclusive) {
  Make({.maxPayload = 100000, .maxPerAddress = 100});
  auto a = Named(u"A");
  ASSERT_TRUE(a->SendPayload(Bytes(100000, 7)));
  EXPECT_TRUE(WaitUntil([&] { return received.load() == 1; }));
  ASSERT_NE(a->ReceivePayload(20000), nullptr);  // its echo
  // The panel may close on the header before the rest is written, so the send
  // itself may fail; what counts is that the connection ends.
  a->SendPayload(Bytes(100001, 7));
  EXPECT_TRUE(Closed(*a));
}

}  // namespace
