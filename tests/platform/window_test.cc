/*
 * Runs windows as message endpoints, some owned by the test process and some by a child program,
 * and looks them up, posts to them and sends to them. A handler runs on its window's own thread,
 * not on the test's, so the tests get its results through a mutex and a condition variable. Inbox
 * wraps that pattern for plain recording, while the later tests write it out to control when a
 * handler returns.
 */
#include "platform/window.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>

#include "platform/process.h"
#include "platform/runtime_directory.h"
#include "tests/support/device_root.h"

using namespace platform;

namespace {

// A window of the test process that records what it receives.
class Inbox {
 public:
  // Every message gets the same `answer`, which is what a Send to this window returns. Creation
  // can fail and leave the window null, so tests check window() before they use it.
  Inbox(const std::u16string& title, int64_t answer = 0) {
    window_ = OwnedWindow::Create({title, 0, 0}, [this, answer](const WindowMessage& m) {
      std::lock_guard lock(mutex_);
      messages_.push_back(m);
      arrived_.notify_all();
      return answer;
    });
  }
  // The next message, or nullopt after 10 s.
  std::optional<WindowMessage> Next() {
    std::unique_lock lock(mutex_);
    // The predicate is tested before waiting, so a message that arrived before this call is not
    // missed.
    if (!arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return !messages_.empty(); })) {
      return std::nullopt;
    }
    WindowMessage m = messages_.front();
    messages_.pop_front();
    return m;
  }
  OwnedWindow* window() { return window_.get(); }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<WindowMessage> messages_;
  // Declared last so that it is destroyed first: the handler uses the mutex, the condition
  // variable and the queue, which must outlive the window.
  std::unique_ptr<OwnedWindow> window_;
};

class WindowTest : public DeviceRootTest {
 protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    Install(ORV_TEST_CHILD, "child.exe");
  }

  // Starts the child owning a window with `title` and waits until it is found.
  std::unique_ptr<ProcessHandle> StartWindowChild(const std::u16string& title, WindowInfo* info) {
    // Null means that the child did not start. If its window never shows up, the expectation fails
    // but the process is still returned, with `info` left as it was.
    int32_t error = 0;
    auto p = CurrentProcesses().Start(u"", u"\\child.exe window " + title, {}, &error);
    if (!p) return nullptr;
    std::optional<WindowInfo> found;
    // Start can return before the child has created its window, hence the polling.
    EXPECT_TRUE(WaitUntil([&] { return (found = FindWindowByTitle(title)).has_value(); }));
    if (found) *info = *found;
    return p;
  }
};

TEST_F(WindowTest, MessagesBetweenTwoProcesses) {
  // Must exist before the first send: the child looks up "reply" while handling 0x401 and posts
  // nothing back if it is not there.
  Inbox reply(u"reply");
  ASSERT_NE(reply.window(), nullptr);
  WindowInfo panel;
  auto child = StartWindowChild(u"Panel", &panel);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(panel.processId, child->id());
  EXPECT_EQ(panel.parent, 0u);
  EXPECT_EQ(panel.style, 0u);

  // Sent: the caller gets the child's answer. The child also posts every
  // 0x401 back to "reply", so this one comes back first.
  EXPECT_EQ(CurrentWindows().Send(panel.handle, kWmUser + 1, 20, 2, 10000), 42);
  // Takes the post back of the sent message off the queue; left there, it would be read below in
  // place of the one carrying 7 and 9.
  auto first = reply.Next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->wParam, 20u);
  // Posted: it arrives, as the post back shows.
  ASSERT_TRUE(CurrentWindows().Post(panel.handle, kWmUser + 1, 7, 9));
  auto back = reply.Next();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->message, kWmUser + 2);
  EXPECT_EQ(back->wParam, 7u);
  EXPECT_EQ(back->lParam, 9u);
  EXPECT_EQ(back->senderProcessId, child->id());

  auto owned = WindowsOfProcess(child->id());
  ASSERT_EQ(owned.size(), 1u);
  EXPECT_EQ(owned[0].handle, panel.handle);

  // The close request ends the child by its own hand.
  ASSERT_TRUE(CurrentWindows().Post(panel.handle, kWmClose, 0, 0));
  EXPECT_TRUE(child->Wait(10000));
  EXPECT_TRUE(WaitUntil([&] { return !FindWindowByTitle(u"Panel"); }));
}

