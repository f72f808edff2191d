#include "app/qt/transport_service_dialog.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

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
      combo_(ControlAs<QComboBox>(kConfigComboId)),
      status_(ControlAs<QLabel>(kStatusTextId)),
      statusTimer_(new QTimer(this)) {
  status_->setWordWrap(true);
  status_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  if (!showBrowser_) {
    showBrowser_ = [](QWidget* parent) {
      DeviceFileSystemDialog browser({}, parent);
      browser.exec();
    };
  }
  for (const auto& entry : controller_.comboList()) combo_->addItem(ToQString(entry));
  MarkAbsentDevices();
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
  connect(statusTimer_, &QTimer::timeout, [this] {
    if (!controller_.IsRunning()) {
      controller_.RefreshDevicePresence();
      MarkAbsentDevices();
    }
    Refresh();
  });
  statusTimer_->start(1000);
  Refresh();
}

void TransportServiceDialog::MarkAbsentDevices() {
  const auto& present = controller_.comboDevicePresent();
  for (int i = 0; i < combo_->count() && i < static_cast<int>(present.size()); ++i) {
    bool here = present[static_cast<size_t>(i)];
    combo_->setItemData(
        i, here ? QVariant() : QVariant(palette().color(QPalette::Disabled, QPalette::Text)),
        Qt::ForegroundRole);
    combo_->setItemData(i, here ? QVariant() : QVariant(tr("No device behind this port")),
                        Qt::ToolTipRole);
  }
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
  browse_->setVisible(controls.browseVisible);
  combo_->setEnabled(controls.comboEnabled);
  QString status = ToQString(controller_.StatusText());
  if (status_->text() != status) status_->setText(status);
}
