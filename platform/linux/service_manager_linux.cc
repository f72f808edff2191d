#include "platform/service_manager.h"

#include <dlfcn.h>
#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace platform {

namespace {

using NotifyFunction = decltype(&sd_notify);
using WatchdogFunction = decltype(&sd_watchdog_enabled);

struct ManagerLibrary {
  NotifyFunction notify = nullptr;
  WatchdogFunction watchdog = nullptr;
};

// The manager's library is loaded only when a manager started the program
// (NOTIFY_SOCKET set): with the libraries it needs it would be most of what a
// plain headless start resolves. Null without a manager or without the
// library; the manager then sees only the exit status.
const ManagerLibrary* Manager() {
  static const ManagerLibrary* const manager = []() -> const ManagerLibrary* {
    if (std::getenv("NOTIFY_SOCKET") == nullptr) return nullptr;
    void* library = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    // Stays loaded for the program's life.
    static ManagerLibrary loaded;
    loaded.notify = reinterpret_cast<NotifyFunction>(dlsym(library, "sd_notify"));
    loaded.watchdog = reinterpret_cast<WatchdogFunction>(dlsym(library, "sd_watchdog_enabled"));
    if (loaded.notify == nullptr || loaded.watchdog == nullptr) return nullptr;
    return &loaded;
  }();
  return manager;
}

void Send(const std::string& state) {
  if (const ManagerLibrary* manager = Manager()) manager->notify(0, state.c_str());
}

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
  const ManagerLibrary* manager = Manager();
  if (manager == nullptr) return std::nullopt;
  // The library also checks WATCHDOG_PID: a watchdog that the parent set up
  // for another process is not this program's to feed.
  uint64_t usec = 0;
  if (manager->watchdog(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::milliseconds(usec / 2000 > 0 ? usec / 2000 : 1);
}

void NotifyAlive() { Send("WATCHDOG=1"); }

}  // namespace platform
