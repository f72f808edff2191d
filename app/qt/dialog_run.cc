#include "app/qt/dialog_run.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QScreen>
#include <QSocketNotifier>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/qt/transport_service_dialog.h"
#include "platform/text.h"

namespace {

// SIGTERM and SIGINT reach the dialog through this pair and close it as Exit does.
int stopSignalPipe[2] = {-1, -1};

void OnStopSignal(int) {
  char byte = 1;
  ssize_t ignored = write(stopSignalPipe[1], &byte, 1);
  (void)ignored;
}

// Returns the notifier that reports a stop signal; null when none can be watched.
std::unique_ptr<QSocketNotifier> WatchStopSignals() {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stopSignalPipe) != 0) return nullptr;
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  return std::make_unique<QSocketNotifier>(stopSignalPipe[0], QSocketNotifier::Read);
}

}  // namespace

bool DisplayAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

int RunDialog(int argc, char** argv, const ProgramOptions& options) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(platform::ToQString(kApplicationName));
  QApplication::setApplicationDisplayName(platform::ToQString(kApplicationName));
  // Measured once: the dialog's layout does not follow later screen changes.
  QScreen* screen = QGuiApplication::primaryScreen();
  int screenWidth = screen != nullptr ? screen->geometry().width() : 0;

  TransportServiceController controller(screenWidth);
  if (!options.connection.empty())
    controller.SetComboText(platform::Utf8ToWide(options.connection));
  TransportServiceDialog dialog(controller);
  // Watched before INIT 1 starts the service, so a stop signal never finds it unwatched.
  std::unique_ptr<QSocketNotifier> stopSignals = WatchStopSignals();
  if (stopSignals) {
    QObject::connect(stopSignals.get(), &QSocketNotifier::activated, &dialog, [&dialog] {
      std::fprintf(stderr, "transport-service: stop signal received, closing the dialog\n");
      dialog.reject();
    });
  }
  if (!dialog.Initialise()) return 0;
  dialog.exec();
  return 0;
}
