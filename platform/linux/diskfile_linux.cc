/*
 * Opens, reads, writes and replaces host files, with a lock on the open descriptor standing for
 * the caller's sharing mode. A replacement is written to a temporary file beside its target and
 * then renamed over it, so the target keeps its old content until the rename. While temporaryPath_
 * is set, Close deletes that file; a successful rename clears it. The folder is synced right after
 * the rename, or later by the thread's current DirectorySyncBatch. SyncAndRenameOverTarget can go
 * further and hand the whole open file to the batch, which syncs and renames it in Place.
 */
#include "platform/diskfile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "platform/linux/file_status.h"
#include "platform/temporary_file.h"
#include "platform/text.h"

namespace platform {
namespace {

// Replaces only the error category and keeps whatever else ResultFromErrno derives from the errno,
// so a lock conflict reads as kSharingViolation and still carries its cause.
FsResult Failure(FsError error, int osError = 0) {
  FsResult r = ResultFromErrno(osError);
  r.error = error;
  return r;
}
FsResult Refused(PathVerdict verdict) { return {FsError::kRefused, verdict, 0, FsCause::kOther}; }

bool IsReadOnlyMode(uint32_t mode) { return (mode & S_IWUSR) == 0; }

// Read locks tolerate each other, so a mode that must keep out other readers needs a write lock,
// which conflicts with a lock of either kind.
bool NeedsWriteLock(ShareMode share) {
  return share == ShareMode::kExclusive || share == ShareMode::kDenyRead;
}

// A lock of either kind needs a descriptor that may do the same: read locks a
// readable one, write locks a writable one. The descriptor is opened for both
// where the lock needs it, unless the file's permissions forbid that; then
// the lock follows the access (a read-only file held exclusively for reading
// still keeps out every writer).
struct Descriptor {
  int access;
  bool writeLock;
};
// A write-only open whose sharing needs just a read lock still gets O_RDWR, because F_RDLCK
// demands a readable descriptor. An exclusive read of a writable file gets O_RDWR for the opposite
// reason.
Descriptor DescriptorFor(const FileOpenMode& mode, bool readOnlyFile) {
  bool writeLock = NeedsWriteLock(mode.share);
  if (mode.write) return {mode.read || !writeLock ? O_RDWR : O_WRONLY, writeLock};
  if (writeLock && !readOnlyFile) return {O_RDWR, true};
  return {O_RDONLY, false};
}

// The path is already resolved, so O_NOFOLLOW makes the open fail if its last component has since
// become a link, instead of following it out of the root.
int OpenWith(const std::string& path, int access, bool create) {
  return open(path.c_str(), access | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0666);
}

// "/a/b" gives "/a", "/b" gives "/" and "b" gives ".".
std::string DirectoryOfHostPath(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

// A rename is durable once the directory that holds it is synced.
FsResult SyncDirectory(const std::string& directory) { return SyncDirectoryOf(directory + "/."); }

}  // namespace

// The lock belongs to the open file description, not to the process, so two opens within this
// process conflict too, and closing one leaves the other's lock in place. It does not wait: a
// conflict is reported at once.
FsResult DiskFile::Lock(bool exclusive) {
  // The F_OFD commands require l_pid to be 0, which the empty initialiser provides.
  struct flock lock {};
  lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;  // start 0, length 0: the whole file, however it grows
  if (fcntl(fd_, F_OFD_SETLK, &lock) == 0) return {};
  if (errno == EAGAIN || errno == EACCES) return Failure(FsError::kSharingViolation, errno);
  return ResultFromErrno(errno);
}

FsResult DiskFile::Open(std::u16string_view devicePath, const FileOpenMode& mode) {
  Close();
  HostPath host;
  PathVerdict verdict = ResolveDevicePath(devicePath, host);
  if (verdict != PathVerdict::kOk) return Refused(verdict);
  return Open(host, mode);
}

// Works from the status in `host`, which may be out of date by now; what the descriptor really
// refers to is checked again after the open.
FsResult DiskFile::Open(const HostPath& host, const FileOpenMode& mode) {
  Close();
  if (host.exists && S_ISDIR(host.mode)) return Failure(FsError::kAccessDenied, EISDIR);
  if (!host.exists && !mode.create) return Failure(FsError::kNotFound, ENOENT);
  // The mode bits are tested here because the kernel lets a privileged process open a read-only
  // file for writing.
  if (host.exists && mode.write && IsReadOnlyMode(host.mode)) {
    return Failure(FsError::kAccessDenied);
  }
  Descriptor d = DescriptorFor(mode, host.exists && IsReadOnlyMode(host.mode));
  fd_ = OpenWith(host.path, d.access, mode.create);
  // Applies only where the second direction was added for the lock's sake; a caller that asked for
  // both reading and writing gets the EACCES. A write-only open falls back to a write lock,
  // stricter than it asked for, as its descriptor can hold no read lock.
  if (fd_ < 0 && errno == EACCES && d.access == O_RDWR && !(mode.read && mode.write)) {
    // No permission for the second direction: the lock follows the access.
    d = mode.write ? Descriptor{O_WRONLY, true} : Descriptor{O_RDONLY, false};
    fd_ = OpenWith(host.path, d.access, mode.create);
  }
  if (fd_ < 0) return ResultFromErrno(errno);
  struct stat st {};
  FsResult r;
  if (fstat(fd_, &st) != 0) {
    r = ResultFromErrno(errno);
  } else if (!S_ISREG(st.st_mode)) {
    r = Failure(FsError::kAccessDenied, EISDIR);
  } else {
    r = Lock(d.writeLock);
  }
  // Emptied only now: a file held by another open keeps its content.
  if (r.ok() && mode.write && mode.truncate && ftruncate(fd_, 0) != 0) r = ResultFromErrno(errno);
  if (!r.ok()) Close();
  return r;
}

// The variant for RenameOver: it takes the exclusive lock at once and leaves targetPath_ empty, so
// RenameOverTarget answers EBADF for such a file.
FsResult DiskFile::CreateTemporaryBeside(std::u16string_view devicePath) {
  Close();
  HostPath host;
  PathVerdict verdict = ResolveDevicePath(devicePath, host);
  if (verdict != PathVerdict::kOk) return Refused(verdict);
  std::string temp;
  int fd = CreateTemporaryFile(host.path, temp);
  if (fd < 0) return ResultFromErrno(errno);
  fd_ = fd;
  temporaryPath_ = temp;
  if (host.exists) {
    // Owner before mode: changing the owner can clear the set-user-ID and set-group-ID bits, which
    // the chmod then puts back.
    struct stat st {};
    if (stat(host.path.c_str(), &st) == 0) {
      (void)fchown(fd_, st.st_uid, st.st_gid);
      (void)fchmod(fd_, st.st_mode & 07777);
    }
  } else {
    // The umask can be read only by setting it, so the second call restores it. A mask of 022
    // gives the new file 0666 & ~022 = 0644.
    mode_t mask = umask(0);
    umask(mask);
    (void)fchmod(fd_, 0666 & ~mask);
  }
  FsResult r = Lock(true);
  if (!r.ok()) Close();
  return r;
}

// Resolves the path anew, so the target may differ from the one the temporary file was made for;
// it must still lie in the same folder. File data is not synced here: a caller that needs it
// durable before the name changes calls Sync first. After a failure the temporary name stays set,
// and Close deletes the file.
FsResult DiskFile::RenameOver(std::u16string_view devicePath) {
  if (fd_ < 0 || temporaryPath_.empty()) return Failure(FsError::kIo, EBADF);
  HostPath host;
  PathVerdict verdict = ResolveDevicePath(devicePath, host);
  if (verdict != PathVerdict::kOk) return Refused(verdict);
  if (DirectoryOfHostPath(host.path) != DirectoryOfHostPath(temporaryPath_)) {
    return Failure(FsError::kIo, EXDEV);
  }
  if (host.exists && S_ISDIR(host.mode)) return Failure(FsError::kAccessDenied, EISDIR);
  if (rename(temporaryPath_.c_str(), host.path.c_str()) != 0) return ResultFromErrno(errno);
  temporaryPath_.clear();
  // With a batch, success means renamed but not yet durable; an error from the folder's sync comes
  // out of SyncAll.
  if (DirectorySyncBatch* batch = DirectorySyncBatch::Current()) {
    batch->Add(DirectoryOfHostPath(host.path));
    return {};
  }
  return SyncDirectory(DirectoryOfHostPath(host.path));
}

// The variant for RenameOverTarget: it relies on the status in `target` without resolving again,
// and takes no lock. A file that replaces another starts as 0600, so others cannot open it before
// the target's owner and mode are applied.
FsResult DiskFile::CreateTemporaryBeside(const HostPath& target) {
  Close();
  if (target.exists && S_ISDIR(target.mode)) return Failure(FsError::kAccessDenied, EISDIR);
  std::string temp;
  // A new file gets the mode of any file made here (0666 less the umask).
  int fd = CreateTemporaryFile(target.path, temp, target.exists ? 0600 : 0666);
  if (fd < 0) return ResultFromErrno(errno);
  fd_ = fd;
  temporaryPath_ = std::move(temp);
  targetPath_ = target.path;
  // For a new file mode_ stays unknown, and SetAttributes asks for it only when it needs it.
  modeKnown_ = target.exists;
  if (target.exists) {
    mode_ = target.mode & 07777;
    (void)fchown(fd_, target.uid, target.gid);
    (void)fchmod(fd_, mode_);
  }
  return {};
}

FsResult DiskFile::RenameOverTarget() {
  return RenameOverTargetWith(DirectorySyncBatch::Current());
}

// The batch is a parameter because Place passes itself, which need not be the thread's innermost
// batch.
FsResult DiskFile::RenameOverTargetWith(DirectorySyncBatch* batch) {
  if (fd_ < 0 || temporaryPath_.empty() || targetPath_.empty()) {
    return Failure(FsError::kIo, EBADF);
  }
  if (rename(temporaryPath_.c_str(), targetPath_.c_str()) != 0) return ResultFromErrno(errno);
  temporaryPath_.clear();
  std::string directory = DirectoryOfHostPath(targetPath_);
  targetPath_.clear();
  if (batch != nullptr) {
    batch->Add(directory);
    return {};
  }
  return SyncDirectory(directory);
}

// Without a batch the file is synced and renamed at once and `hold` is left alone. With one, both
// objects give up their descriptors and end up closed, while the target keeps its old content
// until Place. Success then means only that the file is staged.
FsResult DiskFile::SyncAndRenameOverTarget(DiskFile& hold) {
  DirectorySyncBatch* batch = DirectorySyncBatch::Current();
  if (batch == nullptr || temporaryPath_.empty()) {
    FsResult r = Sync();
    if (r.ok()) r = RenameOverTarget();
    return r;
  }
  if (fd_ < 0 || targetPath_.empty()) return Failure(FsError::kIo, EBADF);
  // Only started here; the batch's fsync waits for it and makes it durable.
  if (sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE) != 0 && errno != ESPIPE) {
    return ResultFromErrno(errno);
  }
  auto file = std::make_unique<DiskFile>();
  file->TakeFrom(*this);
  auto held = std::make_unique<DiskFile>();
  // The hold's descriptor, and with it any lock it has, stays open until the batch has placed its
  // files.
  held->TakeFrom(hold);
  batch->staged_.push_back(std::move(file));
  batch->holds_.push_back(std::move(held));
  // Each staged write can keep two descriptors open, so their number is bounded here. A failure
  // goes to failed_ and not to this caller, since it may concern a file staged earlier; SyncAll
  // reports it.
  if (batch->staged_.size() >= DirectorySyncBatch::kMaxStaged) {
    FsResult r = batch->Place();
    if (batch->failed_.ok()) batch->failed_ = r;
  }
  return {};
}

// The lock moves along, as the descriptor itself is handed over. An unplaced temporary file of
// this object is deleted first. The strings of `other` are cleared explicitly because a moved-from
// string has no specified content.
void DiskFile::TakeFrom(DiskFile& other) {
  Close();
  fd_ = std::exchange(other.fd_, -1);
  temporaryPath_ = std::move(other.temporaryPath_);
  targetPath_ = std::move(other.targetPath_);
  mode_ = other.mode_;
  modeKnown_ = other.modeKnown_;
  other.temporaryPath_.clear();
  other.targetPath_.clear();
  other.modeKnown_ = false;
}

// A time of 0 is left unchanged. Call it after the last Write, which would set the modification
// time again.
FsResult DiskFile::SetTimes(FileTime lastAccess, FileTime lastWrite) {
  if (lastAccess == 0 && lastWrite == 0) return {};
  timespec times[2] = {TimespecOfFileTime(lastAccess), TimespecOfFileTime(lastWrite)};
  if (futimens(fd_, times) != 0) return ResultFromErrno(errno);
  return {};
}

// The read-only flag becomes mode bits, the other stored flags one byte in an extended attribute.
// This descriptor can still write after the file turns read-only, since permissions are checked
// when a file is opened.
FsResult DiskFile::SetAttributes(uint32_t attributes) {
  bool readOnly = (attributes & kAttrReadOnly) != 0;
  if (!modeKnown_ && readOnly) {
    struct stat st {};
    if (fstat(fd_, &st) != 0) return ResultFromErrno(errno);
    mode_ = st.st_mode & 07777;
    modeKnown_ = true;
  }
  // Not known for a new file only when it is not to be read-only: it has the
  // owner's write bit then, unless the process's umask takes that away.
  if (modeKnown_) {
    // Read-only turns 0664 into 0444; taking it back gives 0644, as only the owner's write bit is
    // restored.
    mode_t wanted = ModeForAttributes(mode_, readOnly);
    if (wanted != mode_) {
      if (fchmod(fd_, wanted) != 0) return ResultFromErrno(errno);
      mode_ = wanted;
    }
  }
  unsigned char bits = static_cast<unsigned char>(attributes & kAttrStoredBits);
  // A fresh temporary file carries no stored bits, so none need removing.
  int rc = 0;
  if (bits != 0) {
    rc = fsetxattr(fd_, kAttributeXattr, &bits, 1, 0);
  } else if (temporaryPath_.empty()) {
    rc = fremovexattr(fd_, kAttributeXattr);
  }
  // Nothing to remove, or a file system without such attributes, counts as success.
  if (rc != 0 && errno != ENODATA && errno != ENOTSUP) return ResultFromErrno(errno);
  return {};
}

// Repeats short reads, so success with *got below n means the end of the file. After an error *got
// still tells how much arrived.
FsResult DiskFile::Read(void* data, size_t n, size_t* got) {
  *got = 0;
  while (*got < n) {
    ssize_t r = read(fd_, static_cast<char*>(data) + *got, n - *got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return ResultFromErrno(errno);
    if (r == 0) break;
    *got += static_cast<size_t>(r);
  }
  return {};
}

// After an error part of the data may be written and the file position moved; the amount is not
// reported.
FsResult DiskFile::Write(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = write(fd_, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return ResultFromErrno(errno);
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// A `whence` other than 0 or 1 counts from the end: 2 with offset -10 in a 100-byte file gives
// position 90.
FsResult DiskFile::Seek(int64_t offset, int whence, uint64_t* position) {
  int how = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END;
  off_t p = lseek(fd_, static_cast<off_t>(offset), how);
  if (p < 0) return ResultFromErrno(errno);
  *position = static_cast<uint64_t>(p);
  return {};
}

FsResult DiskFile::Position(uint64_t* position) const {
  off_t p = lseek(fd_, 0, SEEK_CUR);
  if (p < 0) return ResultFromErrno(errno);
  *position = static_cast<uint64_t>(p);
  return {};
}

FsResult DiskFile::Length(uint64_t* length) const {
  struct stat st {};
  if (fstat(fd_, &st) != 0) return ResultFromErrno(errno);
  *length = static_cast<uint64_t>(st.st_size);
  return {};
}

// Growing fills with zeros. The file position does not move, even when it then lies beyond the new
// end.
FsResult DiskFile::SetLength(uint64_t length) {
  if (ftruncate(fd_, static_cast<off_t>(length)) != 0) return ResultFromErrno(errno);
  return {};
}

// Covers the file itself, not its name, which needs the folder's sync.
FsResult DiskFile::Sync() {
  if (fsync(fd_) != 0) return ResultFromErrno(errno);
  return {};
}

// Repeated calls do nothing. The temporary name is removed before the descriptor closes, so it is
// gone by the time the lock is released.
void DiskFile::Close() {
  if (fd_ < 0) return;
  if (!temporaryPath_.empty()) unlink(temporaryPath_.c_str());
  temporaryPath_.clear();
  targetPath_.clear();
  modeKnown_ = false;
  close(fd_);  // also releases the sharing lock
  fd_ = -1;
}

namespace {
thread_local DirectorySyncBatch* gCurrentBatch = nullptr;
}  // namespace

// Batches nest per thread, so they must be destroyed on the thread that made them, in reverse
// order.
DirectorySyncBatch::DirectorySyncBatch() : outer_(gCurrentBatch) { gCurrentBatch = this; }

// Errors are dropped here; a caller that wants them calls SyncAll first.
DirectorySyncBatch::~DirectorySyncBatch() {
  (void)SyncAll();
  gCurrentBatch = outer_;
}

// Syncs each file before its rename, so that after a crash the new name does not lead to partly
// written data. One failure does not stop the rest, and the first is returned. The folders are
// only noted in pending_; SyncAll syncs them.
FsResult DirectorySyncBatch::Place() {
  FsResult first;
  for (auto& file : staged_) {
    FsResult r = file->Sync();
    if (r.ok()) r = file->RenameOverTargetWith(this);
    file->Close();  // deletes the temporary file when it was not renamed
    if (first.ok() && !r.ok()) first = r;
  }
  staged_.clear();
  holds_.clear();
  return first;
}

// A failure is both returned and kept, so SyncAll reports it again.
FsResult DirectorySyncBatch::PlaceStagedFiles() {
  DirectorySyncBatch* batch = Current();
  if (batch == nullptr) return {};
  FsResult r = batch->Place();
  if (batch->failed_.ok()) batch->failed_ = r;
  return r;
}

// A staged file does not have its final name on disk yet, so a folder lookup cannot find a new
// one. Folders must match exactly, names regardless of case: with "/r/Log.txt" staged,
// "/r/LOG.TXT" gives true. Only the innermost batch is searched.
bool DirectorySyncBatch::StagesNameOf(const HostPath& target) {
  DirectorySyncBatch* batch = Current();
  if (batch == nullptr || batch->staged_.empty()) return false;
  std::string directory = DirectoryOfHostPath(target.path);
  std::u16string name = Utf8ToWide(std::string_view(target.path).substr(directory.size()));
  for (const auto& file : batch->staged_) {
    const std::string& staged = file->targetPath_;
    if (DirectoryOfHostPath(staged) == directory &&
        EqualsNoCase(Utf8ToWide(std::string_view(staged).substr(directory.size())), name)) {
      return true;
    }
  }
  return false;
}

DirectorySyncBatch* DirectorySyncBatch::Current() { return gCurrentBatch; }

// Ten files renamed in one folder cost a single folder sync.
void DirectorySyncBatch::Add(const std::string& directory) {
  if (std::find(pending_.begin(), pending_.end(), directory) == pending_.end()) {
    pending_.push_back(directory);
  }
}

// Place runs first because its renames add to pending_. An earlier failure in failed_ takes
// precedence over a new one, and the folders are synced even so, for the files that were renamed.
// All state is cleared, so the next call starts afresh.
FsResult DirectorySyncBatch::SyncAll() {
  FsResult first = Place();
  if (!failed_.ok()) first = failed_;
  failed_ = {};
  for (const std::string& directory : pending_) {
    FsResult r = SyncDirectory(directory);
    if (first.ok() && !r.ok()) first = r;
  }
  pending_.clear();
  return first;
}

}  // namespace platform
