#include "platform/shared_library.h"

#include <dlfcn.h>

namespace platform {

void* LibrarySymbol(const char* library, const char* symbol) {
  // Each load only counts up the library's users when it is there already;
  // nothing unloads it, so the address stays valid.
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  return dlsym(handle, symbol);
}

}  // namespace platform
