/*
 * Starts real threads through WorkerThread and checks starting, waking and stopping them, from
 * outside and from the worker itself. The worker functions share a Counter with the test through
 * the owner pointer, and its atomic fields tell the test how far the worker has come.
 */
#include "cd_tools/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

struct Counter {
  std::atomic<int> passes{0};
  std::atomic<bool> selfStopped{false};
};

uint32_t WaitLoop(WorkerThread& t) {
  auto* c = t.Owner<Counter>();
  while (t.IsRunning()) {
    // Returns on a stop as well as on a wake, so the loop condition has to be checked again after
    // each wait.
    t.WaitWake();
    ++c->passes;
  }
  return 0;
}

uint32_t StopsItself(WorkerThread& t) {
  auto* c = t.Owner<Counter>();
  t.Stop(0);
  // Set only after Stop has returned, so a test that sees it knows the stop was carried out.
  c->selfStopped = true;
  return 0;
}

uint32_t Idle(WorkerThread& t) {
  while (t.IsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 0;
}

TEST(WorkerThreadTest, StartWhileRunningFailsAndStopWhenIdleDoesNothing) {
  Counter c;
  WorkerThread t;
  t.Stop();
  EXPECT_FALSE(t.IsStarted());
  ASSERT_TRUE(t.Start(&WaitLoop, true, &c));
  EXPECT_FALSE(t.Start(&Idle, false, nullptr));
  EXPECT_EQ(t.GetOwner(), &c);
  EXPECT_TRUE(t.IsRunning());
  t.Stop();
  EXPECT_FALSE(t.IsRunning());
  EXPECT_FALSE(t.IsStarted());
  EXPECT_EQ(t.GetOwner(), nullptr);
}

TEST(WorkerThreadTest, StopEndsWorkerBlockedInWaitWakePromptly) {
  Counter c;
  WorkerThread t;
  ASSERT_TRUE(t.Start(&WaitLoop, true, &c));
  t.Wake();
  while (c.passes.load() == 0) std::this_thread::yield();
  t.Stop();  // would hang without the wake on stop
  EXPECT_FALSE(t.IsStarted());
}

TEST(WorkerThreadTest, SelfStopWithZeroWaitLeavesObjectIdleAndRestartable) {
  Counter c;
  WorkerThread t;
  ASSERT_TRUE(t.Start(&StopsItself, false, &c));
  while (!c.selfStopped.load()) std::this_thread::yield();
  EXPECT_FALSE(t.IsStarted());
  EXPECT_FALSE(t.IsRunning());
  ASSERT_TRUE(t.Start(&Idle, false, nullptr));
  t.Stop();
}

TEST(WorkerThreadTest, WakeEventIsAutoReset) {
  WorkerThread t;
  t.Wake();
  // One wake satisfies one wait, so the second call finds the event cleared again.
  EXPECT_TRUE(t.WaitWake(0));
  EXPECT_FALSE(t.WaitWake(0));
  t.Wake();
  t.ResetWake();
  EXPECT_FALSE(t.WaitWake(5));
}

TEST(WorkerThreadTest, WakeHookRunsOnWakeAndOnStop) {
  std::atomic<int> hooks{0};
  WorkerThread t;
  t.SetWakeHook([&] { ++hooks; });
  ASSERT_TRUE(t.Start(&Idle, false, nullptr));
  t.Wake();
  t.Stop();
  // One call comes from Wake and one from Stop.
  EXPECT_EQ(hooks.load(), 2);
}

}  // namespace
