// The few questions the Linux layers ask of the device root mapping.
#ifndef PLATFORM_LINUX_DEVICE_HOST_PATH_H_
#define PLATFORM_LINUX_DEVICE_HOST_PATH_H_

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Host path of an existing file named by a device path; nullopt when the path
// is refused or names nothing.
std::optional<std::string> HostPathOfDeviceFile(std::u16string_view devicePath);
// Device path ("\dir\name") of a host file inside the device root; the host
// path itself, as UTF-16, for a file outside it.
std::u16string DevicePathOfHostFile(const std::string& hostPath);

}  // namespace platform

#endif  // PLATFORM_LINUX_DEVICE_HOST_PATH_H_
