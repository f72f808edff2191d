#include "app/qt/dialog_run.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QScreen>
#include <QSocketNotifier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/qt/transport_service_dialog.h"
#include "platform/text.h"

namespace {

// The program blocks SIGTERM and SIGINT in every thread from its start; here
// they arrive on a descriptor the dialog's event loop watches.
class StopSignals {
 public:
  StopSignals() {
    sigset_t stopSet;
    sigemptyset(&stopSet);
    sigaddset(&stopSet, SIGTERM);
    sigaddset(&stopSet, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);
    fd_ = signalfd(-1, &stopSet, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd_ >= 0) notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  }
  ~StopSignals() {
    notifier_.reset();
    if (fd_ >= 0) close(fd_);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Runs `stop` once per signal that arrives; false when none can be watched.
  template <typename Stop>
  bool OnSignal(QObject* context, Stop stop) {
    if (!notifier_) return false;
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, context, [this, stop] {
      signalfd_siginfo info;
      while (read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        std::fprintf(stderr, "transport-service: %s received, closing the dialog\n",
                     strsignal(static_cast<int>(info.ssi_signo)));
        stop();
      }
    });
    return true;
  }

 private:
  int fd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace

int RunDialog(int argc, char** argv, const ProgramOptions& options) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(platform::ToQString(kApplicationName));
  QApplication::setApplicationDisplayName(platform::ToQString(kApplicationName));
  // Measured once: the dialog's layout does not follow later screen changes.
  QScreen* screen = QGuiApplication::primaryScreen();
  int screenWidth = screen != nullptr ? screen->geometry().width() : 0;

  TransportServiceController controller(screenWidth);
  if (controller.mainWindow() == nullptr) {
    std::fprintf(stderr, "transport-service: no main window; updater requests are lost\n");
  }
  if (!options.connection.empty())
    controller.SetComboText(platform::Utf8ToWide(options.connection));
  TransportServiceDialog dialog(controller);
  // Watched before INIT 1 starts the service.
  StopSignals stopSignals;
  if (!stopSignals.OnSignal(&dialog, [&dialog] { dialog.reject(); })) {
    std::fprintf(stderr, "transport-service: stop signals cannot be watched\n");
  }
  if (!dialog.Initialise()) return 0;
  dialog.exec();
  return 0;
}
