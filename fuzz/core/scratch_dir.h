// A fresh folder for a fuzz target's files. It lies in memory (/dev/shm) when
// the machine offers that: the profile and file packets are written with a
// sync each, which on a disk would hold every input up for milliseconds.
#ifndef FUZZ_CORE_SCRATCH_DIR_H_
#define FUZZ_CORE_SCRATCH_DIR_H_

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

inline std::string MakeScratchDir(const char* prefix) {
  std::filesystem::path parent = "/dev/shm";
  if (access(parent.c_str(), W_OK) != 0) parent = std::filesystem::temp_directory_path();
  std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
  return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

#endif  // FUZZ_CORE_SCRATCH_DIR_H_
