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
#include "tests/support/wait.h"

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

#endif  // TESTS_SUPPORT_DEVICE_ROOT_H_
