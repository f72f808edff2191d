// A temporary device root for tests: BASE/root is set as the device root for
// the life of the object, BASE/outside is a place outside it; BASE is removed
// afterwards.
#ifndef TESTS_PLATFORM_TEMP_ROOT_H_
#define TESTS_PLATFORM_TEMP_ROOT_H_

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/devicefs.h"

class TempRoot {
 public:
  TempRoot() {
    std::string pattern = "/tmp/orv-root-XXXXXX";
    base_ = mkdtemp(pattern.data());
    host_ = base_ + "/root";
    std::filesystem::create_directories(host_);
    std::filesystem::create_directories(Outside());
    platform::SetDeviceRoot(host_);
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  // Host path of a path relative to the root ("prj/a.zpp").
  std::string Host(std::string_view relative = {}) const {
    return relative.empty() ? host_ : host_ + "/" + std::string(relative);
  }
  std::string Outside(std::string_view relative = {}) const {
    std::string dir = base_ + "/outside";
    return relative.empty() ? dir : dir + "/" + std::string(relative);
  }
  void MakeDir(std::string_view relative) const {
    std::filesystem::create_directories(Host(relative));
  }
  void MakeFile(std::string_view relative, std::string_view content = "x") const {
    std::filesystem::create_directories(std::filesystem::path(Host(relative)).parent_path());
    std::ofstream(Host(relative), std::ios::binary) << content;
  }
  std::string Read(std::string_view relative) const {
    std::ifstream in(Host(relative), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool Exists(std::string_view relative) const {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(Host(relative), ec));
  }

 private:
  std::string base_;
  std::string host_;
};

#endif  // TESTS_PLATFORM_TEMP_ROOT_H_
