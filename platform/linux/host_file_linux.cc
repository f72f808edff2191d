#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>

#include "platform/host_file.h"
#include "platform/temporary_file.h"

namespace platform {
namespace {

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports a failure of the close itself.
  bool Close() {
    int fd = fd_;
    // Cleared first, so the destructor does not close a number that may by then belong to another
    // file.
    fd_ = -1;
    return close(fd) == 0;
  }

 private:
  int fd_;
};

// Keeps whole seconds, clamped to 32 bits: a time before 1970 becomes 0 and one beyond the range
// becomes 0xFFFFFFFF.
uint32_t TimeValue(const statx_timestamp& ts) {
  if (ts.tv_sec < 0) return 0;
  if (ts.tv_sec > 0xFFFFFFFFll) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(ts.tv_sec);
}

// The view points into path, which must outlive it.
std::string_view NameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string_view(path)
                                    : std::string_view(path).substr(slash + 1);
}

uint32_t StoredBits(const std::string& path) {
  unsigned char byte = 0;
  // The value must be exactly one byte. A missing attribute, a longer one or any other failure
  // reads as no stored bits.
  if (lgetxattr(path.c_str(), kAttributeXattr, &byte, 1) != 1) return 0;
  return byte & kAttrStoredBits;
}

void FillInfo(const struct statx& stx, const std::string& path, HostFileInfo& out) {
  out = HostFileInfo{};
  out.isRegular = S_ISREG(stx.stx_mode);
  out.isDirectory = S_ISDIR(stx.stx_mode);
  out.size = stx.stx_size;
  out.modificationTime = TimeValue(stx.stx_mtime);
  out.accessTime = TimeValue(stx.stx_atime);
  // Not every file system records a birth time; stx_mask tells whether this one did, and the
  // modification time stands in otherwise.
  out.creationTime = (stx.stx_mask & STATX_BTIME) ? TimeValue(stx.stx_btime) : out.modificationTime;
  uint32_t attributes = S_ISLNK(stx.stx_mode) ? 0 : StoredBits(path);
  if (out.isDirectory) attributes |= kAttrDirectory;
  if ((stx.stx_mode & S_IWUSR) == 0) attributes |= kAttrReadOnly;
  std::string_view name = NameOf(path);
  if (!name.empty() && name[0] == '.') attributes |= kAttrHidden;
  // kAttrNormal is reported only when no other attribute is set.
  out.attributes = attributes == 0 ? kAttrNormal : attributes;
}

constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_BTIME;

mode_t NewFileMode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

FsResult WriteAll(int fd, const uint8_t* data, uint64_t size) {
  while (size > 0) {
    // One call may transfer less than asked, and Linux caps it below 2 GiB, so large data goes in
    // pieces: 2.5 GiB takes at least three writes.
    size_t chunk = size > (1u << 30) ? (1u << 30) : static_cast<size_t>(size);
    ssize_t n = write(fd, data, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ResultFromErrno(errno);
    }
    data += n;
    size -= static_cast<uint64_t>(n);
  }
  return {};
}

FsResult SyncDirectory(const std::string& dir) {
  // A directory cannot be opened for writing; a read-only descriptor is enough for fsync.
  Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return ResultFromErrno(errno);
  if (fsync(fd.get()) != 0) return ResultFromErrno(errno);
  return {};
}

}  // namespace

// A symbolic link is described itself, not its target.
FsResult GetHostFileInfo(const std::string& path, HostFileInfo& out) {
  struct statx stx {};
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, kStatxMask, &stx) != 0) {
    return ResultFromErrno(errno);
  }
  FillInfo(stx, path, out);
  return {};
}

FsResult ReadHostFile(const std::string& path, uint64_t limit, HostFileInfo& info,
                      const std::function<uint8_t*(uint64_t size)>& buffer) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return ResultFromErrno(errno);
  struct statx stx {};
  // Asking the open descriptor ties the size and type to the very file that is read below, even if
  // the path is replaced meanwhile.
  if (statx(fd.get(), "", AT_EMPTY_PATH, kStatxMask, &stx) != 0) return ResultFromErrno(errno);
  FillInfo(stx, path, info);
  if (!info.isRegular) return ResultFromErrno(EISDIR);
  if (info.size > limit) return {FsError::kTooLarge, PathVerdict::kOk, EFBIG, FsCause::kOther};
  // Called once, after the type and limit checks, and must give room for info.size bytes. An empty
  // file asks for 0 bytes and reads nothing; bytes appended after the size was taken are ignored.
  uint8_t* data = buffer(info.size);
  uint64_t done = 0;
  while (done < info.size) {
    uint64_t left = info.size - done;
    size_t chunk = left > (1u << 30) ? (1u << 30) : static_cast<size_t>(left);
    ssize_t n = read(fd.get(), data + done, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ResultFromErrno(errno);
    if (n == 0) return ResultFromErrno(EIO);  // the file shrank under us
    done += static_cast<uint64_t>(n);
  }
  return {};
}

