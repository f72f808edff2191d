/*
 * Carries out file operations named by device paths on the Linux file system and reports each
 * outcome as an FsResult. A device path first goes through ResolveDevicePath, which yields a host
 * path or a verdict that becomes kRefused; errors of the system calls are translated in
 * ResultFromErrno. Attributes are put together from mode bits, the name and an extended attribute.
 * Writes fill a temporary file that then replaces the target, and a directory search hides such
 * files. The search keeps its directory open from First through Next until the entries run out or
 * it is closed.
 */
#include "platform/devicefile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/linux/file_status.h"
#include "platform/temporary_file.h"
#include "platform/text.h"

namespace platform {
namespace {

FsCause CauseOf(int e) {
  switch (e) {
    case ENOSPC:
    case EDQUOT:
      return FsCause::kDiskFull;
    case EINVAL:
      return FsCause::kInvalidArgument;
    default:
      return FsCause::kOther;
  }
}

FsResult Refused(PathVerdict verdict) { return {FsError::kRefused, verdict, 0, FsCause::kOther}; }
FsResult Error(FsError error, int osError = 0) {
  return {error, PathVerdict::kOk, osError, CauseOf(osError)};
}

}  // namespace

// ENOTDIR counts as not found, since a path through a plain file names nothing; a read-only file
// system and a directory used as a file count as access denied. The number itself is kept for
// DescribeResult.
FsResult ResultFromErrno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return Error(FsError::kNotFound, e);
    case EEXIST:
      return Error(FsError::kExists, e);
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return Error(FsError::kAccessDenied, e);
    case ENOTEMPTY:
      return Error(FsError::kNotEmpty, e);
    default:
      return Error(FsError::kIo, e);
  }
}

