#include <dlfcn.h>
#include <unistd.h>

#include <mutex>

#include "platform/crypto_module.h"
#include "platform/process_info.h"
#include "platform/socket.h"

namespace platform {
namespace {

using Entry = const CryptoModule* (*)(int, const CryptoSocketCalls*);

const CryptoSocketCalls kProgramCalls{ReceiveAvailable, SendSome};

struct ModuleState {
  std::mutex lock;
  bool tried = false;
  const CryptoModule* module = nullptr;  // guarded by lock
  std::string error;                     // guarded by lock; why there is none
  std::string file;                      // guarded by lock; a test's file, else empty
};

ModuleState& State() {
  static ModuleState* state = new ModuleState;  // left for calls at exit
  return *state;
}

const CryptoModule* LoadFile(const std::string& path, std::string& error) {
  // RTLD_LOCAL: the crypto library's names stay the module's. Never closed:
  // what the module made lives as long as the process.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    error = why != nullptr ? why : path + ": cannot be loaded";
    return nullptr;
  }
  auto entry = reinterpret_cast<Entry>(dlsym(handle, kCryptoModuleEntry));
  if (entry == nullptr) {
    error = path + ": no " + kCryptoModuleEntry;
    return nullptr;
  }
  const CryptoModule* module = entry(kCryptoInterfaceVersion, &kProgramCalls);
  if (module == nullptr) error = path + ": a module of another version of the program";
  return module;
}

const CryptoModule* Load(const std::string& testFile, std::string& error) {
  if (!testFile.empty()) return LoadFile(testFile, error);
  std::string self = ExecutablePath();
  size_t slash = self.rfind('/');
  if (slash == std::string::npos) {
    error = "the program's own path is not known";
    return nullptr;
  }
  std::string folder = self.substr(0, slash + 1);
  std::string looked;
  for (const std::string& place : CryptoModulePlaces()) {
    std::string path = folder + place;
    // A missing file is looked for further; one that is there but does not
    // load is the answer (a broken installation, said as it is).
    if (access(path.c_str(), F_OK) != 0) {
      looked += (looked.empty() ? "" : ", ") + path;
      continue;
    }
    return LoadFile(path, error);
  }
  error = std::string("no ") + kCryptoModuleFile + " (looked for " + looked + ")";
  return nullptr;
}

}  // namespace

std::vector<std::string> CryptoModulePlaces() {
  std::vector<std::string> places = {kCryptoModuleFile};
#ifdef ORV_CRYPTO_INSTALL_FOLDER
  places.push_back(std::string(ORV_CRYPTO_INSTALL_FOLDER) + "/" + kCryptoModuleFile);
#endif
  return places;
}

const CryptoModule* CryptoModuleOrError(std::string* error) {
  ModuleState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  if (!state.tried) {
    state.tried = true;
    state.module = Load(state.file, state.error);
  }
  if (state.module == nullptr && error != nullptr) {
    *error = "the crypto module cannot be loaded: " + state.error;
  }
  return state.module;
}

const CryptoSocketCalls& ProgramSocketCalls() { return kProgramCalls; }

void UseLinkedCryptoModule(const CryptoModule* module) {
  ModuleState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.tried = true;
  state.module = module;
  state.error = module == nullptr ? "the linked module refused this program's version" : "";
}

void UseCryptoModuleFile(const std::string& path) {
  ModuleState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.tried = false;
  state.module = nullptr;
  state.file = path;
}

}  // namespace platform
