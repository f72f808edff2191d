#include "app/qt/dialog_run.h"

#include <QApplication>
#include <QScreen>
#include <cstdlib>

#include "app/qt/transport_service_dialog.h"
#include "platform/text.h"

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
  if (!dialog.Initialise()) return 0;
  dialog.exec();
  return 0;
}
