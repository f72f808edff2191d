/*
 * Gives a test program its private runtime folder, made once however often it is asked for, and
 * names the built crypto module to load.
 */
#include "tests/support/test_environment.h"

#include <stdlib.h>

#include "platform/crypto_module.h"
#include "tests/support/temp_dir.h"

const std::string& UseTestRuntimeDirectory() {
  // Lives until the program ends; its destructor removes it.
  static TempDir runtime;
  setenv("RUNTIME_DIRECTORY", runtime.path().c_str(), 1);
  return runtime.path();
}

const char* BuiltCryptoModuleFile() { return ORV_CRYPTO_MODULE_FILE; }

void UseBuiltCryptoModule() { platform::UseCryptoModuleFile(BuiltCryptoModuleFile()); }