HostFileReader::~HostFileReader() {
  if (fd_ >= 0) close(fd_);
}

// Drops the file opened before. Unlike ReadHostFile, it follows a symbolic link.
FsResult HostFileReader::Open(const std::string& path) {
  if (fd_ >= 0) close(fd_);
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return fd_ < 0 ? ResultFromErrno(errno) : FsResult{};
}

// A success with *got below n means the end of the file; after an error *got still counts the
// bytes read before it.
FsResult HostFileReader::Read(void* data, size_t n, size_t* got) {
  *got = 0;
  auto* bytes = static_cast<uint8_t*>(data);
  while (*got < n) {
    ssize_t r = read(fd_, bytes + *got, n - *got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return ResultFromErrno(errno);
    if (r == 0) break;
    *got += static_cast<size_t>(r);
  }
  return {};
}

namespace {

// Writes `data` beside `path` and renames it over `path`, durably, in the
// folder `dir`. The mode is set before the first byte, so a private file is
// never readable by others, not even while it is written.
FsResult WriteAndRename(const std::string& path, const std::string& dir, const uint8_t* data,
                        uint64_t size, mode_t mode) {
  std::string temp;
  Fd fd(CreateTemporaryFile(path, temp));
  if (fd.get() < 0) return ResultFromErrno(errno);
  FsResult result = fchmod(fd.get(), mode) == 0 ? FsResult{} : ResultFromErrno(errno);
  if (result.ok()) result = WriteAll(fd.get(), data, size);
  if (result.ok() && fsync(fd.get()) != 0) result = ResultFromErrno(errno);
  if (!fd.Close() && result.ok()) result = ResultFromErrno(errno);
  if (result.ok() && rename(temp.c_str(), path.c_str()) != 0) result = ResultFromErrno(errno);
  if (!result.ok()) {
    unlink(temp.c_str());
    return result;
  }
  return SyncDirectory(dir);
}

std::string FolderOf(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

}  // namespace

FsResult ReplaceHostFile(const std::string& path, const uint8_t* data, uint64_t size) {
  std::string dir = FolderOf(path);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return ResultFromErrno(ec.value());
  return WriteAndRename(path, dir, data, size, NewFileMode());
}

FsResult MakePrivateHostFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return ResultFromErrno(errno);
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return ResultFromErrno(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return ResultFromErrno(EACCES);
  if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) return ResultFromErrno(errno);
  return {};
}

FsResult ReplacePrivateHostFile(const std::string& path, const uint8_t* data, uint64_t size) {
  std::string dir = FolderOf(path);
  FsResult folder = MakePrivateHostFolder(dir);
  if (!folder.ok()) return folder;
  return WriteAndRename(path, dir, data, size, 0600);
}

FsResult SetHostFileTimes(const std::string& path, uint32_t accessTime, uint32_t modificationTime) {
  struct timespec times[2];
  times[0].tv_sec = accessTime;
  // A time of 0 means leave it alone: UTIME_OMIT makes the kernel ignore tv_sec.
  times[0].tv_nsec = accessTime == 0 ? UTIME_OMIT : 0;
  times[1].tv_sec = modificationTime;
  times[1].tv_nsec = modificationTime == 0 ? UTIME_OMIT : 0;
  if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return ResultFromErrno(errno);
  }
  return {};
}

FsResult SetHostFileAttributes(const std::string& path, uint32_t attributes) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return ResultFromErrno(errno);
  // Links are turned away because chmod below would follow them and change the target.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return ResultFromErrno(EINVAL);
  // User extended attributes need write permission: set them while the owner
  // may write, and take the permission away last.
  mode_t writable = (st.st_mode & 07777) | S_IWUSR;
  if (chmod(path.c_str(), writable) != 0) return ResultFromErrno(errno);
  unsigned char stored = static_cast<unsigned char>(attributes & kAttrStoredBits);
  int failed = 0;
  // No bits to store means no attribute at all, which StoredBits reads as 0 as well. A missing
  // attribute or a file system without support for them is not an error.
  if (stored != 0) {
    if (setxattr(path.c_str(), kAttributeXattr, &stored, 1, 0) != 0 && errno != ENOTSUP) {
      failed = errno;
    }
  } else if (removexattr(path.c_str(), kAttributeXattr) != 0 && errno != ENODATA &&
             errno != ENOTSUP) {
    failed = errno;
  }
  // Runs even if storing the bits failed. 0664 becomes 0444; without the flag the owner's write
  // bit set above stays, so 0444 becomes 0644.
  if (attributes & kAttrReadOnly) {
    mode_t readOnly = writable & ~(S_IWUSR | S_IWGRP | S_IWOTH);
    if (chmod(path.c_str(), readOnly) != 0 && failed == 0) failed = errno;
  }
  return failed == 0 ? FsResult{} : ResultFromErrno(failed);
}

}  // namespace platform
