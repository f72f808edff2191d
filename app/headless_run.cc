#include "app/headless_run.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "app/transport_service_controller.h"
#include "platform/service_manager.h"
#include "platform/text.h"
#include "transport/connection_check.h"

namespace {

// Waits for a stop signal, telling a watching service manager between waits
// that the program is alive, and the status line whenever it changes (a
// serial line lost and found again).
int WaitForStop(const sigset_t& stopSignals, const TransportServiceController& controller) {
  std::optional<std::chrono::milliseconds> ping = platform::WatchdogPingInterval();
  auto wait = ping.value_or(std::chrono::milliseconds(1000));
  std::string said = DescribeServingStatus(controller.Status());
  while (true) {
    timespec limit{static_cast<time_t>(wait.count() / 1000),
                   static_cast<long>(wait.count() % 1000) * 1000000L};
    int received = sigtimedwait(&stopSignals, nullptr, &limit);
    if (received > 0) return received;
    if (ping) platform::NotifyAlive();
    std::string now = DescribeServingStatus(controller.Status());
    if (now != said) {
      std::fprintf(stderr, "transport-service: %s\n", now.c_str());
      platform::NotifyStatus(now);
      said = now;
    }
  }
}

}  // namespace

int RunHeadless(const ProgramOptions& options) {
  // Blocked already by the program's start; every thread inherits that, and
  // only the wait below takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // No screen: the width only matters to a dialog.
  TransportServiceController controller(0);
  if (controller.mainWindow() == nullptr) {
    std::fprintf(stderr, "transport-service: no main window; updater requests are lost\n");
  }
  if (!options.connection.empty())
    controller.SetComboText(platform::Utf8ToWide(options.connection));
  std::string connection = platform::WideToUtf8(controller.comboText());
  std::fprintf(stderr, "transport-service: connection \"%s\", root %s\n", connection.c_str(),
               options.root.c_str());
  // Refused before anything is served or stored: the next start would fail alike.
  std::string fault = ConnectionStringFault(controller.comboText());
  if (!fault.empty()) {
    std::fprintf(stderr, "transport-service: connection \"%s\" refused: %s\n", connection.c_str(),
                 fault.c_str());
    return kExitUsage;
  }
  bool serving = controller.Start();
  ServingStatus status = controller.Status();
  std::string said = DescribeServingStatus(status);
  std::fprintf(stderr, "transport-service: %s\n", said.c_str());
  if (!serving) {
    return status.cause == ServeCause::kBadConnection ? kExitUsage : kExitCannotServe;
  }
  platform::NotifyReady(said);

  int received = WaitForStop(stopSignals, controller);
  std::fprintf(stderr, "transport-service: %s received, stopping\n", strsignal(received));
  platform::NotifyStopping();
  controller.Exit();
  std::fprintf(stderr, "transport-service: stopped\n");
  return kExitStopped;
}
