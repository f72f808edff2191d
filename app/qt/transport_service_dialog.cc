/*
 * Connects the template's widgets to the controller, which keeps all the state. A click calls the
 * controller and then Refresh, which copies the resulting control state to the widgets, so no
 * handler enables or disables a button itself. Edits of the combo box go straight to the
 * controller, and Initialise has to run before the dialog is shown.
 */
#include "app/qt/transport_service_dialog.h"

#include <QComboBox>
#include <QPushButton>

#include "app/transport_service_template.h"
#include "browser/qt/device_file_system_dialog.h"

using platform::FromQString;
using platform::ToQString;

TransportServiceDialog::TransportServiceDialog(TransportServiceController& controller,
                                               BrowserOpener showBrowser)
    : TemplateDialog(TransportServiceTemplate(controller.templateId())),
      controller_(controller),
      showBrowser_(std::move(showBrowser)),
      start_(ControlAs<QPushButton>(kStartButtonId)),
      stop_(ControlAs<QPushButton>(kStopButtonId)),
      browse_(ControlAs<QPushButton>(kBrowseButtonId)),
      exit_(ControlAs<QPushButton>(kExitButtonId)),
      combo_(ControlAs<QComboBox>(kConfigComboId)) {
  if (!showBrowser_) {
    showBrowser_ = [](QWidget* parent) {
      DeviceFileSystemDialog browser({}, parent);
      browser.exec();
    };
  }
  for (const auto& entry : controller_.comboList()) combo_->addItem(ToQString(entry));
  // Filled in before editTextChanged is connected, so that loading the list does not overwrite the
  // controller's text.
  combo_->setEditText(ToQString(controller_.comboText()));
  connect(combo_, &QComboBox::editTextChanged,
          [this](const QString& text) { controller_.SetComboText(FromQString(text)); });
  connect(start_, &QPushButton::clicked, [this] {
    controller_.Start();
    Refresh();
  });
  connect(stop_, &QPushButton::clicked, [this] {
    controller_.Stop();
    Refresh();
  });
  connect(browse_, &QPushButton::clicked, [this] { showBrowser_(this); });
  connect(exit_, &QPushButton::clicked, [this] { reject(); });
  Refresh();
}

bool TransportServiceDialog::Initialise() {
  bool goOn = controller_.Initialise();
  // With INIT 1 the service already runs here, so Stop must show enabled and Start disabled.
  Refresh();
  CentreOnScreen();
  return goOn;
}

// The controller stops the service and stores the text first; QDialog::reject then ends the modal
// loop.
void TransportServiceDialog::reject() {
  controller_.Exit();
  Refresh();
  QDialog::reject();
}

void TransportServiceDialog::Refresh() {
  const auto& controls = controller_.controls();
  start_->setEnabled(controls.startEnabled);
  stop_->setEnabled(controls.stopEnabled);
  browse_->setEnabled(controls.browseEnabled);
  // Visibility and enabling are separate: while the service runs, a permitted Browse button stays
  // visible but disabled.
  browse_->setVisible(controls.browseVisible);
  combo_->setEnabled(controls.comboEnabled);
}
