#include "platform/runtime_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>

#include "platform/devicefs.h"

namespace platform {
namespace {

// Names beyond this many taken by other roots mean something is wrong with
// the runtime directory, not that the hash is unlucky.
constexpr int kMaxNameTries = 16;

uint64_t Fnv1a64(const std::string& text) {
  uint64_t h = 0xcbf29ce484222325u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3u;
  }
  return h;
}

std::string FolderName(uint64_t hash, int attempt) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(hash));
  std::string name = buf;
  if (attempt > 0) name += "-" + std::to_string(attempt);
  return name;
}

std::string ErrorText(int error) {
  char buf[128];
  return strerror_r(error, buf, sizeof buf);
}

// The root a folder belongs to; nullopt when it names none.
std::optional<std::string> RootOfFolder(const std::string& folder) {
  int fd = open((folder + "/" + kRuntimeRootFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text(4097, '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t r = read(fd, text.data() + got, text.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(fd);
  text.resize(got);
  if (text.empty() || text.back() != '\n') return std::nullopt;
  text.pop_back();
  return text;
}

// Makes `folder` naming `root`, whole or not at all: it is built under a
// temporary name and renamed into place, so a second service of the same root
// starting at the same moment never sees it without its root file.
// Returns 0, or the errno of the failure (EEXIST: someone else made it first).
int MakeFolder(const std::string& base, const std::string& folder, const std::string& root) {
  std::string temp = base + "/.new-XXXXXX";
  if (mkdtemp(temp.data()) == nullptr) return errno;
  std::string file = temp + "/" + kRuntimeRootFile;
  std::string text = root + "\n";
  int error = 0;
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = errno;
  } else {
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) error = EIO;
    if (close(fd) != 0 && error == 0) error = errno;
  }
  if (error == 0 && rename(temp.c_str(), folder.c_str()) == 0) return 0;
  if (error == 0) error = errno == ENOTEMPTY ? EEXIST : errno;
  unlink(file.c_str());
  rmdir(temp.c_str());
  return error;
}

PrivateStateFolder Problem(std::string text) { return {std::string(), std::move(text)}; }

}  // namespace

std::string ChooseRuntimeDirectory(const char* runtimeDirectory, bool superuser,
                                   const char* xdgRuntimeDir) {
  if (runtimeDirectory != nullptr && runtimeDirectory[0] == '/') {
    std::string first = runtimeDirectory;
    return first.substr(0, first.find(':'));
  }
  if (superuser) return std::string("/run/") + kRuntimeFolderName;
  if (xdgRuntimeDir != nullptr && xdgRuntimeDir[0] == '/') {
    return std::string(xdgRuntimeDir) + "/" + kRuntimeFolderName;
  }
  return std::string();
}

PrivateStateFolder PrivateStateFolderOfRoot() {
  std::string root = DeviceRoot();
  if (root.empty()) return Problem("no device root");
  std::string base = ChooseRuntimeDirectory(getenv("RUNTIME_DIRECTORY"), geteuid() == 0,
                                            getenv("XDG_RUNTIME_DIR"));
  if (base.empty()) {
    return Problem("no runtime directory: neither RUNTIME_DIRECTORY nor XDG_RUNTIME_DIR is set");
  }
  if (mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) {
    return Problem("runtime directory " + base + " cannot be made: " + ErrorText(errno));
  }
  struct stat st {};
  if (lstat(base.c_str(), &st) != 0) {
    return Problem("runtime directory " + base + ": " + ErrorText(errno));
  }
  // Whoever may write there could put their own sockets in place of ours.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    return Problem("runtime directory " + base +
                   " is not a directory of this user closed to others");
  }
  uint64_t hash = Fnv1a64(root);
  bool retried = false;
  for (int attempt = 0; attempt < kMaxNameTries; ++attempt) {
    std::string folder = base + "/" + FolderName(hash, attempt);
    if (RootOfFolder(folder) == root) return {folder, std::string()};
    struct stat existing {};
    if (lstat(folder.c_str(), &existing) == 0) continue;  // another root's
    int error = MakeFolder(base, folder, root);
    if (error == 0) return {folder, std::string()};
    if (error != EEXIST) {
      return Problem("private folder " + folder + " cannot be made: " + ErrorText(error));
    }
    // Made by someone else a moment ago: look at it once more.
    if (!retried) {
      retried = true;
      --attempt;
    }
  }
  return Problem("runtime directory " + base + " holds no free folder for the root " + root);
}

}  // namespace platform
