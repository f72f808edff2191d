#include "platform/temporary_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <vector>

namespace platform {
namespace {

constexpr std::string_view kMark = ".orvela-temp.";
// Filled with letters and digits.
constexpr size_t kUniqueChars = 6;

template <typename Char>
bool IsAsciiAlnum(Char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

template <typename Char>
Char AsciiLower(Char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<Char>(c - 'A' + 'a') : c;
}

template <typename Char>
bool IsTemporary(std::basic_string_view<Char> name) {
  // "." NAME MARK UNIQUE; NAME is empty only when the writer was given no name.
  if (name.size() < 1 + kMark.size() + kUniqueChars || name[0] != '.') return false;
  size_t unique = name.size() - kUniqueChars;
  for (size_t i = unique; i < name.size(); ++i) {
    if (!IsAsciiAlnum(name[i])) return false;
  }
  size_t mark = unique - kMark.size();
  for (size_t i = 0; i < kMark.size(); ++i) {
    if (AsciiLower(name[mark + i]) != static_cast<Char>(kMark[i])) return false;
  }
  return true;
}

// The name template for a file beside one named `name`. A name near the
// host's limit is cut, at the start of a character, so that the template fits.
std::string NameTemplate(std::string_view name) {
  constexpr size_t kFixed = 1 + kMark.size() + kUniqueChars;
  size_t keep = name.size();
  if (keep + kFixed > NAME_MAX) {
    keep = NAME_MAX - kFixed;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  }
  std::string text = ".";
  text += name.substr(0, keep);
  text += kMark;
  text.append(kUniqueChars, 'X');
  return text;
}

}  // namespace

bool IsTemporaryName(std::string_view name) { return IsTemporary(name); }
bool IsTemporaryName(std::u16string_view name) { return IsTemporary(name); }

int CreateTemporaryFile(const std::string& target, std::string& path, unsigned mode) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Seeded once per thread: the names need to differ, and O_EXCL keeps a
  // guessed one from being taken over.
  thread_local std::mt19937_64 random{std::random_device{}()};
  size_t slash = target.rfind('/');
  size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
  path = target.substr(0, nameAt) + NameTemplate(std::string_view(target).substr(nameAt));
  const size_t unique = path.size() - kUniqueChars;
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t bits = random();
    for (size_t i = 0; i < kUniqueChars; ++i, bits /= 62) path[unique + i] = kAlphabet[bits % 62];
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  static_cast<mode_t>(mode));
    if (fd >= 0) return fd;
    if (errno != EEXIST) break;
  }
  path.clear();
  return -1;
}

TemporarySweep RemoveTemporaryFiles(const std::string& root) {
  TemporarySweep sweep;
  std::vector<std::string> pending{root};
  while (!pending.empty()) {
    std::string directory = std::move(pending.back());
    pending.pop_back();
    // O_NOFOLLOW: a directory swapped for a link since it was listed is not entered.
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
    if (dir == nullptr) {
      if (fd >= 0) close(fd);
      ++sweep.unreadable;
      continue;
    }
    while (dirent* e = readdir(dir)) {
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        pending.push_back(directory + "/" + e->d_name);
      } else if (type == DT_REG && IsTemporaryName(name)) {
        if (unlinkat(fd, e->d_name, 0) == 0) {
          ++sweep.removed;
        } else {
          ++sweep.failed;
        }
      }
    }
    closedir(dir);
  }
  return sweep;
}

}  // namespace platform
