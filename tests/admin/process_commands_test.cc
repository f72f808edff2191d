/*
 * Runs the admin commands for processes, the system clock, services and server status, the process
 * ones against real child programs that the fixture installs in the device root. Start launches a
 * child and keeps its handle in started_, and TearDown ends what is there, so a child that is
 * still asleep doesn't outlive its test. The clock setter and status tests use no fixture: they
 * put an object of their own in force through a ForTesting call and take it out again with nullptr
 * before that object goes out of scope.
 */
#include "admin/process_commands.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process.h"
#include "platform/process_info.h"
#include "platform/system_clock.h"
#include "platform/text.h"
#include "platform/window.h"
#include "tests/support/device_root.h"
#include "tests/support/fake_clock.h"

using namespace platform;

namespace {

class ProcessCommandTest : public DeviceRootTest {
 protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    Install(ORV_TEST_CHILD, "child.exe");
  }
  // The wait after each Terminate has a limit, so a child that will not end delays the teardown
  // but cannot hang it.
  void TearDown() override {
    for (auto& p : started_) {
      p->Terminate(0);
      p->Wait(10000);
    }
  }

  // Starts the test child; it is ended after the test.
  ProcessHandle& Start(const std::u16string& line) {
    int32_t error = 0;
    auto p = CurrentProcesses().Start(u"", line, {}, &error);
    EXPECT_NE(p, nullptr) << WideToUtf8(line);
    started_.push_back(std::move(p));
    return *started_.back();
  }

  // Owns the handles. Each one lives on the heap, so a reference returned by Start stays good when
  // a later Start makes the vector grow.
  std::vector<std::unique_ptr<ProcessHandle>> started_;
};

TEST_F(ProcessCommandTest, GetAllListsRunningProcesses) {
  // The child sleeps so that it is still running when the list is taken.
  ProcessHandle& child = Start(u"\\child.exe sleep 30");
  CAF_GetAllProcesses all;
  ProcessItemList list;
  ASSERT_TRUE(all.GetAll(list));
  EXPECT_TRUE(all.success);
  EXPECT_EQ(list.GetCount(), all.list.GetCount());
  const CProcessItem* found = nullptr;
  // There is no break after a match, because the id of each entry is checked as well.
  for (const auto& item : list) {
    EXPECT_NE(item->processId, 0u);
    if (item->processId == child.id()) found = item.get();
  }
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->fileName, u"child.exe");
  EXPECT_EQ(found->modulePath, u"\\child.exe");
  EXPECT_EQ(found->threadCount, 1u);
  EXPECT_EQ(found->furtherText, u"");
}

TEST_F(ProcessCommandTest, FindProcessNeverReturnsTheCaller) {
  // Other test programs of this name may run beside this one (parallel
  // tests); whatever is found, it is never the caller.
  std::string self = std::filesystem::path(ExecutablePath()).filename().string();
  uint32_t selfId = CurrentProcessId();
  CAF_GetAllProcesses all;
  CProcessItem item;
  if (all.FindProcess(Utf8ToWide(self), &item)) {
    EXPECT_NE(item.processId, selfId);
  }
  // Another program under the caller's name, asked for in other letter case, is found.
  Install(ORV_TEST_CHILD, self);
  Start(u"\\" + Utf8ToWide(self) + u" sleep 30");
  ASSERT_TRUE(all.FindProcess(ToUpper(Utf8ToWide(self)), &item));
  EXPECT_NE(item.processId, selfId);
  EXPECT_EQ(item.fileName, Utf8ToWide(self));
  EXPECT_FALSE(all.FindProcess(u"no such program", &item));
}

TEST_F(ProcessCommandTest, CloseOrTerminateAsksAWindowToClose) {
  ProcessHandle& child = Start(u"\\child.exe window Polite");
  // The close request needs a window to go to. Without this wait the child could be asked before
  // its window exists and be ended by force, and Polite.closed would not appear.
  ASSERT_TRUE(WaitUntil([] { return FindWindowByTitle(u"Polite").has_value(); }));
  CAF_TerminateProcess terminate;
  EXPECT_EQ(terminate.CloseOrTerminate(child.id(), 5), 1);
  EXPECT_EQ(terminate.processId, child.id());
  // This is the code handed to the command, 5, and not a code read back from the child.
  EXPECT_EQ(terminate.exitCode, 5);
  // It ended by its own hand: it handled the close request.
  EXPECT_TRUE(std::filesystem::exists(root_ / "Polite.closed"));
}

TEST_F(ProcessCommandTest, CloseOrTerminateEndsAWindowlessProcessByForce) {
  ProcessHandle& child = Start(u"\\child.exe sleep 30");
  CAF_TerminateProcess terminate;
  EXPECT_EQ(terminate.CloseOrTerminate(child.id(), 0), 1);
  // A wait of 0 does not block, so true means the child had already ended when CloseOrTerminate
  // returned.
  EXPECT_TRUE(child.Wait(0));
}

