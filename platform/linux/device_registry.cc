#include <mutex>

#include "platform/devicefs.h"
#include "platform/registry.h"

namespace platform {

std::shared_ptr<Registry> DeviceRegistry() {
  static std::mutex mutex;
  static std::string openRoot;
  static std::shared_ptr<Registry> current;
  std::string root = DeviceRoot();
  std::lock_guard lock(mutex);
  if (root.empty()) return nullptr;
  if (!current || root != openRoot) {
    // Callers that still hold the registry of an earlier root keep it alive.
    current = OpenRegistryFile(root + "/" + kRegistryFileName);
    openRoot = current ? root : std::string();
  }
  return current;
}

}  // namespace platform
