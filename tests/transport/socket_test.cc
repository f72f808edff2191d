/*
 * Checks the blocking socket wrapper over loopback, along with the socket error texts and numbers,
 * the connection-string reader and the host-name lookup. In the socket tests quiet is reported as
 * 0 and a closed peer as -1, while a send that fails or times out raises an exception. The fixture
 * supplies a connected pair; the remaining tests create what they use.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/host_name.h"
#include "transport/blocking_socket.h"
#include "transport/transport.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

// A listening socket on an ephemeral loopback port and a connected pair.
class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override {
    listener.Create();
    // Port 0 lets the system pick a free port, and GetSockName then tells the client which one.
    listener.Bind(SockAddr(kLoopback, 0));
    listener.Listen();
    listener.GetSockName(listenAddr);
    client.Create();
    // Connect can finish before Accept is called on this same thread, because the kernel completes
    // the handshake for a listening socket.
    ASSERT_TRUE(client.Connect(listenAddr));
    SockAddr peer;
    ASSERT_TRUE(listener.Accept(server, peer));
  }

  CBlockingSocket listener, client, server;
  SockAddr listenAddr;
};

TEST_F(SocketPair, ReceiveReturnsZeroOnQuietAndMinusOneAfterPeerClose) {
  char buf[16];
  EXPECT_EQ(server.Receive(buf, sizeof buf, 0), 0);
  EXPECT_EQ(client.Write("abc", 3, 1), 3);
  EXPECT_EQ(server.Receive(buf, sizeof buf, 1), 3);
  client.Cleanup();
  EXPECT_EQ(server.Receive(buf, sizeof buf, 1), -1);
}

TEST_F(SocketPair, SendToPeerThatStopsReadingRaisesSendTimeout) {
  std::vector<char> block(1 << 20);
  try {
    // 64 writes of 1 MiB are more than the socket buffers are expected to hold, so one of them
    // must block and reach its time-out.
    for (int i = 0; i < 64; ++i) client.Write(block.data(), static_cast<int>(block.size()), 1);
    FAIL() << "the peer never read, yet every write went through";
  } catch (const CBlockingSocketException& e) {
    EXPECT_EQ(e.ErrorText(), u"Send timeout error");
  }
}

TEST_F(SocketPair, SendAfterPeerResetRaisesWithPanelErrorNumber) {
  server.Cleanup();
  std::vector<char> block(65536);
  try {
    // The first writes may still succeed: the failure shows only once the peer's reset has
    // arrived, hence the loop.
    for (int i = 0; i < 100; ++i) client.Write(block.data(), static_cast<int>(block.size()), 1);
    FAIL() << "writes to a closed peer kept succeeding";
  } catch (const CBlockingSocketException& e) {
    EXPECT_EQ(e.message(), u"Send");
    EXPECT_TRUE(e.error() == 10054 || e.error() == 10058) << e.error();
  }
}

TEST(BlockingSocketTest, WaitReadableOnInvalidSocketIsFalseAtOnce) {
  CBlockingSocket s;
  // Were the wait entered for a socket never created, the test could stall for 60 s.
  EXPECT_FALSE(s.WaitReadable(60000));
}

void OnSignal(int) {}

TEST(BlockingSocketTest, AcceptInterruptedBySignalReturnsFalse) {
  struct sigaction sa {};
  sa.sa_handler = &OnSignal;  // no SA_RESTART: the blocked accept fails with EINTR
  struct sigaction old {};
  sigaction(SIGUSR1, &sa, &old);
  CBlockingSocket listener;
  listener.Create();
  listener.Bind(SockAddr(kLoopback, 0));
  listener.Listen();
  std::atomic<int> result{-1};
  std::thread t([&] {
    CBlockingSocket peer;
    SockAddr addr;
    result = listener.Accept(peer, addr) ? 1 : 0;
  });
  // The signal is repeated because one that lands before the thread blocks in accept interrupts
  // nothing. The thread is not joined until after the loop, so its handle stays valid here.
  while (result.load() == -1) {
    pthread_kill(t.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  t.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(result.load(), 0);
}

TEST(SocketErrorTest, MessageFormatsWithAndWithoutNumber) {
  struct Case {
    const char16_t* label;
    int error;
    const char16_t* text;
  } cases[] = {{u"Send", 0, u"Send error"},
               {u"Send", 10054, u"Send error #10054"},
               {u"GetHostByName", 11001, u"GetHostByName error #11001"}};
  for (const Case& c : cases) {
    CBlockingSocketException e(c.label, c.error);
    char16_t buffer[200];
    ASSERT_TRUE(e.GetErrorMessage(buffer, 200));
    EXPECT_EQ(std::u16string(buffer), c.text);
  }
  // Room for four characters and the terminator, so "Send error #10054" is cut to "Send".
  char16_t small[5];
  CBlockingSocketException(u"Send", 10054).GetErrorMessage(small, 5);
  EXPECT_EQ(std::u16string(small), u"Send");
}

TEST(SocketErrorTest, ErrnoValuesMapToPanelNumbers) {
  EXPECT_EQ(SocketErrorNumber(ECONNRESET), 10054);
  EXPECT_EQ(SocketErrorNumber(EINTR), 10004);
  EXPECT_EQ(SocketErrorNumber(ECONNREFUSED), 10061);
  EXPECT_EQ(SocketErrorNumber(EADDRINUSE), 10048);
  EXPECT_EQ(SocketErrorNumber(ENOENT), ENOENT);
}

TEST(ConnectionStringTest, ValuesAndDefaults) {
  struct Case {
    const char16_t* text;
    const char16_t* key;
    int expected;
  } cases[] = {
      {u"DEVICE=TCP/IP;", u"PORT", 1101},
      {u"DEVICE=TCP/IP;PORT=5000;", u"PORT", 5000},
      {u"DEVICE=TCP/IP;PORT=5000", u"PORT", 1101},  // no closing ";"
      {u"DEVICE=TCP/IP;PORT=;", u"PORT", 1101},
      {u"XPORT=7;PORT=8;", u"PORT", 7},  // found inside a longer key
      {u"PORT=12ab;", u"PORT", 12},
      {u"PORT=abc;", u"PORT", 0},
      {u"PORT=-5;", u"PORT", -5},
      {u"port=9;", u"PORT", 1101},  // keys are case-sensitive
      {u"TIMEOUT=99999999999;", u"TIMEOUT", 2147483647},
  };
  // The default 1101 stands in for a missing, unterminated or empty value. Text that is no number
  // gives 0, "12ab" gives the leading 12, and a number too large for an int is held at 2147483647.
  for (const Case& c : cases) {
    EXPECT_EQ(GetConnectionInt(c.text, c.key, 1101), c.expected)
        << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text));
  }
  EXPECT_EQ(GetConnectionValue(u"DEVICE=SERIELL;PORT=COM2;", u"PORT", u"COM1"), u"COM2");
  EXPECT_EQ(GetConnectionValue(u"DEVICE=SERIELL;", u"PORT", u"COM1"), u"COM1");
}

TEST(ResolveHostNameTest, DottedAddressStaysAndUnknownNameIsUpperCased) {
  EXPECT_EQ(platform::ResolveHostName(u"192.168.0.5"), u"192.168.0.5");
  // The .invalid domain is reserved and does not resolve, so this takes the fallback.
  EXPECT_EQ(platform::ResolveHostName(u"no-such-host.invalid"), u"NO-SUCH-HOST.INVALID");
  std::u16string own = platform::ResolveHostName();
  EXPECT_FALSE(own.empty());
  EXPECT_EQ(own, platform::ResolveHostName(std::nullopt));
}

}  // namespace
