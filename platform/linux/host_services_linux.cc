#include <dlfcn.h>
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

namespace {

using AddFontFile = decltype(&FcConfigAppFontAddFile);

// Fontconfig is loaded on the first font a project installs, not at every
// start: with the libraries it needs it is a third of what a headless start
// resolves. When the dialog has loaded it already, this is the same copy,
// whose font table the dialog draws from.
AddFontFile FontconfigAddFontFile() {
  static const AddFontFile add = [] {
    void* library = dlopen("libfontconfig.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return AddFontFile{nullptr};
    // Stays loaded: the fonts added live in the library's configuration.
    return reinterpret_cast<AddFontFile>(dlsym(library, "FcConfigAppFontAddFile"));
  }();
  return add;
}

}  // namespace

bool AddApplicationFont(std::u16string_view devicePath) {
  auto host = HostPathOfDeviceFile(devicePath);
  if (!host) return false;
  AddFontFile add = FontconfigAddFontFile();
  if (add == nullptr) return false;
  // Fontconfig's current configuration is shared by the whole process.
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  return add(nullptr, reinterpret_cast<const FcChar8*>(host->c_str())) == FcTrue;
}

}  // namespace platform
