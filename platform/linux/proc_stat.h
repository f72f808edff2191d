// The fields of /proc/<pid>/stat that the process and window layers read.
#ifndef PLATFORM_LINUX_PROC_STAT_H_
#define PLATFORM_LINUX_PROC_STAT_H_

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

struct ProcStat {
  char state = '?';
  uint32_t parent = 0;
  unsigned flags = 0;
  long nice = 0;
  uint32_t threads = 0;
  uint64_t startTime = 0;  // clock ticks after boot; tells a reused pid apart
  std::string comm;

  bool Ended() const { return state == 'Z' || state == 'X'; }
};

// Null when the process does not exist (any more).
std::optional<ProcStat> ReadProcStat(uint32_t pid);

}  // namespace platform

#endif  // PLATFORM_LINUX_PROC_STAT_H_
