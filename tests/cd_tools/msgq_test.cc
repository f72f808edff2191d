// The message queue: delivery in order to a callback or a window, refusal,
// overflow, discarding without receiver, and destruction of what is pending.
#include "cd_tools/msg_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "orvelaTamrixLog/LogSrv.h"
#include "orvelaTamrixLog/log_field.h"
#include "orvelaTamrixLog/log_rec.h"
#include "tests/support/device_root.h"

namespace {

// Atomic because objects may be destroyed on a thread other than the one that runs the test. Tests
// compare totals, so it must be reset before each of them.
std::atomic<int> gDestroyed{0};

// An object that counts its destruction and carries a number.
class Tracked : public CDWordArray {
 public:
  explicit Tracked(uint32_t n) { Add(n); }
  ~Tracked() override { ++gDestroyed; }
};

// The cast is unchecked, so each object put into a queue here must be a Tracked; element 0 is the
// number its constructor added.
uint32_t NumberOf(CObject* object) { return static_cast<Tracked*>(object)->GetAt(0); }

// Records what a callback was offered and answers as told.
class Receiver {
 public:
  // Stores the number and not the pointer, because an accepted object is destroyed after the
  // callback returns. Answer 1 accepts the object; the tests use 0 and 2 to refuse it.
  int Offer(uint32_t userValue, CObject* object) {
    std::lock_guard lock(mutex_);
    offers_.push_back(NumberOf(object));
    userValue_ = userValue;
    changed_.notify_all();
    return answer_;
  }
  void SetAnswer(int answer) {
    std::lock_guard lock(mutex_);
    answer_ = answer;
  }
  // Waits until `n` offers were made.
  bool WaitOffers(size_t n) {
    std::unique_lock lock(mutex_);
    // Tests for at least n, since a refused object is offered repeatedly and the count can run
    // past it. After ten seconds the result is false, so a stuck queue fails the test instead of
    // hanging it.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return offers_.size() >= n; });
  }
  // Hands out a copy made under the lock, so a test can walk through it while further offers
  // arrive.
  std::vector<uint32_t> Offers() {
    std::lock_guard lock(mutex_);
    return offers_;
  }
  uint32_t UserValue() {
    std::lock_guard lock(mutex_);
    return userValue_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint32_t> offers_;
  uint32_t userValue_ = 0;
  int answer_ = 1;
};

class MsgQTest : public testing::Test {
 protected:
  void SetUp() override { gDestroyed = 0; }
  // The callback captures the fixture, whose receiver outlives any queue that is local to a test
  // body.
  void Configure(CD_CMsgQ& queue, uint32_t capacity = 100) {
    queue.Configure(
        u"Test Que", 42,
        [this](uint32_t user, CObject* object) { return receiver.Offer(user, object); }, 0,
        capacity);
  }
  Receiver receiver;
};

TEST_F(MsgQTest, DeliversInOrderAndDestroysWhatWasAccepted) {
  CD_CMsgQ queue;
  Configure(queue);
  for (uint32_t i = 1; i <= 5; ++i) EXPECT_TRUE(queue.Put(std::make_unique<Tracked>(i)));
  ASSERT_TRUE(receiver.WaitOffers(5));
  EXPECT_EQ(receiver.Offers(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(receiver.UserValue(), 42u);
  // Destruction follows the callback's return, so five offers do not yet mean five destroyed
  // objects and the count has to be waited for.
  EXPECT_TRUE(WaitUntil([] { return gDestroyed.load() == 5; }));
}

TEST_F(MsgQTest, RefusedObjectIsOfferedAgainAndHoldsBackTheRest) {
  CD_CMsgQ queue;
  // Set before the queue is configured, so that the very first offer is already refused.
  receiver.SetAnswer(2);
  Configure(queue);
  EXPECT_TRUE(queue.Put(std::make_unique<Tracked>(1)));
  EXPECT_TRUE(queue.Put(std::make_unique<Tracked>(2)));
  // Three offers from two objects prove a repetition, and all of them must be number 1: the second
  // object may not overtake the refused one.
  ASSERT_TRUE(receiver.WaitOffers(3));
  for (uint32_t offered : receiver.Offers()) EXPECT_EQ(offered, 1u);
  EXPECT_EQ(gDestroyed.load(), 0);
  receiver.SetAnswer(1);
  EXPECT_TRUE(WaitUntil([] { return gDestroyed.load() == 2; }));
  EXPECT_EQ(receiver.Offers().back(), 2u);
}

std::vector<std::u16string> LogTexts() {
  std::vector<std::u16string> texts;
  LogServer::Instance()->Buffer().ForEach([&](const CLogRec& r) {
    if (const CLogField* f = r.FindField(kFieldIdDiagnostic)) texts.push_back(f->GetText());
  });
  return texts;
}

TEST_F(MsgQTest, OverflowDestroysTheOfferedObjectAndLogsTheName) {
  LogServer::Instance()->Params().SetModuleMask(kModuleNet, 0xFF);
  LogServer::Instance()->Buffer().RemoveAll();
  CD_CMsgQ queue;  // default name and capacity
  // The callback refuses everything, so the 100 objects stay and fill the queue exactly. Put owns
  // what it is given even when it returns false, so object 100 is destroyed at once, and Clear
  // brings the total to 1 + 100 = 101.
  queue.Configure(
      u"Default Que", 0, [](uint32_t, CObject*) { return 0; }, 0, 100);
  for (uint32_t i = 0; i < 100; ++i) ASSERT_TRUE(queue.Put(std::make_unique<Tracked>(i)));
  EXPECT_FALSE(queue.Put(std::make_unique<Tracked>(100)));
  EXPECT_EQ(gDestroyed.load(), 1);
  EXPECT_EQ(queue.GetCount(), 100u);
  auto texts = LogTexts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), u"MsgQ is overflow Name:Default Que"),
            texts.end());
  queue.Clear();  // drops everything and delivers on
  EXPECT_EQ(gDestroyed.load(), 101);
  EXPECT_EQ(queue.GetCount(), 0u);
  EXPECT_TRUE(queue.IsStarted());
}

// The queue is neither configured nor started by hand, yet it takes objects and disposes of them.
TEST_F(MsgQTest, WithoutReceiverObjectsAreDiscarded) {
  CD_CMsgQ queue;
  for (uint32_t i = 0; i < 10; ++i) EXPECT_TRUE(queue.Put(std::make_unique<Tracked>(i)));
  EXPECT_TRUE(WaitUntil([] { return gDestroyed.load() == 10; }));
}

TEST_F(MsgQTest, StoppedQueueKeepsObjectsUntilItStartsOrEnds) {
  {
    // The inner scope ends the queue before the final count. Object 3 overflows the capacity of 3
    // and is destroyed (1), three are delivered (4), and the last three are pending when the queue
    // ends (7).
    CD_CMsgQ queue;
    Configure(queue, 3);
    queue.Stop();
    EXPECT_FALSE(queue.IsStarted());
    for (uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(queue.Put(std::make_unique<Tracked>(i)));
    EXPECT_FALSE(queue.Put(std::make_unique<Tracked>(3)));
    EXPECT_EQ(receiver.Offers().size(), 0u);
    EXPECT_TRUE(queue.Start());
    EXPECT_TRUE(queue.Start());  // already started
    ASSERT_TRUE(receiver.WaitOffers(3));
    // Waiting for all four keeps the refusal set next from catching one of the first three
    // objects.
    EXPECT_TRUE(WaitUntil([] { return gDestroyed.load() == 4; }));
    receiver.SetAnswer(0);
    for (uint32_t i = 10; i < 13; ++i) EXPECT_TRUE(queue.Put(std::make_unique<Tracked>(i)));
  }
  // Destroyed with a refusing receiver and pending objects: each once.
  EXPECT_EQ(gDestroyed.load(), 7);
}

class MsgQWindowTest : public DeviceRootTest {};

TEST_F(MsgQWindowTest, WindowReceivesTheObjectBySentMessage) {
  // This fixture does not run MsgQTest::SetUp, so the counter is reset here.
  gDestroyed = 0;
  std::mutex mutex;
  std::vector<uint32_t> seen;
  std::atomic<int> answer{0};
  // The window gets the user value in wParam and the object in lParam, and its return value is the
  // answer. It is declared before the queue, so the queue is destroyed first and cannot send to a
  // window that is gone.
  auto window = platform::OwnedWindow::Create({u"queue receiver", 0, 0},
                                              [&](const platform::WindowMessage& m) -> int64_t {
                                                if (m.message != kMsgQDeliverMessage) return 0;
                                                auto* object = reinterpret_cast<CObject*>(m.lParam);
                                                std::lock_guard lock(mutex);
                                                seen.push_back(static_cast<uint32_t>(m.wParam));
                                                seen.push_back(NumberOf(object));
                                                return answer.load();
                                              });
  ASSERT_NE(window, nullptr);
  CD_CMsgQ queue;
  queue.Configure(u"Window Que", 9, nullptr, window->handle(), 10);
  EXPECT_TRUE(queue.Put(std::make_unique<Tracked>(5)));
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mutex);
    // Each offer appends two entries, so four entries are two offers.
    return seen.size() >= 4;  // offered at least twice while refused
  }));
  EXPECT_EQ(gDestroyed.load(), 0);
  answer = 1;
  EXPECT_TRUE(WaitUntil([] { return gDestroyed.load() == 1; }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen[0], 9u);
  EXPECT_EQ(seen[1], 5u);
}

}  // namespace
