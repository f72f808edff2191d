// Test programs register every archivable class they link before any test
// runs, as the service does before its main code.
#include <gtest/gtest.h>

#include "tests/support/test_environment.h"

// Each test program defines this to register the classes it links.
void RegisterClassesForTests();

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  UseTestRuntimeDirectory();
  UseBuiltCryptoModule();
  RegisterClassesForTests();
  return RUN_ALL_TESTS();
}
