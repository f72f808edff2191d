/*
 * Checks how a command line is split into tokens, then starts real programs through
 * CurrentProcesses() and watches them from outside. The fixture installs a small child program in
 * a device root, and its Start helper runs command lines against it. A child that exits at once
 * serves for waiting. One that sleeps stays visible long enough to be looked up in snapshots, id
 * lists and start times, and is then terminated and waited for. Checks that a process has
 * disappeared poll, because its entry can outlast its end.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/device_root.h"

using namespace platform;

namespace {

using Tokens = std::vector<std::u16string>;

TEST(CommandLine, SplitsByThePanelsRules) {
  // After the program token, backslashes count as escapes only in front of a quote. Two and a
  // quote give one backslash and open or close the quoting; three and a quote give one backslash
  // and a literal quote; without a quote both stay. Inside quotes a doubled quote gives one, so
  // "a""b" becomes a"b.
  struct Case {
    std::u16string line;
    Tokens tokens;
  } cases[] = {
      {u"", {}},
      {u"   ", {}},
      {u"\\Prj\\tool.exe", {u"\\Prj\\tool.exe"}},
      {u"  a.exe  b\tc ", {u"a.exe", u"b", u"c"}},
      {u"\"\\Program Files\\x.exe\" -a", {u"\\Program Files\\x.exe", u"-a"}},
      // The program token ends at the next quote; backslashes there are literal.
      {u"\"a\\\"b c", {u"a\\", u"b", u"c"}},
      {u"p \"two words\" three", {u"p", u"two words", u"three"}},
      {u"p a\\\\b", {u"p", u"a\\\\b"}},
      {u"p a\\\\\"b c\"", {u"p", u"a\\b c"}},
      {u"p a\\\"b", {u"p", u"a\"b"}},
      {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},
      {u"p \"a\"\"b\"", {u"p", u"a\"b"}},
      {u"p \"\"", {u"p", u""}},
      {u"p \"open to the end", {u"p", u"open to the end"}},
      {u"p x\"y z\"w", {u"p", u"xy zw"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitCommandLine(c.line), c.tokens) << WideToUtf8(c.line);
  }
}

class ProcessTest : public DeviceRootTest {
 protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    // The tests name this program as \child.exe, as \CHILD.EXE and without a folder, so the lookup
    // must ignore case and accept a bare name.
    Install(ORV_TEST_CHILD, "child.exe");
  }

  // The program argument stays empty, so the program comes from the first token of the line. The
  // code is collected in a local first, which lets callers leave error out.
  std::unique_ptr<ProcessHandle> Start(const std::u16string& line, int32_t* error = nullptr) {
    int32_t e = 0;
    auto p = CurrentProcesses().Start(u"", line, {}, &e);
    if (error != nullptr) *error = e;
    return p;
  }
};

TEST_F(ProcessTest, StartWaitAndEnd) {
  auto quick = Start(u"\\CHILD.EXE exit 0");
  ASSERT_NE(quick, nullptr);
  EXPECT_TRUE(quick->Wait(10000));

  auto slow = Start(u"\\child.exe sleep 30");
  ASSERT_NE(slow, nullptr);
  // The wait must give up while the child still sleeps; 30 against 50 leaves a wide margin on a
  // slow machine.
  EXPECT_FALSE(slow->Wait(50));
  EXPECT_TRUE(slow->Terminate(1));
  EXPECT_TRUE(slow->Wait(10000));
}

TEST_F(ProcessTest, StartedProgramIsSeenAndNotACollectableChild) {
  auto p = Start(u"child.exe sleep 30");
  ASSERT_NE(p, nullptr);
  std::vector<ProcessEntry> entries;
  ASSERT_TRUE(CurrentProcesses().Snapshot(&entries));
  // These point into entries, which must not change while they are in use.
  const ProcessEntry* found = nullptr;
  const ProcessEntry* self = nullptr;
  for (const auto& e : entries) {
    if (e.processId == p->id()) found = &e;
    if (e.processId == CurrentProcesses().CurrentProcessId()) self = &e;
  }
  ASSERT_NE(found, nullptr);
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(found->exeFile, u"child.exe");
  // With another process as its parent, the child cannot be collected by a wait in this one, nor
  // stay behind as its zombie.
  EXPECT_NE(found->parentProcessId, CurrentProcesses().CurrentProcessId());
  EXPECT_EQ(found->threadCount, 1u);
  // The child inherits our nice value; 8 when the tests run at normal priority.
  EXPECT_EQ(found->basePriority, self->basePriority);
  std::vector<ModuleEntry> modules;
  ASSERT_TRUE(CurrentProcesses().Modules(p->id(), &modules));
  ASSERT_EQ(modules.size(), 1u);
  EXPECT_EQ(modules[0].moduleName, u"child.exe");
  // The path is the device's spelling, with a leading backslash, not the host path of the file.
  EXPECT_EQ(modules[0].exePath, u"\\child.exe");
  p->Terminate(0);
  EXPECT_TRUE(p->Wait(10000));
  // Ended and gone: init collected it.
  int32_t error = 0;
  EXPECT_TRUE(
      WaitUntil([&] { return !CurrentProcesses().Open(p->id(), kProcessSynchronize, &error); }));
  // Holds the code of the last Open in the loop above, the one that found nothing.
  EXPECT_EQ(error, kErrorProcessNotFound);
}

TEST_F(ProcessTest, StartTimesIdsAndTheCreationMarkTellProcessesApart) {
  Processes& processes = CurrentProcesses();
  uint64_t selfStart = 0;
  uint64_t again = 0;
  ASSERT_TRUE(processes.StartTime(processes.CurrentProcessId(), &selfStart));
  ASSERT_TRUE(processes.StartTime(processes.CurrentProcessId(), &again));
  // The start time must read the same every time, or it could not tell a process from a later one
  // that reuses its id.
  EXPECT_EQ(again, selfStart);
  uint64_t markBefore = 0;
  ASSERT_TRUE(processes.CreationMark(&markBefore));

  auto p = Start(u"child.exe sleep 30");
  ASSERT_NE(p, nullptr);
  uint64_t markAfter = 0;
  ASSERT_TRUE(processes.CreationMark(&markAfter));
  // Only a difference is asked for, as other programs on the machine may start processes between
  // the two readings.
  EXPECT_NE(markAfter, markBefore);
  std::vector<uint32_t> ids;
  ASSERT_TRUE(processes.ProcessIds(&ids));
  EXPECT_NE(std::find(ids.begin(), ids.end(), p->id()), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), processes.CurrentProcessId()), ids.end());
  uint64_t childStart = 0;
  ASSERT_TRUE(processes.StartTime(p->id(), &childStart));
  // Equal is allowed, since both starts can fall into the same clock tick.
  EXPECT_GE(childStart, selfStart);
  p->Terminate(0);
  ASSERT_TRUE(p->Wait(10000));
  uint64_t ended = 0;
  EXPECT_TRUE(WaitUntil([&] { return !processes.StartTime(p->id(), &ended); }));
  EXPECT_FALSE(processes.StartTime(0, &ended));
}

TEST_F(ProcessTest, RefusedStarts) {
  // The long line is one unit over the limit: \child.exe and its space take 11, and
  // kMaxCommandLine - 10 letters follow.
  struct Case {
    std::u16string line;
    int32_t error;
  } cases[] = {
      {u"\\missing.exe", kErrorProgramNotFound},
      {u"\\..\\..\\bin\\true", kErrorProgramNotFound},
      {u"/bin/true", kErrorProgramNotFound},  // host paths only from the device's configuration
      {u"", kErrorProgramNotFound},
      {u"\\child.exe " + std::u16string(kMaxCommandLine - 10, u'x'), kErrorCommandLineTooLong},
  };
  for (const auto& c : cases) {
    int32_t error = 0;
    EXPECT_EQ(Start(c.line, &error), nullptr) << WideToUtf8(c.line);
    EXPECT_EQ(error, c.error) << WideToUtf8(c.line);
  }
  // A file that is not a program.
  Install("/etc/hostname", "text.exe");
  int32_t error = 0;
  EXPECT_EQ(Start(u"\\text.exe", &error), nullptr);
  // The exact code is left open; what counts is that a refused start never reports success.
  EXPECT_NE(error, kErrorSuccess);
}

TEST_F(ProcessTest, LongestCommandLineIsTaken) {
  std::u16string line = u"\\child.exe exit 0 ";
  // Pads the line to exactly kMaxCommandLine units. With the refused line one unit longer, this
  // pins the limit from both sides.
  line.append(kMaxCommandLine - line.size(), u'x');
  auto p = Start(line);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->Wait(10000));
}

TEST_F(ProcessTest, HostProgramOnlyWhenConfigured) {
  int32_t error = 0;
  StartOptions options;
  // The same /bin/true is refused in RefusedStarts, where this option is not set.
  options.allowHostProgram = true;
  auto p = CurrentProcesses().Start(u"/bin/true", u"", options, &error);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->Wait(10000));
}

TEST_F(ProcessTest, ChildGetsNoDescriptorOfTheCaller) {
  // A descriptor opened without close-on-exec is the worst case.
  int leaky = open("/dev/null", O_RDONLY);
  // A number below 3 would pass for a standard stream in the child, and the test would prove
  // nothing.
  ASSERT_GE(leaky, 3);
  // The child lists its descriptors into a file of the root.
  Install("/bin/sh", "sh.exe");
  // The quotes keep the script one token for -c. The relative fds.txt is later read from the root,
  // so the child must run with the root as its working directory.
  auto p = Start(u"\\sh.exe -c \"ls /proc/self/fd > fds.txt\"");
  // Closed only after the start, so it was open when the child was made, and before the assertion,
  // so a failure does not leave it open.
  close(leaky);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->Wait(10000));
  std::ifstream in(root_ / "fds.txt");
  std::vector<std::string> fds;
  for (std::string fd; in >> fd;) fds.push_back(fd);
  // 0-2 and the one ls opened to read the folder.
  EXPECT_LE(fds.size(), 4u);
  for (const auto& fd : fds) EXPECT_LE(std::stoi(fd), 3) << fd;
}

TEST_F(ProcessTest, OpenOfMissingProcess) {
  int32_t error = 0;
  EXPECT_EQ(CurrentProcesses().Open(0, kProcessSynchronize, &error), nullptr);
  EXPECT_EQ(error, kErrorProcessNotFound);
  // This id lies above the highest one Linux hands out, so no running process can have it.
  EXPECT_EQ(CurrentProcesses().Open(0x7FFFFFF0, kProcessTerminate, &error), nullptr);
  EXPECT_EQ(error, kErrorProcessNotFound);
}

}  // namespace
