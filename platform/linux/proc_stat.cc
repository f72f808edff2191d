#include "platform/linux/proc_stat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string_view>

namespace platform {
namespace {

// Skips blanks, then reads one field as a number; false when none is there.
template <class T>
bool NextNumber(std::string_view& rest, T* out) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), *out);
  if (ec != std::errc()) return false;
  rest.remove_prefix(static_cast<size_t>(end - rest.data()));
  return true;
}

bool SkipField(std::string_view& rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  size_t end = rest.find(' ');
  if (end == 0 || rest.empty()) return false;
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return true;
}

}  // namespace

// "pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt
//  cmajflt utime stime cutime cstime priority nice threads itrealvalue starttime ..."
// comm may hold ')' itself, so the fields start after the last one. Read
// without streams: the system information request checks a process this way.
std::optional<ProcStat> ReadProcStat(uint32_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];  // comm is at most 64 bytes, the numbers before starttime far less
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view line(buf, static_cast<size_t>(n));
  size_t open = line.find('(');
  size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  ProcStat f;
  f.comm = std::string(line.substr(open + 1, close - open - 1));
  std::string_view rest = line.substr(close + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  f.state = rest.front();
  rest.remove_prefix(1);
  if (!NextNumber(rest, &f.parent)) return std::nullopt;
  for (int field = 5; field <= 8; ++field) {
    if (!SkipField(rest)) return std::nullopt;
  }
  if (!NextNumber(rest, &f.flags)) return std::nullopt;
  for (int field = 10; field <= 18; ++field) {
    if (!SkipField(rest)) return std::nullopt;
  }
  if (!NextNumber(rest, &f.nice) || !NextNumber(rest, &f.threads) || !SkipField(rest) ||
      !NextNumber(rest, &f.startTime)) {
    return std::nullopt;
  }
  return f;
}

}  // namespace platform
