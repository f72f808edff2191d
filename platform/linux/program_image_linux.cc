#include "platform/program_image.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/process_info.h"

namespace platform {

std::string FindProgramBesideThisOne(const std::vector<std::string>& relativePaths) {
  std::string self = ExecutablePath();
  size_t slash = self.rfind('/');
  if (slash == std::string::npos) return {};
  std::string folder = self.substr(0, slash + 1);
  for (const std::string& relative : relativePaths) {
    std::string candidate = folder + relative;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

std::string ReplaceThisProgram(const std::string& path, char* const* argv) {
  execv(path.c_str(), argv);
  return std::strerror(errno);
}

}  // namespace platform