TEST_F(ProcessCommandTest, VanishedProcessCountsAsEnded) {
  ProcessHandle& child = Start(u"\\child.exe exit 0");
  ASSERT_TRUE(child.Wait(10000));
  int32_t error = 0;
  // The child has ended, but its id may still open for a while. The test needs the state in which
  // Open fails, so it polls for that.
  ASSERT_TRUE(
      WaitUntil([&] { return !CurrentProcesses().Open(child.id(), kProcessSynchronize, &error); }));
  CAF_TerminateProcess terminate;
  EXPECT_EQ(terminate.CloseOrTerminate(child.id(), 0), 1);
  // Cleared so that the 1 expected below can come only from Execute and not from the call before
  // it.
  terminate.ended = 0;
  terminate.processId = child.id();
  EXPECT_TRUE(terminate.Execute(0));
  EXPECT_EQ(terminate.ended, 1);
}

TEST_F(ProcessCommandTest, CreateProcessStatuses) {
  // A nonzero exit code, as in the first case, still counts as started. The last line has 18 + 250
  // = 268 characters and fails although child.exe exists and the same command without the long
  // tail starts.
  struct Case {
    std::u16string line;
    bool wait;
    uint32_t status;
  } cases[] = {
      {u"\\child.exe exit 3", true, CAF_CreateProcess::kStarted},
      {u"\\child.exe exit 0", false, CAF_CreateProcess::kStarted},
      {u"\\missing.exe", true, CAF_CreateProcess::kStartFailed},
      {u"\\child.exe exit 0 " + std::u16string(250, u'x'), false, CAF_CreateProcess::kStartFailed},
  };
  for (const auto& c : cases) {
    CAF_CreateProcess create;
    EXPECT_EQ(create.Launch(c.line, u"second", c.wait), c.status) << WideToUtf8(c.line);
    EXPECT_EQ(create.secondText, u"second");
  }
}

TEST_F(ProcessCommandTest, StartingWithoutWaitGivesTheProgramASecondOnTheClock) {
  for (bool wait : {false, true}) {
    FakeClock clock;
    CAF_CreateProcess create;
    EXPECT_EQ(create.Launch(u"\\child.exe exit 0", u"", wait), CAF_CreateProcess::kStarted);
    // The fake clock adds up the sleeps asked for: 1000 ms when Launch does not wait for the
    // program, none when it does.
    EXPECT_EQ(clock.SleptMs(), wait ? 0u : 1000u) << wait;
  }
}

TEST_F(ProcessCommandTest, CreateWithWaitOnALongProgramLeavesItRunning) {
  Install(ORV_TEST_CHILD, "long.exe");
  CAF_CreateProcess create;
  EXPECT_EQ(create.Launch(u"\\long.exe sleep 60", u"", true), CAF_CreateProcess::kStillRunning);
  CAF_GetAllProcesses all;
  CProcessItem item;
  ASSERT_TRUE(all.FindProcess(u"long.exe", &item));
  int32_t error = 0;
  // Launch hands out no handle, so the program is looked up by name and opened again. The
  // terminate right is needed because the handle goes into started_, where TearDown uses it to end
  // the 60 second sleeper.
  auto p = CurrentProcesses().Open(item.processId, kProcessSynchronize | kProcessTerminate, &error);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(p->Wait(0));
  started_.push_back(std::move(p));
}

class RecordingSetter : public SystemClockSetter {
 public:
  bool SetSystemTime(const SystemTime& t) override {
    // Recorded before the answer is given, so a refused call counts too and the test sees two
    // calls.
    calls.push_back(t);
    return answer;
  }
  std::vector<SystemTime> calls;
  bool answer = true;
};

TEST(ClockCommand, SetTimeGoesToTheSetterInForce) {
  RecordingSetter setter;
  SetClockSetterForTesting(&setter);
  CAF_SetSystemTime set;
  SystemTime t{2030, 1, 2, 15, 8, 9, 10, 11};
  EXPECT_EQ(set.SetTime(t), 1u);
  setter.answer = false;
  EXPECT_EQ(set.SetTime(t), 0u);
  // Taken out before the ASSERT below, which leaves the test at once on failure and would
  // otherwise leave a pointer to a destroyed local in force.
  SetClockSetterForTesting(nullptr);
  ASSERT_EQ(setter.calls.size(), 2u);
  EXPECT_EQ(setter.calls[0].year, 2030);
  EXPECT_EQ(setter.calls[0].milliseconds, 11);
}

TEST(ServiceCommand, ManageChangesNothing) {
  for (int32_t action : {0, 1, 5}) {
    CAF_ManageService manage;
    EXPECT_EQ(manage.Manage(u"svc", action), 0);
  }
}

// A tick count that advances 3 ms each time it is read.
class SteppingClock : public Clock {
 public:
  SystemTime UtcNow() const override { return {}; }
  uint32_t TickCount() const override { return ticks_ += 3; }
  void Sleep(uint32_t ms) const override { ticks_ += ms; }

 private:
  mutable uint32_t ticks_ = 0xFFFFFFFE;  // across the wrap
};

TEST(StatusCommand, QueryReportsRunningAndTheElapsedTicks) {
  SteppingClock clock;
  SetClockForTesting(&clock);
  CAF_QueryServerStatus query;
  // A start value other than the expected 3 shows that Query writes the result.
  uint32_t elapsed = 99;
  EXPECT_EQ(query.Query(&elapsed), 1);
  SetClockForTesting(nullptr);
  // Each reading is 3 above the one before, so 3 means that the two readings Query compares follow
  // each other directly.
  EXPECT_EQ(elapsed, 3u);
  query.ResetStatus();
  EXPECT_EQ(query.status, 0);
  CAdminFunctionClient base;
  EXPECT_TRUE(base.Execute(0));
}

}  // namespace
