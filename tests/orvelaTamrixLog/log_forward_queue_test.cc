// The forwarder's disk queue: order, the cursor across a restart, the byte
// bound that drops the oldest and counts them, and a segment a crash tore.
#include "orvelaTamrixLog/log_forward_queue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "orvelaTamrixLog/syslog_message.h"
#include "platform/devicefs.h"
#include "tests/support/temp_dir.h"

namespace {

// "N <msg>" with msg "record NNNNNN" padded to size bytes.
std::string Frame(int n, size_t size = 20) {
  std::string msg = "record " + std::to_string(1000000 + n).substr(1);
  msg.resize(std::max(size, msg.size()), '.');
  return std::to_string(msg.size()) + " " + msg;
}

std::vector<int> Numbers(const std::string& frames) {
  std::vector<int> numbers;
  std::string_view message;
  for (long at = 0; (at = NextSyslogFrame(frames, static_cast<size_t>(at), &message)) > 0;) {
    numbers.push_back(std::stoi(std::string(message.substr(7, 6))));
  }
  return numbers;
}

class ForwardQueueTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(platform::SetDeviceRoot(root_.path())); }
  // Takes everything that waits, batch by batch.
  std::vector<int> TakeAll(LogForwardQueue& queue) {
    std::vector<int> all;
    for (std::string batch; !(batch = queue.Peek(0, 4096)).empty();) {
      std::vector<int> numbers = Numbers(batch);
      queue.Consume(batch.size(), numbers.size());
      all.insert(all.end(), numbers.begin(), numbers.end());
    }
    return all;
  }
  static std::vector<int> Range(int from, int to) {
    std::vector<int> r;
    for (int i = from; i < to; ++i) r.push_back(i);
    return r;
  }
  TempDir root_;
};

TEST_F(ForwardQueueTest, RecordsComeOutOldestFirstAndARestartGoesOnAtTheCursor) {
  {
    LogForwardQueue queue;
    ASSERT_TRUE(queue.Open(u"\\Q", 1 << 20));
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(queue.Append(Frame(i), 1));
    EXPECT_EQ(queue.Waiting(), 300u);
    std::string batch = queue.Peek(0, 2000);
    std::vector<int> first = Numbers(batch);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first, Range(0, static_cast<int>(first.size())));
    // Past what is still on its way, the frames after it, nothing consumed.
    std::vector<int> next = Numbers(queue.Peek(batch.size(), 2000));
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next.front(), static_cast<int>(first.size()));
    EXPECT_EQ(queue.Waiting(), 300u);
    // Only the first 10 reached the collector.
    size_t tenth = 0;
    for (int i = 0; i < 10; ++i) tenth += Frame(i).size();
    queue.Consume(tenth, 10);
    EXPECT_EQ(queue.Waiting(), 290u);
  }
  LogForwardQueue queue;
  ASSERT_TRUE(queue.Open(u"\\Q", 1 << 20));
  EXPECT_EQ(queue.Waiting(), 290u);
  ASSERT_TRUE(queue.Append(Frame(300), 1));
  EXPECT_EQ(TakeAll(queue), Range(10, 301));
  EXPECT_EQ(queue.Waiting(), 0u);
  EXPECT_EQ(queue.Dropped(), 0u);
}

TEST_F(ForwardQueueTest, PastTheBoundTheOldestGoAndAreCounted) {
  LogForwardQueue queue;
  ASSERT_TRUE(queue.Open(u"\\Q", 1 << 20));
  // 3 MiB of 1 KiB frames into 1 MiB.
  const int count = 3 * 1024;
  for (int i = 0; i < count; ++i) queue.Append(Frame(i, 1024 - 5), 1);
  std::vector<int> kept = TakeAll(queue);
  ASSERT_FALSE(kept.empty());
  EXPECT_LE(kept.size() * 1024, size_t{1} << 20);
  EXPECT_EQ(kept, Range(count - static_cast<int>(kept.size()), count));  // the newest, unbroken
  EXPECT_EQ(queue.Dropped() + kept.size(), static_cast<uint64_t>(count));
  queue.ClearDropped(queue.Dropped());
  EXPECT_EQ(queue.Dropped(), 0u);
}

TEST_F(ForwardQueueTest, TheDroppedCountOutlivesARestartUntilCleared) {
  {
    LogForwardQueue queue;
    ASSERT_TRUE(queue.Open(u"\\Q", 1 << 20));
    queue.CountDropped(7);
  }
  LogForwardQueue queue;
  ASSERT_TRUE(queue.Open(u"\\Q", 1 << 20));
  EXPECT_EQ(queue.Dropped(), 7u);
}

TEST_F(ForwardQueueTest, ATornLastFrameIsCutAndGarbageEndsItsSegment) {
  {
    LogForwardQueue queue;
    ASSERT_TRUE(queue.Open(u"\\Q", 1 << 20));
    for (int i = 0; i < 5; ++i) queue.Append(Frame(i), 1);
  }
  // A crash in the middle of a write, and a segment of someone else's bytes.
  std::string dir = root_ / "Q";
  std::vector<std::string> segments;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("FWD", 0) == 0) segments.push_back(e.path().string());
  }
  ASSERT_EQ(segments.size(), 1u);
  std::ofstream(segments[0], std::ios::app | std::ios::binary) << "20 record 0000";
  std::ofstream(dir + "/FWD00000000.DAT", std::ios::binary) << "garbage, not frames";
  LogForwardQueue queue;
  ASSERT_TRUE(queue.Open(u"\\Q", 1 << 20));
  EXPECT_EQ(TakeAll(queue), Range(0, 5));
  queue.Append(Frame(5), 1);
  EXPECT_EQ(TakeAll(queue), Range(5, 6));
}

}  // namespace
