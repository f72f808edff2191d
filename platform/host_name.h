// Names of hosts as the panel shows them.
#ifndef PLATFORM_HOST_NAME_H_
#define PLATFORM_HOST_NAME_H_

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A station or device name as the panel shows it: this device's own host name
// when none is given (asked once per process, and its canonical name kept
// once a lookup found it); a name that is not a dotted IPv4 address is
// replaced by its canonical name when the lookup knows it; upper-cased.
std::u16string ResolveHostName(std::optional<std::u16string_view> name = std::nullopt);

}  // namespace platform

#endif  // PLATFORM_HOST_NAME_H_
