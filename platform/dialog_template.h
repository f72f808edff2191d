// Dialog templates: a dialog's caption, font and controls laid out in dialog
// units, the panel's resolution-independent measure. A view turns them into
// pixels with the font's base units: a horizontal unit is a quarter of the
// font's average character width, a vertical unit an eighth of its height.
//
// Plain data; no user-interface library is needed to read them.
#ifndef PLATFORM_DIALOG_TEMPLATE_H_
#define PLATFORM_DIALOG_TEMPLATE_H_

#include <string_view>
#include <vector>

namespace platform {

enum class ControlKind {
  kPushButton,
  kDefaultPushButton,
  kStaticText,
  kComboBox,  // drop-down with an editable text; the height includes the open list
  kTreeView,
};

struct DialogRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const DialogRect&, const DialogRect&) = default;
};

struct ControlTemplate {
  int id = 0;  // -1 for a static text nobody addresses
  ControlKind kind = ControlKind::kPushButton;
  std::u16string_view text;
  DialogRect rect;  // dialog units
};

struct DialogTemplate {
  int id = 0;
  std::u16string_view caption;
  std::u16string_view fontFamily;
  int pointSize = 8;
  int width = 0;  // client area, dialog units
  int height = 0;
  std::vector<ControlTemplate> controls;

  const ControlTemplate* Find(int controlId) const {
    for (const auto& c : controls) {
      if (c.id == controlId) return &c;
    }
    return nullptr;
  }
};

// A font's base units in pixels: the average width of the letters A-Z and a-z
// (rounded the panel's way) and the font's height.
struct BaseUnits {
  int x = 0;
  int y = 0;
};

// Average character width from the pixel width of the 52 letters A-Z, a-z.
inline int AverageCharWidth(int widthOf52Letters) { return (widthOf52Letters / 26 + 1) / 2; }

// value * numerator / denominator rounded half away from zero, as the panel scales.
inline int ScaleRounded(int value, int numerator, int denominator) {
  long long product = static_cast<long long>(value) * numerator;
  long long half = denominator / 2;
  return static_cast<int>(product >= 0 ? (product + half) / denominator
                                       : -((-product + half) / denominator));
}

inline DialogRect DialogUnitsToPixels(const DialogRect& units, BaseUnits base) {
  return {ScaleRounded(units.x, base.x, 4), ScaleRounded(units.y, base.y, 8),
          ScaleRounded(units.width, base.x, 4), ScaleRounded(units.height, base.y, 8)};
}

}  // namespace platform

#endif  // PLATFORM_DIALOG_TEMPLATE_H_
