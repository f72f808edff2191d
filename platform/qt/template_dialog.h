// A Qt dialog laid out from a dialog template: its controls are made at the
// template's pixel rectangles for the dialog's font. The panel's fonts are not
// on Linux; the dialog takes DejaVu Sans at the template's size.
//
// Threads: the Qt interface thread only.
#ifndef PLATFORM_QT_TEMPLATE_DIALOG_H_
#define PLATFORM_QT_TEMPLATE_DIALOG_H_

#include <QDialog>
#include <QFont>
#include <QRect>
#include <QString>
#include <map>
#include <string_view>

#include "platform/dialog_template.h"

namespace platform {

inline QString ToQString(std::u16string_view text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}
inline std::u16string FromQString(const QString& text) { return text.toStdU16String(); }

// The installed font that stands in for the template's font, at its size.
QFont DialogFont(const DialogTemplate& dialog);
// Base units of a font: the average width of A-Z and a-z, and its height.
BaseUnits BaseUnitsOf(const QFont& font);
inline QRect ToQRect(const DialogRect& r) { return QRect(r.x, r.y, r.width, r.height); }

class TemplateDialog : public QDialog {
 public:
  explicit TemplateDialog(const DialogTemplate& dialog, QWidget* parent = nullptr);

  // The control with this id (a static text has id -1), or null.
  QWidget* Control(int id) const;
  template <typename T>
  T* ControlAs(int id) const {
    return static_cast<T*>(Control(id));
  }
  BaseUnits baseUnits() const { return base_; }
  const DialogTemplate& dialogTemplate() const { return template_; }
  // The template rectangle of a control in pixels; a drop-down combo box keeps
  // its closed height (its template height includes the open list).
  QRect PixelRect(const ControlTemplate& control) const;
  // Puts the dialog in the middle of the screen.
  void CentreOnScreen();

 private:
  QWidget* MakeControl(const ControlTemplate& control);

  const DialogTemplate& template_;
  BaseUnits base_;
  std::map<int, QWidget*> controls_;  // children of the dialog, owned by it
};

}  // namespace platform

#endif  // PLATFORM_QT_TEMPLATE_DIALOG_H_
