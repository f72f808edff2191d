// Test programs that show dialogs: without a display they draw on Qt's
// offscreen platform, so they run headless and at build time as well.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>

#include "tests/support/test_environment.h"

void RegisterClassesForTests();

int main(int argc, char** argv) {
  if (getenv("DISPLAY") == nullptr && getenv("QT_QPA_PLATFORM") == nullptr) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  QApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  UseTestRuntimeDirectory();
  UseBuiltCryptoModule();
  RegisterClassesForTests();
  return RUN_ALL_TESTS();
}
