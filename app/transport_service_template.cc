#include "app/transport_service_template.h"

namespace {

using platform::ControlKind;
using platform::DialogTemplate;

DialogTemplate MakeTemplate(int id, int pointSize) {
  return {id,
          u"Transport Service",
          u"Tahoma",
          pointSize,
          154,
          // Taller than the panel's 78 units by the status line, which goes
          // below every control of the original layout, so none of them moves.
          102,
          {
              {kStartButtonId, ControlKind::kPushButton, u"&Start", {7, 7, 40, 14}},
              {kBrowseButtonId, ControlKind::kPushButton, u"&Browse", {50, 7, 53, 14}},
              {kStopButtonId, ControlKind::kPushButton, u"S&top", {106, 7, 40, 14}},
              {kExitButtonId, ControlKind::kDefaultPushButton, u"&Exit", {7, 57, 140, 14}},
              {kConfigLabelId, ControlKind::kStaticText, u"Configuration:", {7, 27, 48, 8}},
              {kConfigComboId, ControlKind::kComboBox, u"", {7, 36, 140, 64}},
              {kStatusTextId, ControlKind::kStaticText, u"", {7, 76, 140, 24}},
          }};
}

}  // namespace

// The first call builds both layouts, whichever id it asks for; later calls return the same
// objects.
const platform::DialogTemplate& TransportServiceTemplate(int templateId) {
  static const DialogTemplate wide = MakeTemplate(102, 11);
  static const DialogTemplate narrow = MakeTemplate(104, 8);
  return templateId == 104 ? narrow : wide;
}
