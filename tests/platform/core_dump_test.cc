// Keeping a process out of core dumps, tried in a child so that the test
// program itself stays as it was.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/core_dump.h"

namespace {

// Runs body in a child; its exit status.
template <class Body>
int InChild(Body body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CoreDumpTest, NoCoreFileAndNotDumpableWhileTheHardLimitStays) {
  EXPECT_EQ(InChild([] {
              rlimit before = {};
              getrlimit(RLIMIT_CORE, &before);
              if (before.rlim_max != 0) {
                rlimit some = {before.rlim_max, before.rlim_max};
                setrlimit(RLIMIT_CORE, &some);
              }
              if (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) return 10;
              if (platform::CoreDumpsForbidden()) return 11;
              if (!platform::ForbidCoreDumps()) return 12;
              if (!platform::CoreDumpsForbidden()) return 13;
              if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) return 14;
              rlimit after = {};
              getrlimit(RLIMIT_CORE, &after);
              if (after.rlim_cur != 0) return 15;
              // Programs the service starts may still allow core files.
              if (after.rlim_max != before.rlim_max) return 16;
              return 0;
            }),
            0);
}

}  // namespace
