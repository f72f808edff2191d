// A temporary device root for benchmarks, removed at exit.
#ifndef BENCH_CD_TOOLS_BENCH_ROOT_H_
#define BENCH_CD_TOOLS_BENCH_ROOT_H_

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/devicefs.h"

class BenchRoot {
 public:
  // mkdtemp replaces the X's in place, so the pattern must be a writable string.
  BenchRoot() {
    std::string pattern = "/tmp/orv-bench-XXXXXX";
    dir_ = mkdtemp(pattern.data());
    platform::SetDeviceRoot(dir_);
  }
  // The error_code overload keeps a failed removal from throwing.
  ~BenchRoot() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A copy's destructor would remove the directory still used by the original.
  BenchRoot(const BenchRoot&) = delete;
  BenchRoot& operator=(const BenchRoot&) = delete;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

#endif  // BENCH_CD_TOOLS_BENCH_ROOT_H_