namespace {

FsResult FromErrno(int e) { return ResultFromErrno(e); }

bool IsReadOnlyMode(uint32_t mode) { return (mode & S_IWUSR) == 0; }

FileTime FromStatx(const statx_timestamp& ts) {
  if (ts.tv_sec < 0) return 0;
  return UnixSecondsToFileTime(ts.tv_sec) + static_cast<FileTime>(ts.tv_nsec / 100);
}

uint32_t StoredBits(const std::string& hostPath) {
  unsigned char byte = 0;
  // A missing attribute, a file system without them and a value longer than one byte all give
  // something other than 1, and so no stored bits. The mask keeps attributes that are derived
  // elsewhere from being taken from the disk.
  if (getxattr(hostPath.c_str(), kAttributeXattr, &byte, 1) != 1) return 0;
  return byte & kAttrStoredBits;
}

constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_BTIME;

// Fills `out` from the status of the entry at `hostPath` (a link already followed).
void FillFindData(const struct statx& stx, const std::string& hostPath, std::string_view name,
                  bool isLink, FindData& out) {
  uint32_t attributes = StoredBits(hostPath);
  if (S_ISDIR(stx.stx_mode)) attributes |= kAttrDirectory;
  if (IsReadOnlyMode(stx.stx_mode)) attributes |= kAttrReadOnly;
  if (!name.empty() && name[0] == '.') attributes |= kAttrHidden;
  if (isLink) attributes |= kAttrReparsePoint;
  if (attributes == 0) attributes = kAttrNormal;
  out.attributes = attributes;
  out.creationTime = (stx.stx_mask & STATX_BTIME) ? FromStatx(stx.stx_btime) : 0;
  out.lastAccessTime = FromStatx(stx.stx_atime);
  out.lastWriteTime = FromStatx(stx.stx_mtime);
  out.fileSizeHigh = static_cast<uint32_t>(stx.stx_size >> 32);
  out.fileSizeLow = static_cast<uint32_t>(stx.stx_size);
  out.objectId = static_cast<uint32_t>(stx.stx_ino);
  out.fileName = Utf8ToWide(name);
}

bool MatchesEverything(std::u16string_view pattern) { return pattern == u"*" || pattern == u"*.*"; }

std::string_view LastComponent(const std::string& hostPath) {
  size_t slash = hostPath.rfind('/');
  return slash == std::string::npos ? std::string_view(hostPath)
                                    : std::string_view(hostPath).substr(slash + 1);
}

// Resolves a path that must exist.
FsResult ResolveExisting(std::u16string_view devicePath, HostPath& host,
                         LastLink last = LastLink::kFollow) {
  PathVerdict verdict = ResolveDevicePath(devicePath, host, last);
  if (verdict != PathVerdict::kOk) return Refused(verdict);
  if (!host.exists) return Error(FsError::kNotFound, ENOENT);
  return {};
}

// Remembers just the last '*': on a mismatch that star takes one more character and the match goes
// on from there, without recursion. For A*C on ABCC the star first takes B; a C is then left over,
// so it takes BC and the second C matches. Both texts must already be in upper case.
bool MatchUpper(std::u16string_view p, std::u16string_view n) {
  size_t pi = 0, ni = 0, starP = std::u16string_view::npos, starN = 0;
  while (ni < n.size()) {
    if (pi < p.size() && (p[pi] == u'?' || p[pi] == n[ni])) {
      ++pi;
      ++ni;
    } else if (pi < p.size() && p[pi] == u'*') {
      starP = pi++;
      starN = ni;
    } else if (starP != std::u16string_view::npos) {
      pi = starP + 1;
      ni = ++starN;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == u'*') ++pi;
  return pi == p.size();
}

FsResult WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return FromErrno(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

timespec TimespecOfFileTime(FileTime ft) {
  // UTIME_OMIT makes utimensat leave that time as it is, so a zero FileTime means no change.
  timespec ts{0, UTIME_OMIT};
  if (ft == 0) return ts;
  int64_t ticks = static_cast<int64_t>(ft - kUnixEpochAsFileTime);
  if (ft < kUnixEpochAsFileTime) ticks = -static_cast<int64_t>(kUnixEpochAsFileTime - ft);
  ts.tv_sec = ticks / static_cast<int64_t>(kFileTimePerSecond);
  ts.tv_nsec = (ticks % static_cast<int64_t>(kFileTimePerSecond)) * 100;
  // Division rounds toward zero, but tv_nsec may not be negative. Half a second before 1970 is
  // -5,000,000 ticks: 0 seconds and -500,000,000 ns, corrected to -1 second and 500,000,000 ns.
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1'000'000'000;
    --ts.tv_sec;
  }
  return ts;
}

std::u16string DescribeResult(const FsResult& result) {
  if (result.error == FsError::kRefused) return DescribeVerdict(result.verdict);
  if (result.error == FsError::kTooLarge) return u"file too large";
  if (result.error == FsError::kSharingViolation) return u"sharing violation";
  // An osError of 0 marks a refusal decided in this code, such as a read-only file in DeleteFile;
  // strerror would call it a success.
  if (result.error == FsError::kAccessDenied && result.osError == 0) return u"access denied";
  if (result.osError != 0) return Utf8ToWide(strerror(result.osError));
  return result.ok() ? u"ok" : u"failed";
}

FsResult GetFileData(std::u16string_view devicePath, FindData& out) {
  HostPath host;
  FsResult r = ResolveExisting(devicePath, host);
  if (!r.ok()) return r;
  struct statx stx {};
  if (statx(AT_FDCWD, host.path.c_str(), 0, kStatxMask, &stx) != 0) return FromErrno(errno);
  FillFindData(stx, host.path, LastComponent(host.path), false, out);
  return {};
}

FsResult SetFileAttributes(std::u16string_view devicePath, uint32_t attributes) {
  HostPath host;
  FsResult r = ResolveExisting(devicePath, host);
  if (!r.ok()) return r;
  mode_t mode = host.mode & 07777;
  mode_t wanted = ModeForAttributes(mode, (attributes & kAttrReadOnly) != 0);
  if (wanted != mode && chmod(host.path.c_str(), wanted) != 0) return FromErrno(errno);
  unsigned char bits = static_cast<unsigned char>(attributes & kAttrStoredBits);
  int rc = bits != 0 ? setxattr(host.path.c_str(), kAttributeXattr, &bits, 1, 0)
                     : removexattr(host.path.c_str(), kAttributeXattr);
  // Removing an attribute that was not there is a success. So is a file system without extended
  // attributes: the read-only state is kept there in the mode, and the stored bits are dropped.
  if (rc != 0 && errno != ENODATA && errno != ENOTSUP) return FromErrno(errno);
  return {};
}

FsResult AllowRunning(std::u16string_view devicePath) {
  HostPath host;
  FsResult r = ResolveExisting(devicePath, host);
  if (!r.ok()) return r;
  mode_t mode = host.mode & 07777;
  // Gives execute permission to whoever may read: 0640 has the read bits 0440, shifted to 0110,
  // and becomes 0750.
  mode_t wanted = mode | ((mode & 0444) >> 2);
  if (wanted != mode && chmod(host.path.c_str(), wanted) != 0) return FromErrno(errno);
  return {};
}

FsResult SetFileTimes(std::u16string_view devicePath, FileTime lastAccess, FileTime lastWrite) {
  HostPath host;
  FsResult r = ResolveExisting(devicePath, host);
  if (!r.ok()) return r;
  timespec times[2] = {TimespecOfFileTime(lastAccess), TimespecOfFileTime(lastWrite)};
  if (utimensat(AT_FDCWD, host.path.c_str(), times, 0) != 0) return FromErrno(errno);
  return {};
}

FsResult CreateDirectory(std::u16string_view devicePath) {
  HostPath host;
  PathVerdict verdict = ResolveDevicePath(devicePath, host, LastLink::kKeep);
  if (verdict != PathVerdict::kOk) return Refused(verdict);
  if (host.exists) return Error(FsError::kExists, EEXIST);
  if (mkdir(host.path.c_str(), 0777) != 0) return FromErrno(errno);
  return {};
}

FsResult DeleteFile(std::u16string_view devicePath) {
  HostPath host;
  FsResult r = ResolveExisting(devicePath, host, LastLink::kKeep);
  if (!r.ok()) return r;
  if (S_ISDIR(host.mode)) return Error(FsError::kAccessDenied, EISDIR);
  // unlink looks at the permissions of the directory, not of the file, so the read-only state has
  // to be checked here.
  if (!S_ISLNK(host.mode) && IsReadOnlyMode(host.mode)) return Error(FsError::kAccessDenied);
  if (unlink(host.path.c_str()) != 0) return FromErrno(errno);
  return {};
}

FsResult GetFreeSpace(std::u16string_view devicePath, uint64_t& freeBytes) {
  HostPath host;
  PathVerdict verdict = ResolveDevicePath(devicePath, host);
  if (verdict != PathVerdict::kOk) return Refused(verdict);
  std::string where = host.exists ? host.path : DeviceRoot();
  struct statvfs fs;
  if (statvfs(where.c_str(), &fs) != 0) return FromErrno(errno);
  freeBytes = uint64_t{fs.f_bavail} * fs.f_frsize;
  return {};
}

FsResult RemoveDirectory(std::u16string_view devicePath) {
  HostPath host;
  FsResult r = ResolveExisting(devicePath, host, LastLink::kKeep);
  if (!r.ok()) return r;
  if (!S_ISDIR(host.mode)) return Error(FsError::kNotFound, ENOTDIR);
  if (host.path == DeviceRoot() || IsReadOnlyMode(host.mode)) {
    return Error(FsError::kAccessDenied);
  }
  if (rmdir(host.path.c_str()) != 0) {
    // An occupied directory may be reported as EEXIST or ENOTEMPTY; ResultFromErrno would turn the
    // first into kExists.
    return errno == EEXIST ? Error(FsError::kNotEmpty, errno) : FromErrno(errno);
  }
  return {};
}

FsResult ReadFileBytes(std::u16string_view devicePath, size_t limit, std::string& bytes) {
  bytes.clear();
  HostPath host;
  FsResult r = ResolveExisting(devicePath, host);
  if (!r.ok()) return r;
  if (S_ISDIR(host.mode)) return Error(FsError::kAccessDenied, EISDIR);
  if (host.size > limit) return Error(FsError::kTooLarge);
  // The path is already resolved, so O_NOFOLLOW makes the open fail if a link has taken the file's
  // place since then.
  int fd = open(host.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return FromErrno(errno);
  bytes.resize(static_cast<size_t>(host.size));
  size_t got = 0;
  // The file may grow while it is read; one byte past the limit tells.
  for (;;) {
    // With a limit of 10 and a file of 10 bytes, the buffer grows to 11 after the tenth byte: a
    // read of 0 then returns the 10 bytes, while an eleventh byte ends in kTooLarge.
    if (got == bytes.size()) {
      if (got > limit) break;
      bytes.resize(std::min(limit + 1, got + 4096));
    }
    ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      close(fd);
      if (n < 0) return FromErrno(e);
      bytes.resize(got);
      return {};
    }
    got += static_cast<size_t>(n);
  }
  close(fd);
  bytes.clear();
  return Error(FsError::kTooLarge);
}

FsResult WriteFileBytes(std::u16string_view devicePath, std::string_view bytes, bool mayCreate) {
  HostPath host;
  PathVerdict verdict = ResolveDevicePath(devicePath, host);
  if (verdict != PathVerdict::kOk) return Refused(verdict);
  if (host.exists && S_ISDIR(host.mode)) return Error(FsError::kAccessDenied, EISDIR);
  if (host.exists && IsReadOnlyMode(host.mode)) return Error(FsError::kAccessDenied);
  if (!host.exists && !mayCreate) return Error(FsError::kNotFound, ENOENT);

  std::string temp;
  // The old content stays whole until the rename: a failure before it removes the temporary file
  // and leaves the target untouched. The data is synced before the rename, so the name does not
  // come to point at content that has not reached the disk.
  int fd = CreateTemporaryFile(host.path, temp);
  if (fd < 0) return FromErrno(errno);
  FsResult r = WriteAll(fd, bytes);
  if (r.ok() && host.exists) {
    // The replacement is a new file, so it is given the owner and mode of the old one. The owner
    // goes first: changing it can clear the set-user-ID and set-group-ID bits, which fchmod then
    // puts back.
    struct stat st {};
    if (stat(host.path.c_str(), &st) == 0) {
      (void)fchown(fd, st.st_uid, st.st_gid);
      (void)fchmod(fd, st.st_mode & 07777);
    }
  } else if (r.ok()) {
    // umask can be read just by setting it, so it is put back at once. A new file gets the mode a
    // plain open would give: 0644 under a mask of 022.
    mode_t mask = umask(0);
    umask(mask);
    (void)fchmod(fd, 0666 & ~mask);
  }
  if (r.ok() && fsync(fd) != 0) r = FromErrno(errno);
  if (close(fd) != 0 && r.ok()) r = FromErrno(errno);
  if (r.ok() && rename(temp.c_str(), host.path.c_str()) != 0) r = FromErrno(errno);
  if (!r.ok()) {
    unlink(temp.c_str());
    return r;
  }
  // Without it a power cut after the rename can bring the old content back,
  // a password change with it.
  return SyncDirectoryOf(host.path);
}

// A rename changes the directory, which needs an fsync of its own. "/a/b" gives "/a", "/a" gives
// "/", and a bare name gives ".".
FsResult SyncDirectoryOf(const std::string& hostPath) {
  size_t slash = hostPath.rfind('/');
  std::string directory =
      slash == std::string::npos ? std::string(".") : hostPath.substr(0, slash == 0 ? 1 : slash);
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FromErrno(errno);
  FsResult r;
  // EINVAL means that the file system cannot sync a directory, which is not held against the
  // write.
  if (fsync(fd) != 0 && errno != EINVAL) r = FromErrno(errno);
  close(fd);
  return r;
}

bool MatchesPattern(std::u16string_view pattern, std::u16string_view name) {
  std::u16string p = ToUpper(pattern);
  std::u16string n = ToUpper(name);
  if (MatchUpper(p, n)) return true;
  // A trailing ".*" also matches a name without an extension: "README.*" finds "readme".
  return p.size() >= 2 && p.compare(p.size() - 2, 2, u".*") == 0 &&
         MatchUpper(std::u16string_view(p).substr(0, p.size() - 2), n);
}

// A search object can be used again: an open search is closed first. "\logs\*.txt" splits into
// "\logs" and "*.txt"; without a directory part the root is searched. If nothing matches, Next has
// already closed the directory and the result is kNotFound.
FsResult DirectorySearch::First(std::u16string_view devicePattern, FindData& out) {
  Close();
  size_t sep = devicePattern.find_last_of(u"\\/");
  std::u16string_view directory =
      sep == std::u16string_view::npos ? std::u16string_view() : devicePattern.substr(0, sep);
  std::u16string_view pattern =
      sep == std::u16string_view::npos ? devicePattern : devicePattern.substr(sep + 1);
  if (pattern.empty()) return Error(FsError::kNotFound, ENOENT);
  HostPath host;
  PathVerdict verdict = ResolveDevicePath(directory.empty() ? u"\\" : directory, host);
  if (verdict != PathVerdict::kOk) return Refused(verdict);
  if (!host.exists) return Error(FsError::kNotFound, ENOENT);
  if (!S_ISDIR(host.mode)) return Error(FsError::kNotFound, ENOTDIR);
  dir_ = opendir(host.path.c_str());
  if (dir_ == nullptr) return FromErrno(errno);
  root_ = DeviceRoot();
  hostDirectory_ = std::move(host.path);
  pattern_ = pattern;
  matchAll_ = MatchesEverything(pattern);
  if (!Next(out)) return Error(FsError::kNotFound, ENOENT);
  return {};
}

bool DirectorySearch::Next(FindData& out) {
  if (dir_ == nullptr) return false;
  while (dirent* e = readdir(static_cast<DIR*>(dir_))) {
    std::string_view name(e->d_name);
    // A temporary file is a write in progress or the leftover of a killed one:
    // neither is a file of the panel's.
    if (name == "." || name == ".." || IsTemporaryName(name)) continue;
    // Skips just what is known not to be a directory. Links and entries of unknown type pass, so
    // the caller still has to look at kAttrDirectory.
    if (directoriesOnly_ && e->d_type != DT_DIR && e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) {
      continue;
    }
    if (!matchAll_ && !MatchesPattern(pattern_, Utf8ToWide(name))) continue;
    struct statx stx {};
    if (statx(dirfd(static_cast<DIR*>(dir_)), e->d_name, AT_SYMLINK_NOFOLLOW, kStatxMask, &stx) !=
        0)
      continue;
    std::string full = hostDirectory_ + "/" + e->d_name;
    bool isLink = S_ISLNK(stx.stx_mode);
    if (isLink) {
      char real[PATH_MAX];
      // A link that leads nowhere or out of the device root is left out of the listing. For the
      // others, size and times come from the target while the name stays the link's.
      if (realpath(full.c_str(), real) == nullptr || !IsInsideDirectory(root_, real)) continue;
      if (statx(AT_FDCWD, real, 0, kStatxMask, &stx) != 0) continue;
    }
    FillFindData(stx, full, name, isLink, out);
    return true;
  }
  Close();
  return false;
}

void DirectorySearch::Close() {
  if (dir_ != nullptr) closedir(static_cast<DIR*>(dir_));
  dir_ = nullptr;
}

uint32_t TimeValueFromFileTime(FileTime ft) {
  if (ft < kUnixEpochAsFileTime) return 0;
  uint64_t seconds = (ft - kUnixEpochAsFileTime) / kFileTimePerSecond;
  // Seconds beyond 32 bits stop at the largest value instead of wrapping round to an early date,
  // just as times before 1970 stop at 0.
  return seconds > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(seconds);
}

FileTime FileTimeFromTimeValue(uint32_t value) {
  return kUnixEpochAsFileTime + static_cast<FileTime>(value) * kFileTimePerSecond;
}

}  // namespace platform
