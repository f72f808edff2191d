/*
 * Describes the dialog as a tree on the left and six buttons in one column on the right, each 24
 * high and 29 below the one before.
 */
#include "browser/device_file_system_template.h"

// The static is built at the first call and lives until the program ends, so callers may keep the
// reference.
const platform::DialogTemplate& DeviceFileSystemTemplate() {
  using platform::ControlKind;
  // The template names its font without a size; the panel's dialog size 8.
  static const platform::DialogTemplate dialog{
      103,
      u"Device file system:",
      u"Tahoma",
      8,
      262,
      184,
      {
          {kDeviceTreeId, ControlKind::kTreeView, u"Tree1", {7, 7, 191, 170}},
          {kBrowserExitId, ControlKind::kPushButton, u"Exit", {204, 8, 50, 24}},
          {kExpandButtonId, ControlKind::kPushButton, u"Expand", {204, 37, 50, 24}},
          {kUpButtonId, ControlKind::kPushButton, u"Up", {204, 66, 50, 24}},
          {kDownButtonId, ControlKind::kPushButton, u"Down", {204, 95, 50, 24}},
          {kDeleteButtonId, ControlKind::kPushButton, u"Delete", {204, 124, 50, 24}},
          {kOpenButtonId, ControlKind::kPushButton, u"Open", {204, 153, 50, 24}},
      }};
  return dialog;
}
