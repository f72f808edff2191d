#include "platform/devicefs.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <vector>

#include "platform/linux/folder_index.h"
#include "platform/temporary_file.h"
#include "platform/text.h"

namespace platform {
namespace {

std::mutex gRootMutex;
std::shared_ptr<const std::string> gRoot;  // guarded by gRootMutex

std::shared_ptr<const std::string> CurrentRoot() {
  std::lock_guard<std::mutex> lock(gRootMutex);
  return gRoot;
}

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// Splits a device path into its segments after "." and ".." are applied.
PathVerdict SplitDevicePath(std::u16string_view path, std::vector<std::u16string_view>& segments) {
  if (path.empty() || path.size() > kMaxDevicePath) return PathVerdict::kInvalidName;
  if (path.size() >= 2 && path[1] == u':') return PathVerdict::kOutsideRoot;  // "C:\..."
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    return PathVerdict::kOutsideRoot;  // "\\server\share", "\\?\..." and "\\.\..."
  }
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    std::u16string_view seg = path.substr(start, end - start);
    if (seg == u"..") {
      if (segments.empty()) return PathVerdict::kOutsideRoot;
      segments.pop_back();
    } else if (!seg.empty() && seg != u".") {
      for (char16_t c : seg) {
        if (IsForbiddenInDeviceName(c)) return PathVerdict::kInvalidName;
      }
      // A write's temporary file, in progress or left by a killed one: a
      // station that could open or delete one could break a write under way.
      if (IsTemporaryName(seg)) return PathVerdict::kInvalidName;
      segments.push_back(seg);
    }
    start = end + 1;
  }
  return PathVerdict::kOk;
}

void Fill(HostPath& out, const struct stat& st) {
  out.exists = true;
  out.mode = st.st_mode;
  out.size = static_cast<uint64_t>(st.st_size);
  out.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  out.inode = st.st_ino;
  out.uid = st.st_uid;
  out.gid = st.st_gid;
}

// Finds the entry of `dir` named `name` regardless of letter case by reading
// the whole folder, where it has no name index; among several spellings the
// smallest wins, so the choice does not depend on the directory's order.
bool FindNoCase(const std::string& dir, std::u16string_view name, std::string& found) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return false;
  bool any = false;
  while (dirent* e = readdir(d.get())) {
    std::string_view entry(e->d_name);
    // A temporary file is no entry of the device's, whatever case mapping
    // makes a name equal to it.
    if (entry == "." || entry == ".." || IsTemporaryName(entry)) continue;
    if (!EqualsNoCase(Utf8ToWide(entry), name)) continue;
    if (!any || entry < found) found = entry;
    any = true;
  }
  return any;
}

// The host spelling of `seg` in the folder `dir` (status `dirStatus`), found
// without regard to letter case: from the folder's name index, or by reading
// the folder where it has none.
bool FindSpelling(const std::string& dir, const struct stat& dirStatus, std::u16string_view seg,
                  std::string& found) {
  switch (FindInFolder(dir, dirStatus, seg, found)) {
    case FolderLookup::kFound:
      return true;
    case FolderLookup::kMissing:
      return false;
    case FolderLookup::kUnindexed:
      break;
  }
  return FindNoCase(dir, seg, found);
}

// Steps from `path`, a folder whose status is `dir` (when `haveDir`), into
// the existing component `seg`. Sets `exists` false when the component does
// not exist, and `inFolder` when `path` is a folder all the same. A link is
// replaced by its canonical target, which must lie inside the root.
PathVerdict StepInto(const std::string& root, std::string& path, std::u16string_view seg,
                     bool followLink, struct stat& dir, bool& haveDir, HostPath& out, bool& exists,
                     bool& inFolder) {
  std::string candidate = path + "/" + WideToUtf8(seg);
  struct stat st {};
  if (lstat(candidate.c_str(), &st) != 0) {
    std::string name;
    inFolder = errno == ENOENT;
    if (inFolder && !haveDir) haveDir = stat(path.c_str(), &dir) == 0;
    if (!inFolder || !haveDir || !FindSpelling(path, dir, seg, name)) {
      path = std::move(candidate);
      exists = false;
      return PathVerdict::kOk;
    }
    candidate = path + "/" + name;
    if (lstat(candidate.c_str(), &st) != 0) {
      path = std::move(candidate);
      exists = false;
      return PathVerdict::kOk;
    }
  }
  if (S_ISLNK(st.st_mode) && followLink) {
    char real[PATH_MAX];
    if (realpath(candidate.c_str(), real) == nullptr) return PathVerdict::kOutsideRoot;
    candidate = real;
    if (!IsInsideDirectory(root, candidate)) return PathVerdict::kOutsideRoot;
    if (stat(candidate.c_str(), &st) != 0) return PathVerdict::kOutsideRoot;
  }
  path = std::move(candidate);
  Fill(out, st);
  dir = st;
  haveDir = true;
  inFolder = true;
  return PathVerdict::kOk;
}

}  // namespace

