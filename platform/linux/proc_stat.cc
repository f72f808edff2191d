#include "platform/linux/proc_stat.h"

#include <fstream>
#include <sstream>

namespace platform {

// "pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt
//  cmajflt utime stime cutime cstime priority nice threads itrealvalue starttime ..."
// comm may hold ')' itself, so the fields start after the last one.
std::optional<ProcStat> ReadProcStat(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  size_t open = line.find('(');
  size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcStat f;
  f.comm = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  std::string skip;
  rest >> f.state >> f.parent;
  for (int field = 5; field <= 8; ++field) rest >> skip;
  rest >> f.flags;
  for (int field = 10; field <= 18; ++field) rest >> skip;
  rest >> f.nice >> f.threads >> skip >> f.startTime;
  if (!rest) return std::nullopt;
  return f;
}

}  // namespace platform
