/*
 * Reports the machine's name, empty on failure, and makes a font file available to this process
 * through Fontconfig.
 */
#include <fontconfig/fontconfig.h>
#include <unistd.h>

#include <mutex>

#include "platform/host_services.h"
#include "platform/linux/device_host_path.h"
#include "platform/text.h"

namespace platform {

std::u16string LocalHostName() {
  char buffer[256] = {};
  if (gethostname(buffer, sizeof buffer - 1) != 0) return std::u16string();
  return AnsiToWide(buffer);
}

bool AddApplicationFont(std::u16string_view devicePath) {
  auto host = HostPathOfDeviceFile(devicePath);
  if (!host) return false;
  // Fontconfig's current configuration is shared by the whole process.
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  // A null configuration means the current one, so the font is added for this process and is not
  // installed on the system.
  return FcConfigAppFontAddFile(nullptr, reinterpret_cast<const FcChar8*>(host->c_str())) == FcTrue;
}

}  // namespace platform
