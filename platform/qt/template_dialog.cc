/*
 * Builds a Qt dialog whose size and control positions come from a template in dialog units. The
 * constructor sets the font, derives the base units from it, then converts the client area and
 * each control rectangle with those units, so these steps must keep their order. The controls are
 * children of the dialog, which deletes them; the id map only points at them for Control.
 */
#include "platform/qt/template_dialog.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTreeWidget>

namespace platform {

QFont DialogFont(const DialogTemplate& dialog) {
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setStyleHint(QFont::SansSerif);
  font.setPointSize(dialog.pointSize);
  return font;
}

BaseUnits BaseUnitsOf(const QFont& font) {
  QFontMetrics metrics(font);
  int letters = metrics.horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  return {AverageCharWidth(letters), metrics.height()};
}

// The template is kept by reference, so it must outlive the dialog.
TemplateDialog::TemplateDialog(const DialogTemplate& dialog, QWidget* parent)
    : QDialog(parent), template_(dialog) {
  setFont(DialogFont(dialog));
  base_ = BaseUnitsOf(font());
  setWindowTitle(ToQString(dialog.caption));
  DialogRect client = DialogUnitsToPixels({0, 0, dialog.width, dialog.height}, base_);
  setFixedSize(client.width, client.height);
  for (const auto& control : dialog.controls) {
    QWidget* widget = MakeControl(control);
    widget->setGeometry(PixelRect(control));
    // A repeated id, such as the -1 of static texts, leaves only the last control to be found;
    // earlier ones still show.
    controls_[control.id] = widget;
  }
}

QWidget* TemplateDialog::MakeControl(const ControlTemplate& control) {
  QString text = ToQString(control.text);
  switch (control.kind) {
    case ControlKind::kPushButton:
    case ControlKind::kDefaultPushButton: {
      auto* button = new QPushButton(text, this);
      button->setDefault(control.kind == ControlKind::kDefaultPushButton);
      return button;
    }
    case ControlKind::kStaticText:
      return new QLabel(text, this);
    case ControlKind::kComboBox: {
      auto* combo = new QComboBox(this);
      combo->setEditable(true);
      // The panel's drop-down list never takes typed text in as an entry.
      combo->setInsertPolicy(QComboBox::NoInsert);
      combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
      return combo;
    }
    case ControlKind::kTreeView: {
      auto* tree = new QTreeWidget(this);
      tree->setHeaderHidden(true);
      tree->setRootIsDecorated(true);
      tree->setDragEnabled(false);
      return tree;
    }
  }
  // The constructor uses the result without a null check, so an unlisted kind still gets a plain
  // widget.
  return new QWidget(this);
}

QRect TemplateDialog::PixelRect(const ControlTemplate& control) const {
  QRect r = ToQRect(DialogUnitsToPixels(control.rect, base_));
  if (control.kind == ControlKind::kComboBox) {
    // A throwaway editable box in the dialog's font supplies the closed height; position and width
    // stay the template's.
    QComboBox probe;
    probe.setFont(font());
    probe.setEditable(true);
    r.setHeight(probe.sizeHint().height());
  }
  return r;
}

QWidget* TemplateDialog::Control(int id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

void TemplateDialog::CentreOnScreen() {
  QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  // move() places the frame's corner, so the frame is centred, not the client area.
  QRect frame = frameGeometry();
  frame.moveCenter(screen->availableGeometry().center());
  move(frame.topLeft());
}

}  // namespace platform
