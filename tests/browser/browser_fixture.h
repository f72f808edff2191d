// A small device file system for the browser tests:
//   alpha\x.txt  Zeta\a.txt  Zeta\b.txt  Zeta\Inner\deep.txt
//   .hidden\secret.txt (a hidden folder: its name starts with a dot)
//   aaa.txt  Beta.txt
#ifndef TESTS_BROWSER_BROWSER_FIXTURE_H_
#define TESTS_BROWSER_BROWSER_FIXTURE_H_

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/device_root.h"

class BrowserFixture : public DeviceRootTest {
 protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    for (const char* dir : {"alpha", "Zeta", "Zeta/Inner", ".hidden"}) {
      std::filesystem::create_directory(root_ / dir);
    }
    for (const char* file : {"alpha/x.txt", "Zeta/b.txt", "Zeta/a.txt", "Zeta/Inner/deep.txt",
                             ".hidden/secret.txt", "Beta.txt", "aaa.txt"}) {
      std::ofstream(root_ / file) << file;
    }
  }
  bool Exists(const std::string& name) { return std::filesystem::exists(root_ / name); }
};

#endif  // TESTS_BROWSER_BROWSER_FIXTURE_H_
