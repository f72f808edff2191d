#include "platform/core_dump.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace platform {

bool ForbidCoreDumps() {
  // The soft limit only, as most service managers set it: programs that the
  // service starts (the runtime) inherit it and may raise it again.
  rlimit limit = {};
  bool limited = getrlimit(RLIMIT_CORE, &limit) == 0;
  limit.rlim_cur = 0;
  limited = limited && setrlimit(RLIMIT_CORE, &limit) == 0;
  bool undumpable = prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  return limited && undumpable;
}

bool CoreDumpsForbidden() {
  rlimit now = {};
  return getrlimit(RLIMIT_CORE, &now) == 0 && now.rlim_cur == 0 &&
         prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
}

}  // namespace platform
