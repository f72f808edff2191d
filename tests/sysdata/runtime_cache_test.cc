// Where the runtime process was found, remembered across questions: against a
// processes facility whose processes, start times and creation mark a test
// sets, and the fake clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.h"
#include "sysdata/runtime_process_cache.h"
#include "tests/support/fake_clock.h"

namespace {

struct FakeProcess {
  uint32_t id;
  uint64_t startTime;
  std::u16string file;
  std::u16string path;  // a device path ("\...") lies in the device root
};

class FakeProcesses : public platform::Processes {
 public:
  std::vector<FakeProcess> running;
  uint64_t mark = 100;
  int walks = 0;
  std::vector<uint32_t> read;  // ids whose program was read, in order

  bool Snapshot(std::vector<platform::ProcessEntry>* out) override {
    ++walks;
    out->clear();
    for (const FakeProcess& p : running) {
      platform::ProcessEntry entry;
      entry.processId = p.id;
      entry.exeFile = p.file;
      out->push_back(entry);
    }
    return true;
  }
  bool Modules(uint32_t processId, std::vector<platform::ModuleEntry>* out) override {
    read.push_back(processId);
    const FakeProcess* p = Find(processId);
    if (p == nullptr) return false;
    *out = {platform::ModuleEntry{p->file, p->path}};
    return true;
  }
  std::unique_ptr<platform::ProcessHandle> Open(uint32_t, uint32_t, int32_t* error) override {
    *error = platform::kErrorProcessNotFound;
    return nullptr;
  }
  std::unique_ptr<platform::ProcessHandle> Start(std::u16string_view, std::u16string_view,
                                                 const platform::StartOptions&,
                                                 int32_t* error) override {
    *error = platform::kErrorCannotStart;
    return nullptr;
  }
  uint32_t CurrentProcessId() override { return 1; }
  bool StartTime(uint32_t processId, uint64_t* startTime) override {
    const FakeProcess* p = Find(processId);
    if (p == nullptr) return false;
    *startTime = p->startTime;
    return true;
  }
  bool CreationMark(uint64_t* out) override {
    *out = mark;
    return true;
  }
  bool ProcessIds(std::vector<uint32_t>* out) override {
    out->clear();
    for (const FakeProcess& p : running) out->push_back(p.id);
    return true;
  }

  // A process created the usual way: it moves the creation mark.
  void Create(FakeProcess p) {
    running.push_back(std::move(p));
    ++mark;
  }

 private:
  const FakeProcess* Find(uint32_t id) const {
    for (const FakeProcess& p : running)
      if (p.id == id) return &p;
    return nullptr;
  }
};

const FakeProcess kShell = {7, 50, u"sh", u"/bin/sh"};
const FakeProcess kRuntime = {40, 900, u"ORVELARCE.exe", u"\\ORVELARCE.exe"};

class RuntimeCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    processes_.running = {kShell};
    platform::SetProcessesForTesting(&processes_);
  }
  void TearDown() override { platform::SetProcessesForTesting(nullptr); }

  FakeClock clock_;
  FakeProcesses processes_;
  RuntimeProcessCache cache_;
};

TEST_F(RuntimeCacheTest, AFoundRuntimeIsCheckedWithoutReadingEveryProcess) {
  processes_.Create(kRuntime);
  uint32_t id = 0;
  ASSERT_TRUE(cache_.IsRunning(&id));
  EXPECT_EQ(id, 40u);
  processes_.Create({8, 60, u"cat", u"/bin/cat"});  // other processes come and go
  clock_.Sleep(60000);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(cache_.IsRunning(&id));
  EXPECT_EQ(id, 40u);
  EXPECT_EQ(processes_.walks, 1);
}

struct SuccessorCase {
  const char* name;
  std::vector<FakeProcess> after;  // what runs once the runtime ended
  bool running;
};

