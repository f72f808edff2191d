// Layout of the device file system dialog (template 103).
#ifndef BROWSER_DEVICE_FILE_SYSTEM_TEMPLATE_H_
#define BROWSER_DEVICE_FILE_SYSTEM_TEMPLATE_H_

#include "platform/dialog_template.h"

// The layout and the Qt dialog meet through these numbers, so keep them distinct. They do not
// follow the screen order: Delete is 1008, below Down with 1010.
constexpr int kDeviceTreeId = 1006;
constexpr int kBrowserExitId = 1;
constexpr int kExpandButtonId = 1007;
constexpr int kUpButtonId = 1009;
constexpr int kDownButtonId = 1010;
constexpr int kDeleteButtonId = 1008;
constexpr int kOpenButtonId = 1012;

const platform::DialogTemplate& DeviceFileSystemTemplate();

#endif  // BROWSER_DEVICE_FILE_SYSTEM_TEMPLATE_H_
