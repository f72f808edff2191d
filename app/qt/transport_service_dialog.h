// The "Transport Service" dialog drawn with Qt over the plain controller: it
// forwards the buttons, the combo box's text and the keys, and draws the
// controller's control state after every event.
//
// Exit is the dialog's cancel action: the Exit button, the Escape key, the
// window's close box and the Enter key (Exit is the default button) all run
// the controller's Exit and close the dialog.
#ifndef APP_QT_TRANSPORT_SERVICE_DIALOG_H_
#define APP_QT_TRANSPORT_SERVICE_DIALOG_H_

#include <functional>

#include "app/transport_service_controller.h"
#include "platform/qt/template_dialog.h"

class QComboBox;
class QPushButton;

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

  TransportServiceController& controller_;
  BrowserOpener showBrowser_;
  QPushButton* start_;
  QPushButton* stop_;
  QPushButton* browse_;
  QPushButton* exit_;
  QComboBox* combo_;
};

#endif  // APP_QT_TRANSPORT_SERVICE_DIALOG_H_
