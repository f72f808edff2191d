// Password guessing slowed per peer address: the table on its own, then the
// system data service answering kind-1 checks from stand-in connections, all
// on the fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/service_assembly.h"
#include "core/connection.h"
#include "core/memfile.h"
#include "core/object_stream.h"
#include "core/serialize.h"
#include "core/transport.h"
#include "orvelaTamrixLog/LogSrv.h"
#include "orvelaTamrixLog/log_field.h"
#include "orvelaTamrixLog/log_rec.h"
#include "sysdata/password_throttle.h"
#include "sysdata/sysdata_records.h"
#include "tests/support/device_root.h"
#include "tests/support/fake_clock.h"

namespace {

constexpr PasswordThrottle::Peer kA = 0x0A000001;  // 10.0.0.1
constexpr PasswordThrottle::Peer kB = 0x0A000002;

// Waits of successive attempts from one address that are all wrong, each
// made after the one before it was answered.
std::vector<uint32_t> SequentialWaits(PasswordThrottle& throttle, FakeClock& clock, int n) {
  std::vector<uint32_t> waits;
  for (int i = 0; i < n; ++i) {
    uint32_t wait = throttle.Admit(kA);
    waits.push_back(wait);
    clock.Sleep(wait);
    throttle.Failed(kA);
  }
  return waits;
}

TEST(PasswordThrottleTest, FiveFreeThenDoublingUpToAMinute) {
  FakeClock clock;
  PasswordThrottle throttle;
  std::vector<uint32_t> expected = {0,    0,    0,     0,     0,     1000,  2000,
                                    4000, 8000, 16000, 32000, 60000, 60000, 60000};
  EXPECT_EQ(SequentialWaits(throttle, clock, 14), expected);
  EXPECT_EQ(throttle.NextDelayMs(kA), 60000u);
  // Another address is not touched by the first one's count.
  EXPECT_EQ(throttle.Admit(kB), 0u);
  EXPECT_EQ(throttle.Passed(kB), 0u);
  // The right password ends the run and says how long it was.
  EXPECT_EQ(throttle.Admit(kA), 60000u);
  clock.Sleep(60000);
  EXPECT_EQ(throttle.Passed(kA), 14u);
  EXPECT_EQ(SequentialWaits(throttle, clock, 6), (std::vector<uint32_t>{0, 0, 0, 0, 0, 1000}));
}

// Connections of one address that try at once are checked a step apart:
// opening more connections gains a guesser nothing.
TEST(PasswordThrottleTest, AttemptsUnderWayTogetherAreSpacedAStepApart) {
  FakeClock clock;
  PasswordThrottle throttle;
  SequentialWaits(throttle, clock, 5);
  std::vector<uint32_t> waits;
  for (int i = 0; i < 4; ++i) waits.push_back(throttle.Admit(kA));
  EXPECT_EQ(waits, (std::vector<uint32_t>{1000, 1000 + 2000, 3000 + 4000, 7000 + 8000}));
  for (int i = 0; i < 4; ++i) throttle.Failed(kA);
  // A service that stops drops its waiting attempts without counting them.
  uint32_t wait = throttle.Admit(kB);
  throttle.Abandoned(kB);
  EXPECT_EQ(wait, 0u);
  EXPECT_EQ(throttle.PeerCount(), 1u);
}

TEST(PasswordThrottleTest, TheSerialLineIsAPeerOfItsOwn) {
  FakeClock clock;
  PasswordThrottle throttle;
  SequentialWaits(throttle, clock, 8);
  EXPECT_EQ(throttle.Admit(PasswordThrottle::kSerialLine), 0u);
  throttle.Failed(PasswordThrottle::kSerialLine);
  // Address 0.0.0.0 is not the serial line either.
  EXPECT_EQ(throttle.Admit(0), 0u);
  throttle.Failed(0);
  EXPECT_EQ(throttle.PeerCount(), 3u);
}

// Hosts from many addresses: the table keeps its size, and the address whose
// attempt is oldest gives way, never one that is trying now.
TEST(PasswordThrottleTest, TheTableIsBoundedAndTheOldestGivesWay) {
  FakeClock clock;
  PasswordThrottle::Settings settings;
  settings.maxPeers = 16;
  PasswordThrottle throttle(settings);
  for (int i = 0; i < 7; ++i) {
    clock.Sleep(throttle.Admit(kA));
    throttle.Failed(kA);
  }
  for (uint32_t n = 0; n < 1000; ++n) {
    PasswordThrottle::Peer guesser = 0xC0A80000 + n;
    throttle.Admit(guesser);
    throttle.Failed(guesser);
    // kA keeps trying now and then, so its last attempt is never the oldest.
    if (n % 8 == 0) {
      clock.Sleep(throttle.Admit(kA));
      throttle.Failed(kA);
    }
    ASSERT_LE(throttle.PeerCount(), 16u);
  }
  EXPECT_EQ(throttle.NextDelayMs(kA), 60000u);
  // A guesser long pushed out starts afresh.
  EXPECT_EQ(throttle.NextDelayMs(0xC0A80000), 0u);
}

// --- the service ---------------------------------------------------------------

class StandInConnection : public Connection {
 public:
  StandInConnection(uint32_t address, uint64_t serial) : address_(address), serial_(serial) {}
  std::u16string GetName() const override { return u"PC1"; }
  uint32_t PeerAddress() const override { return address_; }
  uint64_t Serial() const override { return serial_; }
  std::weak_ptr<const void> Lifetime() const override { return lifetime_; }
  bool QueueMessage(std::unique_ptr<CMemFile>) override { return false; }
  size_t QueuedMessages() const override { return 0; }

