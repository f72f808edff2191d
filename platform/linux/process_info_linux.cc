/*
 * Gives the ids of the running process and thread, the path of its executable, and the path of a
 * loaded module found by file name without regard to case.
 */
#include "platform/process_info.h"

#include <link.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>

#include "platform/text.h"

namespace platform {

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

uint32_t CurrentThreadId() {
  // Every record asks for it; a system call per record would dominate.
  thread_local const uint32_t tid = static_cast<uint32_t>(gettid());
  return tid;
}

std::string ExecutablePath() {
  std::array<char, 4096> buf{};
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink cuts a long path without saying so; a full buffer may hold a partial path and counts
  // as failure.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::string LoadedModulePath(std::u16string_view fileName) {
  std::string self = ExecutablePath();
  // Checked first because the loader's list below gives the main program an empty name.
  if (EqualsNoCase(Utf8ToWide(self.substr(self.rfind('/') + 1)), fileName)) return self;
  struct Search {
    std::string want;
    std::string found;
  } search{WideToUtf8(ToUpper(fileName)), {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        std::string file = info->dlpi_name ? info->dlpi_name : "";
        std::string base = file.substr(file.rfind('/') + 1);
        if (!base.empty() && WideToUtf8(ToUpper(Utf8ToWide(base))) == s->want) {
          s->found = file;
          // A nonzero return ends the walk, so the first match wins.
          return 1;
        }
        return 0;
      },
      &search);
  return search.found;
}

}  // namespace platform
