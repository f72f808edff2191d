#include "platform/service_manager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace platform {

namespace {

// The manager's notification protocol is one datagram of NAME=VALUE lines to
// the socket named in NOTIFY_SOCKET (a leading '@' names an abstract one).
// Written here rather than taken from the manager's library, which would
// bring seven libraries into every start for these few lines.
void Send(const std::string& state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || (name[0] != '/' && name[0] != '@')) return;
  size_t length = std::strlen(name);
  sockaddr_un address{};
  if (length >= sizeof address.sun_path) return;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name, length);
  if (name[0] == '@') address.sun_path[0] = '\0';
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  // Nobody to tell when it fails: the manager then sees only the exit status.
  (void)::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address), size);
  ::close(fd);
}

// A status line is one line; a newline would start another assignment.
std::string OneLine(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

// A whole decimal number, or nothing.
std::optional<uint64_t> Number(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  uint64_t value = 0;
  const char* end = text + std::strlen(text);
  auto [at, error] = std::from_chars(text, end, value);
  if (error != std::errc() || at != end) return std::nullopt;
  return value;
}

}  // namespace

void NotifyReady(std::string_view status) { Send("READY=1\nSTATUS=" + OneLine(status)); }

void NotifyStopping() { Send("STOPPING=1"); }

void NotifyStatus(std::string_view status) { Send("STATUS=" + OneLine(status)); }

std::optional<std::chrono::milliseconds> WatchdogPingInterval() {
  std::optional<uint64_t> usec = Number(std::getenv("WATCHDOG_USEC"));
  if (!usec || *usec == 0) return std::nullopt;
  // A watchdog meant for another process of the same environment (one this
  // program's parent set up) is not this program's to feed.
  if (const char* pid = std::getenv("WATCHDOG_PID"); pid != nullptr) {
    std::optional<uint64_t> owner = Number(pid);
    if (!owner || *owner != static_cast<uint64_t>(getpid())) return std::nullopt;
  }
  return std::chrono::milliseconds(*usec / 2000 > 0 ? *usec / 2000 : 1);
}

void NotifyAlive() { Send("WATCHDOG=1"); }

}  // namespace platform