 private:
  uint32_t address_;
  uint64_t serial_;
  std::shared_ptr<const void> lifetime_ = std::make_shared<char>(0);
};

// Keeps the messages the host sends; each is one reply. Stop runs onStop, as
// a transport ends the threads that deliver before it returns.
class ReplyKeeper : public Transport {
 public:
  ReplyKeeper(std::vector<std::vector<uint8_t>>& sent, std::function<void()>& onStop)
      : Transport(1, u""), sent_(sent), onStop_(onStop) {}
  int Send(std::u16string_view, std::unique_ptr<CMemFile> stream) override {
    std::lock_guard lock(lock_);
    const uint8_t* p = stream->GetBuffer();
    sent_.emplace_back(p, p + stream->GetLength());
    return 1;
  }
  int Stop() override {
    if (onStop_) onStop_();
    return 1;
  }

 private:
  std::mutex lock_;
  std::vector<std::vector<uint8_t>>& sent_;
  std::function<void()>& onStop_;
};

// A clock that moves a millisecond per pause, each taking a real one: a
// wait of a second lasts about a second.
class CrawlingClock : public platform::Clock {
 public:
  CrawlingClock() { platform::SetClockForTesting(this); }
  ~CrawlingClock() override { platform::SetClockForTesting(nullptr); }
  platform::SystemTime UtcNow() const override { return {}; }
  uint32_t TickCount() const override { return ms_.load(); }
  void Sleep(uint32_t) const override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++ms_;
  }

 private:
  mutable std::atomic<uint32_t> ms_{0};
};

// KEY: "Secret1" in an earlier release's digest form (2000 iterations,
// computed elsewhere), so that a hundred checks take no noticeable time.
const char kProfile[] =
    "[SYS_REMOTE]\r\nLOGLogUpdateTime=3600000\r\nModul4=255\r\n"
    "[TRANSPASS]\r\nKEY=\x01P1$AQIDBAUGBwgJCgsM$kAjl5n+C7z7zP9FkaTEFuqKp\r\n";

class ThrottledServiceTest : public DeviceRootTest {
 protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    std::ofstream(root_ / "ORVELA6.INI", std::ios::binary) << kProfile;
    LogServer::Instance()->Params().SetModuleMask(kModuleTamrix, 0xFF);
    LogServer::Instance()->Buffer().RemoveAll();
    host = MakeServiceHost(true, std::make_unique<ReplyKeeper>(sent, onStop));
  }
  void TearDown() override { host.reset(); }

  // A kind-1 verify request from that connection; the reply's Text6, or
  // "none" without a reply.
  std::u16string Verify(const StandInConnection& from, std::u16string_view password) {
    CD_CSysSystem_Data request;
    request.Kind = kGetSystemInfo;
    request.Station = u"PC1";
    request.Number2 = 1;
    request.Text6 = password;
    CMemFile stream;
    uint8_t envelope[4] = {kSystemDataServiceId, 0, 0, 0};
    stream.Write(envelope, 4);
    CD_CSerialize context;
    ObjectToFile(stream, &request, &context);
    size_t before = sent.size();
    ServiceHost::OnTransportReceive(host.get(), stream, const_cast<StandInConnection*>(&from));
    if (sent.size() == before) return u"none";
    CMemFile reply;
    reply.Write(sent.back().data() + 4, sent.back().size() - 4);
    reply.SeekToBegin();
    std::unique_ptr<CObject> object = FileToObject(reply, nullptr);
    auto* data = dynamic_cast<CD_CSysSystem_Data*>(object.get());
    return data != nullptr ? data->Text6 : u"not a record";
  }

  static std::vector<std::u16string> LogTexts() {
    std::vector<std::u16string> texts;
    LogServer::Instance()->Buffer().ForEach([&](const CLogRec& r) {
      if (const CLogField* f = r.FindField(kFieldIdDiagnostic)) texts.push_back(f->GetText());
    });
    return texts;
  }

  FakeClock clock;
  std::vector<std::vector<uint8_t>> sent;
  std::function<void()> onStop;
  std::unique_ptr<ServiceHost> host;
};

