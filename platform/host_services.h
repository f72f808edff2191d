// Two services of the device that the file packets need: its own host name
// and its table of application fonts.
//
// Threads: any thread.
#ifndef PLATFORM_HOST_SERVICES_H_
#define PLATFORM_HOST_SERVICES_H_

#include <string>
#include <string_view>

namespace platform {

// This device's host name as the socket layer reports it, 8-bit text widened
// with the ANSI code page, letter case kept; empty when there is none.
std::u16string LocalHostName();

// Adds the font file at a device path to this process's table of application
// fonts; false when the path is refused, names nothing, or holds no font the
// system can load.
bool AddApplicationFont(std::u16string_view devicePath);

}  // namespace platform

#endif  // PLATFORM_HOST_SERVICES_H_