bool IsInsideDirectory(const std::string& dir, const std::string& path) {
  if (path == dir) return true;
  if (dir == "/") return !path.empty() && path[0] == '/';
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

bool SetDeviceRoot(const std::string& hostDirectory) {
  char real[PATH_MAX];
  if (realpath(hostDirectory.c_str(), real) == nullptr) return false;
  struct stat st {};
  if (stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  auto root = std::make_shared<const std::string>(real);
  std::lock_guard<std::mutex> lock(gRootMutex);
  gRoot = std::move(root);
  return true;
}

std::string DeviceRoot() {
  auto root = CurrentRoot();
  return root ? *root : std::string();
}

const ApplicationDirectoryRecord& ApplicationDirectories() {
  static const ApplicationDirectoryRecord record{u"\\", u"\\", u"\\"};
  return record;
}

const std::u16string& ApplicationDirectory() { return ApplicationDirectories().programDirectory; }

PathVerdict ResolveDevicePath(std::u16string_view devicePath, HostPath& out, LastLink last) {
  out = HostPath{};
  auto root = CurrentRoot();
  if (!root) return PathVerdict::kNoRoot;
  std::vector<std::u16string_view> segments;
  PathVerdict verdict = SplitDevicePath(devicePath, segments);
  if (verdict != PathVerdict::kOk) return verdict;

  std::string path = *root;
  struct stat dir {};
  bool haveDir = false;
  if (segments.empty()) {
    if (stat(path.c_str(), &dir) != 0) return PathVerdict::kNoRoot;
    Fill(out, dir);
  }
  bool exists = true;
  bool inFolder = false;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (!exists) {
      path += "/" + WideToUtf8(segments[i]);
      inFolder = false;
      continue;
    }
    bool follow = i + 1 < segments.size() || last == LastLink::kFollow;
    verdict = StepInto(*root, path, segments[i], follow, dir, haveDir, out, exists, inFolder);
    if (verdict != PathVerdict::kOk) return verdict;
  }
  if (!exists) {
    HostPath missing;
    missing.path = std::move(path);
    missing.inFolder = inFolder;
    out = std::move(missing);
    return PathVerdict::kOk;
  }
  out.path = std::move(path);
  out.inFolder = !segments.empty();
  return PathVerdict::kOk;
}

bool IsDirectoryEntry(const HostPath& entry) { return entry.exists && S_ISDIR(entry.mode); }
bool IsReadOnlyEntry(const HostPath& entry) { return entry.exists && (entry.mode & S_IWUSR) == 0; }

// ':' would also open a second data stream on the panel; the wildcards
// belong to search patterns, not to names.
bool IsForbiddenInDeviceName(char16_t c) {
  if (c < 0x20) return true;
  switch (c) {
    case u':':
    case u'*':
    case u'?':
    case u'"':
    case u'<':
    case u'>':
    case u'|':
      return true;
    default:
      return false;
  }
}

std::u16string DescribeVerdict(PathVerdict verdict) {
  switch (verdict) {
    case PathVerdict::kOk:
      return u"ok";
    case PathVerdict::kInvalidName:
      return u"not a valid device path";
    case PathVerdict::kOutsideRoot:
      return u"outside the device root";
    case PathVerdict::kNoRoot:
      return u"no device root";
  }
  return u"refused";
}

}  // namespace platform