TEST_F(ThrottledServiceTest, AHundredGuessesTakeHoursWhileAnotherAddressIsAnsweredAtOnce) {
  StandInConnection guesser(0x0A000001, 1);
  StandInConnection other(0x0A000002, 2);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(Verify(guesser, u"guess" + std::u16string(1, u'A' + i % 26)), u"FALSE") << i;
  }
  // 5 free, then 1+2+4+8+16+32 s, then 89 attempts at a minute each.
  const uint64_t expectedMs = (63 + 89 * 60) * 1000ull;
  EXPECT_GE(clock.SleptMs(), expectedMs);
  EXPECT_LT(clock.SleptMs(), expectedMs + 1000);

  const uint64_t sleeps = clock.Sleeps();
  EXPECT_EQ(Verify(other, u"guessA"), u"FALSE");
  EXPECT_EQ(Verify(other, u"Secret1"), u"TRUE");
  EXPECT_EQ(clock.Sleeps(), sleeps);  // not a moment's wait

  // The right password still passes, after the wait, and ends the run.
  const uint64_t before = clock.SleptMs();
  EXPECT_EQ(Verify(guesser, u"Secret1"), u"TRUE");
  EXPECT_EQ(clock.SleptMs() - before, 60000u);
  const uint64_t after = clock.Sleeps();
  EXPECT_EQ(Verify(guesser, u"wrong"), u"FALSE");
  EXPECT_EQ(clock.Sleeps(), after);
}

// A service that stops does not sit out a check's wait: the check ends
// without an answer and is not counted.
TEST_F(ThrottledServiceTest, AStopEndsAWaitingCheck) {
  StandInConnection guesser(0x0A000004, 5);
  for (int i = 0; i < 9; ++i) ASSERT_EQ(Verify(guesser, u"wrong"), u"FALSE");
  CrawlingClock crawling;  // the tenth waits 16 s
  std::thread check([&] { Verify(guesser, u"wrong"); });
  onStop = [&] { check.join(); };
  ASSERT_TRUE(WaitUntil([&] { return crawling.TickCount() > 0; }));
  const size_t replies = sent.size();
  host.reset();
  EXPECT_EQ(sent.size(), replies);
  EXPECT_LT(crawling.TickCount(), 16000u);
}

// Stations ask with no password whether a panel wants one: that guesses
// nothing and is neither slowed nor counted.
TEST_F(ThrottledServiceTest, AnEmptyPasswordIsNoGuess) {
  StandInConnection station(0x0A000003, 3);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Verify(station, u""), u"FALSE");
  EXPECT_EQ(clock.Sleeps(), 0u);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Verify(station, u"x"), u"FALSE");
  EXPECT_EQ(clock.Sleeps(), 0u);
}

// One password offered to a whole fleet meets open panels too: there is
// nothing to guess on them, so they never slow the station down.
TEST_F(ThrottledServiceTest, AnOpenPanelNeverSlowsAStationThatOffersAPassword) {
  std::ofstream(root_ / "ORVELA6.INI", std::ios::binary) << "[TRANSPASS]\r\nKEY=\r\n";
  StandInConnection station(0x0A000005, 6);
  for (int i = 0; i < 20; ++i) ASSERT_NE(Verify(station, u"fleet password"), u"none") << i;
  EXPECT_EQ(clock.Sleeps(), 0u);
}

TEST_F(ThrottledServiceTest, EveryWrongAttemptIsLoggedWithTheAddressAndNeverThePassword) {
  StandInConnection guesser(0xC0A8010A, 4);  // 192.168.1.10
  for (int i = 0; i < 7; ++i) ASSERT_EQ(Verify(guesser, u"Hunter2-Guess"), u"FALSE");
  ASSERT_EQ(Verify(guesser, u"Secret1"), u"TRUE");
  int refused = 0;
  bool accepted = false;
  for (const std::u16string& t : LogTexts()) {
    EXPECT_EQ(t.find(u"Hunter2"), std::u16string::npos);
    EXPECT_EQ(t.find(u"Secret1"), std::u16string::npos);
    if (t.find(u"refused from 192.168.1.10") != std::u16string::npos) ++refused;
    if (t.find(u"accepted from 192.168.1.10 after 7 wrong") != std::u16string::npos) {
      accepted = true;
    }
  }
  EXPECT_EQ(refused, 7);
  EXPECT_TRUE(accepted);
  bool saysTheWait = false;
  for (const std::u16string& t : LogTexts()) {
    if (t.find(u"7 wrong in a row; its next check waits 4 s") != std::u16string::npos) {
      saysTheWait = true;
    }
  }
  EXPECT_TRUE(saysTheWait);
}

}  // namespace