TEST_F(WindowTest, WindowOfAKilledOwnerIsNotFoundAndCleanedUp) {
  WindowInfo info;
  auto child = StartWindowChild(u"Doomed", &info);
  ASSERT_NE(child, nullptr);
  child->Terminate(0);
  ASSERT_TRUE(child->Wait(10000));
  // This look-up has to come before the folder check below, since it does the cleaning up.
  EXPECT_FALSE(FindWindowByTitle(u"Doomed").has_value());
  EXPECT_FALSE(CurrentWindows().Post(info.handle, kWmClose, 0, 0));
  // The look-up removed what the killed owner left behind.
  EXPECT_TRUE(std::filesystem::is_empty(PrivateStateFolderOfRoot().path + "/" + kWindowFolder));
}

TEST_F(WindowTest, FindsByTitleAndOwnerInThisProcess) {
  Inbox a(u"Alpha", 5);
  Inbox b(u"Beta", 6);
  ASSERT_NE(a.window(), nullptr);
  ASSERT_NE(b.window(), nullptr);
  auto found = FindWindowByTitle(u"Beta");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->handle, b.window()->handle());
  EXPECT_FALSE(FindWindowByTitle(u"beta").has_value());  // titles match exactly
  auto mine = WindowsOfProcess(CurrentProcesses().CurrentProcessId());
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].handle, a.window()->handle());  // oldest first
  ASSERT_TRUE(b.window()->SetTitle(u"Gamma"));
  EXPECT_FALSE(FindWindowByTitle(u"Beta").has_value());
  EXPECT_TRUE(FindWindowByTitle(u"Gamma").has_value());
  // Another thread of the same process sends through the window's own thread.
  EXPECT_EQ(CurrentWindows().Send(a.window()->handle(), 1, 0, 0, 10000), 5);
}

// The nested Send is made on the very thread that would have to serve it. If it were queued like
// others, it would wait for itself and end after 1000 ms without an answer instead of giving 77.
TEST_F(WindowTest, HandlerSendingToItsOwnWindowIsAnsweredDirectly) {
  std::optional<int64_t> inner;
  // Atomic because the handler reads it on another thread. The handle is known only once Create
  // returns, so it is stored before the post that makes the handler need it.
  std::atomic<WindowHandle> self{0};
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  auto w = OwnedWindow::Create({u"Self", 0, 0}, [&](const WindowMessage& m) -> int64_t {
    if (m.message == 2) return 77;
    inner = CurrentWindows().Send(self.load(), 2, 0, 0, 1000);
    // `inner` is written before this lock is taken, and the test reads it after seeing `finished`
    // under the same mutex, so the value is complete by then.
    std::lock_guard lock(mutex);
    finished = true;
    done.notify_all();
    return 0;
  });
  ASSERT_NE(w, nullptr);
  self = w->handle();
  ASSERT_TRUE(CurrentWindows().Post(w->handle(), 1, 0, 0));
  std::unique_lock lock(mutex);
  ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(10), [&] { return finished; }));
  EXPECT_EQ(inner, 77);
}

TEST_F(WindowTest, SendTimesOutOnABusyWindow) {
  std::mutex mutex;
  std::condition_variable release;
  bool released = false;
  auto busy = OwnedWindow::Create({u"Busy", 0, 0}, [&](const WindowMessage&) -> int64_t {
    std::unique_lock lock(mutex);
    release.wait(lock, [&] { return released; });
    return 1;
  });
  ASSERT_NE(busy, nullptr);
  // The handler cannot return before `released` is set, so the 100 ms must run out.
  EXPECT_EQ(CurrentWindows().Send(busy->handle(), 1, 0, 0, 100), std::nullopt);
  {
    // Without this the handler would wait for ever, on objects that end with the test.
    std::lock_guard lock(mutex);
    released = true;
  }
  release.notify_all();
}

TEST_F(WindowTest, MissingWindow) {
  EXPECT_FALSE(CurrentWindows().Post(0x12340, 1, 0, 0));
  EXPECT_EQ(CurrentWindows().Send(0x12340, 1, 0, 0, 100), std::nullopt);
  EXPECT_FALSE(FindWindowByTitle(u"nothing").has_value());
}

}  // namespace
