// The "Transport Service" dialog drawn with Qt over the plain controller: it
// forwards the buttons, the combo box's text and the keys, and draws the
// controller's control state after every event.
//
// Exit is the dialog's cancel action: the Exit button, the Escape key, the
// window's close box and the Enter key (Exit is the default button) all run
// the controller's Exit and close the dialog.
//
// Under Exit a status line says whether the service serves and, when it does
// not, why; it is read again every second. Serial ports without a device are
// greyed in the list and say so in their tool tip, but stay selectable (an
// adapter may be plugged in before Start).
#ifndef APP_QT_TRANSPORT_SERVICE_DIALOG_H_
#define APP_QT_TRANSPORT_SERVICE_DIALOG_H_

#include <functional>

#include "app/transport_service_controller.h"
#include "platform/qt/template_dialog.h"

class QComboBox;
class QLabel;
class QPushButton;
class QTimer;

class TransportServiceDialog : public platform::TemplateDialog {
 public:
  // showBrowser: shows the device file system dialog modally over `parent`
  // (a real DeviceFileSystemDialog when empty).
  using BrowserOpener = std::function<void(QWidget* parent)>;

  // The controller outlives the dialog.
  explicit TransportServiceDialog(TransportServiceController& controller,
                                  BrowserOpener showBrowser = nullptr);

  // The dialog's initialisation: false when it closes at once (INIT 0).
  bool Initialise();

  void reject() override;

 private:
  void Refresh();
  // Marks the serial ports that have no device behind them.
  void MarkAbsentDevices();

  TransportServiceController& controller_;
  BrowserOpener showBrowser_;
  QPushButton* start_;
  QPushButton* stop_;
  QPushButton* browse_;
  QPushButton* exit_;
  QComboBox* combo_;
  QLabel* status_;
  // A serial line may be lost and found while nobody clicks anything.
  QTimer* statusTimer_;
};

#endif  // APP_QT_TRANSPORT_SERVICE_DIALOG_H_
