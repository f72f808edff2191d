// A fresh device root for one test, with the test programs and libraries of
// the project copied in under panel-style names.
#ifndef TESTS_SUPPORT_DEVICE_ROOT_H_
#define TESTS_SUPPORT_DEVICE_ROOT_H_

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/devicefs.h"
#include "tests/support/temp_dir.h"

class DeviceRootTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(platform::SetDeviceRoot(root_.path())); }

  // Copies a host file into the root under `name`, keeping its permissions.
  void Install(const std::string& hostFile, const std::string& name) {
    std::filesystem::copy_file(hostFile, root_ / name,
                               std::filesystem::copy_options::overwrite_existing);
  }

  TempDir root_;
};

// Waits for a condition another process brings about; false when it did not
// come within the time-out.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

#endif  // TESTS_SUPPORT_DEVICE_ROOT_H_
