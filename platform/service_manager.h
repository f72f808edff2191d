// What the program tells the service manager that started it: that it is
// ready (the port accepts), that it is stopping, that it is alive, and a line
// of status. Outside a service manager (no notification socket in the
// environment) every call does nothing.
//
// Threads: any.
#ifndef PLATFORM_SERVICE_MANAGER_H_
#define PLATFORM_SERVICE_MANAGER_H_

#include <chrono>
#include <optional>
#include <string_view>

namespace platform {

void NotifyReady(std::string_view status);
void NotifyStopping();
void NotifyStatus(std::string_view status);
// How often the manager wants to hear that the program is alive, when it
// watches it: half its time-out, so that one late ping does not kill it.
std::optional<std::chrono::milliseconds> WatchdogPingInterval();
void NotifyAlive();

}  // namespace platform

#endif  // PLATFORM_SERVICE_MANAGER_H_
