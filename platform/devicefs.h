// The device's file system on the host. The panel names files with device paths
// ("\Prj\A.ZPP": UTF-16, backslash separators, rooted at the program's folder).
// Here the program's folder is one host directory, the device root, and every
// device path maps below it; no device path, however written, reaches outside.
// The rules are written down in platform/README.md.
//
// Threads: any thread may resolve paths. The root is set once at start-up (tests
// set it per fixture); resolutions running while it changes use either root.
#ifndef PLATFORM_DEVICEFS_H_
#define PLATFORM_DEVICEFS_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Longest device path the panel can name (its path limit less the terminator).
constexpr size_t kMaxDevicePath = 259;

// Sets the device root to an existing host directory (stored canonical, without
// symbolic links). Returns false and keeps the old root when it is no directory.
bool SetDeviceRoot(const std::string& hostDirectory);
// The canonical host directory of the device root; empty until set.
std::string DeviceRoot();

// The application directory record: the program's own folder with a trailing
// backslash, as the log base, profile and program directories. The program's
// folder is the device root, so all three are "\".
struct ApplicationDirectoryRecord {
  std::u16string logBaseDirectory;
  std::u16string profileDirectory;
  std::u16string programDirectory;
};
const ApplicationDirectoryRecord& ApplicationDirectories();
const std::u16string& ApplicationDirectory();

enum class PathVerdict {
  kOk,
  kInvalidName,  // empty, too long, or a character no panel name may hold
  kOutsideRoot,  // drive letter, "\\server\share", ".." above the root, link out of the root
  kNoRoot,       // SetDeviceRoot was never called
};

// How the last component is taken when it is a symbolic link.
enum class LastLink { kFollow, kKeep };

// A device path mapped to the host. Components that exist are taken with the
// host's spelling; the rest are as given.
struct HostPath {
  std::string path;
  bool exists = false;  // the whole path exists
  uint32_t mode = 0;    // st_mode of the entry (of a link's target when followed)
  uint64_t size = 0;
  int64_t mtimeNs = 0;  // modification time, ns since 1970
  uint64_t inode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  // The folder that holds the entry exists (also when the entry does not);
  // false for the root itself.
  bool inFolder = false;
};

// Maps a device path to its host path below the device root.
// Backslash and "/" both separate; a path without a leading separator is
// rooted too (the panel has no current directory). "." segments and empty
// segments are dropped; ".." takes back the previous segment. Each existing
// component is matched without regard to letter case (an exact match first);
// the exact spelling costs one status query per component, another spelling
// one lookup in the folder's name index (platform/linux/folder_index.h).
// A symbolic link is followed only when its target lies inside the root.
PathVerdict ResolveDevicePath(std::u16string_view devicePath, HostPath& out,
                              LastLink last = LastLink::kFollow);

// What the mode of a resolved entry says: a directory; no write permission
// for its owner (the read-only attribute).
bool IsDirectoryEntry(const HostPath& entry);
bool IsReadOnlyEntry(const HostPath& entry);

// Characters no device name may hold: control characters and : * ? " < > |
// (the separators aside). A station checks its names with the same rule.
bool IsForbiddenInDeviceName(char16_t c);

// True when the canonical host path `path` is `dir` or lies below it.
bool IsInsideDirectory(const std::string& dir, const std::string& path);

// Text for a refusal, for log records ("outside the device root", ...).
std::u16string DescribeVerdict(PathVerdict verdict);

}  // namespace platform

#endif  // PLATFORM_DEVICEFS_H_