TEST_F(RuntimeCacheTest, ARuntimeThatEndedIsNotTakenForTheProcessThatReusesItsId) {
  const SuccessorCase cases[] = {
      {"nothing under its id", {kShell}, false},
      {"a shell took its id", {kShell, {40, 1200, u"sh", u"/bin/sh"}}, false},
      {"a program outside the device took its id",
       {kShell, {40, 1200, u"ORVELARCE.exe", u"/opt/other/ORVELARCE.exe"}},
       false},
      // Another runtime under the same id is running, but only a new look
      // may say so: the start time tells it apart.
      {"a new runtime took its id",
       {kShell, {40, 1200, u"ORVELARCE.exe", u"\\ORVELARCE.exe"}},
       true},
  };
  for (const SuccessorCase& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeProcessCache cache;
    processes_.running = {kShell, kRuntime};
    processes_.walks = 0;
    ASSERT_TRUE(cache.IsRunning());
    processes_.running = c.after;
    ++processes_.mark;
    EXPECT_EQ(cache.IsRunning(), c.running);
    EXPECT_EQ(processes_.walks, 2);
  }
}

TEST_F(RuntimeCacheTest, NoRuntimeHoldsUntilTheMachineCreatesAProcessThenOnlyNewOnesAreRead) {
  EXPECT_FALSE(cache_.IsRunning());
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(cache_.IsRunning());
  EXPECT_EQ(processes_.walks, 1);
  processes_.read.clear();
  EXPECT_FALSE(cache_.IsRunning());
  EXPECT_TRUE(processes_.read.empty()) << "nothing created: no process is read";

  processes_.Create({8, 60, u"cat", u"/bin/cat"});
  processes_.Create({9, 61, u"ORVELARCE.exe", u"/opt/other/ORVELARCE.exe"});
  EXPECT_FALSE(cache_.IsRunning());
  EXPECT_EQ(processes_.read, (std::vector<uint32_t>{8, 9}));
  processes_.read.clear();
  ++processes_.mark;  // a thread of a known process
  EXPECT_FALSE(cache_.IsRunning());
  EXPECT_TRUE(processes_.read.empty());

  // Started after the first question, by anyone: its creation moves the mark.
  processes_.Create(kRuntime);
  uint32_t id = 0;
  EXPECT_TRUE(cache_.IsRunning(&id));
  EXPECT_EQ(id, 40u);
  EXPECT_TRUE(cache_.IsRunning(&id));
  EXPECT_EQ(processes_.walks, 1);
}

TEST_F(RuntimeCacheTest, AProcessThatBecomesTheRuntimeIsFoundWithinTheHoldTime) {
  EXPECT_FALSE(cache_.IsRunning());
  // The shell replaces its program by the runtime: nothing new is created.
  processes_.running = {{7, 50, u"ORVELARCE.exe", u"\\ORVELARCE.exe"}};
  clock_.Sleep(RuntimeProcessCache::kNoneHoldsMs - 1);
  EXPECT_FALSE(cache_.IsRunning());
  clock_.Sleep(1);
  EXPECT_TRUE(cache_.IsRunning());
  EXPECT_EQ(processes_.walks, 2);
}

TEST_F(RuntimeCacheTest, ForgetAndAnotherFacilityMakeTheNextQuestionLook) {
  EXPECT_FALSE(cache_.IsRunning());
  processes_.running = {kShell, kRuntime};  // started by the service: no mark change seen yet
  cache_.Forget();
  EXPECT_TRUE(cache_.IsRunning());
  EXPECT_EQ(processes_.walks, 2);

  FakeProcesses other;
  platform::SetProcessesForTesting(&other);
  EXPECT_FALSE(cache_.IsRunning());
  EXPECT_EQ(other.walks, 1);
}

// A facility that tells neither start times nor creations: every question
// reads every process, and the answers stay right.
class PlainProcesses : public FakeProcesses {
 public:
  bool StartTime(uint32_t, uint64_t*) override { return false; }
  bool CreationMark(uint64_t*) override { return false; }
};

TEST_F(RuntimeCacheTest, WithoutStartTimesOrCreationMarksEveryQuestionLooks) {
  PlainProcesses plain;
  plain.running = {kShell};
  platform::SetProcessesForTesting(&plain);
  EXPECT_FALSE(cache_.IsRunning());
  EXPECT_FALSE(cache_.IsRunning());
  plain.running.push_back(kRuntime);
  EXPECT_TRUE(cache_.IsRunning());
  EXPECT_TRUE(cache_.IsRunning());
  plain.running = {kShell};
  EXPECT_FALSE(cache_.IsRunning());
  EXPECT_EQ(plain.walks, 5);
}

}  // namespace
