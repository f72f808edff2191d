// The two layouts of the "Transport Service" dialog: 102 for screens at least
// 640 pixels wide (font size 11) and 104 for narrower ones (font size 8).
#ifndef APP_TRANSPORT_SERVICE_TEMPLATE_H_
#define APP_TRANSPORT_SERVICE_TEMPLATE_H_

#include "platform/dialog_template.h"

constexpr int kStartButtonId = 1000;
constexpr int kStopButtonId = 1001;
constexpr int kBrowseButtonId = 1002;
constexpr int kConfigComboId = 1004;
constexpr int kExitButtonId = 2;
constexpr int kConfigLabelId = -1;
// Three lines under the Exit button: whether the service serves and, when not, why.
constexpr int kStatusTextId = 1005;

// Template 102 or 104; any other id gives 102.
const platform::DialogTemplate& TransportServiceTemplate(int templateId);

#endif  // APP_TRANSPORT_SERVICE_TEMPLATE_H_
