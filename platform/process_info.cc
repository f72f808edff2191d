#include "platform/process_info.h"

#include <sys/types.h>
#include <unistd.h>

#include <array>

namespace platform {

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

uint32_t CurrentThreadId() {
  // Every record asks for it; a system call per record would dominate.
  thread_local const uint32_t tid = static_cast<uint32_t>(gettid());
  return tid;
}

std::string ExecutablePath() {
  std::array<char, 4096> buf{};
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
  return std::string(buf.data(), static_cast<size_t>(n));
}

}  // namespace platform
