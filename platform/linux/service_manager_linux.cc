#include "platform/service_manager.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <string>

namespace platform {

namespace {

void Send(const std::string& state) { sd_notify(0, state.c_str()); }

// A status line is one line; a newline would start another assignment.
std::string OneLine(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

}  // namespace

void NotifyReady(std::string_view status) { Send("READY=1\nSTATUS=" + OneLine(status)); }

void NotifyStopping() { Send("STOPPING=1"); }

void NotifyStatus(std::string_view status) { Send("STATUS=" + OneLine(status)); }

std::optional<std::chrono::milliseconds> WatchdogPingInterval() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::milliseconds(usec / 2000 > 0 ? usec / 2000 : 1);
}

void NotifyAlive() { Send("WATCHDOG=1"); }

}  // namespace platform
