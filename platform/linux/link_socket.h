// What the forwarder's links share, the plain ones and the TLS one of the
// crypto module: an owned descriptor, bounded waits and the send queue.
#ifndef PLATFORM_LINUX_LINK_SOCKET_H_
#define PLATFORM_LINUX_LINK_SOCKET_H_

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace platform::link {

using Clock = std::chrono::steady_clock;

inline std::string ErrnoText(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

inline int Remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// 1 ready, 0 time-out, -1 failure.
inline int WaitFor(int fd, short events, int milliseconds) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, milliseconds);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n;
    return (p.revents & (events | POLLHUP | POLLERR)) != 0 ? 1 : 0;
  }
}

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

inline size_t SendQueueBytes(int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return SIZE_MAX;
  return static_cast<size_t>(queued);
}

}  // namespace platform::link

#endif  // PLATFORM_LINUX_LINK_SOCKET_H_
