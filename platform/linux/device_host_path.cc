/*
 * Maps between device paths and host paths, with the device root as the common base.
 */
#include "platform/linux/device_host_path.h"

#include "platform/devicefs.h"
#include "platform/text.h"

namespace platform {

std::optional<std::string> HostPathOfDeviceFile(std::u16string_view devicePath) {
  HostPath host;
  if (ResolveDevicePath(devicePath, host) != PathVerdict::kOk || !host.exists) return std::nullopt;
  return host.path;
}

std::u16string DevicePathOfHostFile(const std::string& hostPath) {
  std::string root = DeviceRoot();
  // Tested before substr, which must cut off only a real root prefix.
  if (root.empty() || !IsInsideDirectory(root, hostPath)) return Utf8ToWide(hostPath);
  std::u16string device = Utf8ToWide(hostPath.substr(root.size()));
  for (char16_t& c : device) {
    if (c == u'/') c = u'\\';
  }
  // The root itself leaves nothing, and becomes "\".
  if (device.empty() || device.front() != u'\\') device.insert(device.begin(), u'\\');
  return device;
}

}  // namespace platform
