// An open disk file named by a device path, with the panel's sharing modes.
//
// The panel refuses an open whose sharing mode conflicts with an open that
// already holds the file. Linux has no such modes; they are emulated with
// open-file-description locks on the whole file, which conflict between
// descriptions whether they belong to one thread, two threads or two
// processes (every program of this system opens files through here):
//   exclusive, compatibility, deny-read   -> write lock: no other open at all
//   deny-none, deny-write                 -> read lock: others may read and
//                                            share, nobody may hold it exclusively
// So an exclusive holder makes every other open fail with kSharingViolation,
// and an exclusive open fails while anyone holds the file. Deny-read and
// deny-write are approximated; the system opens files exclusively for writing
// and deny-none for reading only. A lock needs a descriptor that may read (or
// write) as well; where the file's permissions forbid that, the lock follows
// the access, so a read-only file opened exclusively for reading admits other
// readers. The locks are advisory: programs that do not
// use them (a shell, an editor) are not held off.
//
// Threads: any thread; one DiskFile is used by one thread at a time.
#ifndef PLATFORM_DISKFILE_H_
#define PLATFORM_DISKFILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/devicefile.h"

namespace platform {

enum class ShareMode { kExclusive, kDenyWrite, kDenyRead, kDenyNone };

struct FileOpenMode {
  bool read = true;
  bool write = false;
  bool create = false;    // create a missing file
  bool truncate = false;  // empty it once the sharing lock is held
  ShareMode share = ShareMode::kDenyNone;
};

class DirectorySyncBatch;

class DiskFile {
 public:
  DiskFile() = default;
  ~DiskFile() { Close(); }
  DiskFile(const DiskFile&) = delete;
  DiskFile& operator=(const DiskFile&) = delete;

  // Opens a file (never a directory). A read-only file is not opened for writing.
  FsResult Open(std::u16string_view devicePath, const FileOpenMode& mode);
  // The same for an entry resolved before with ResolveDevicePath, whose
  // device path is not resolved again.
  FsResult Open(const HostPath& target, const FileOpenMode& mode);
  // Creates a new, uniquely named temporary file (platform/temporary_file.h)
  // in the directory of `devicePath`, open for reading and writing and held
  // exclusively. It takes the mode of the file at `devicePath` when there is
  // one. Until RenameOver, Close deletes it.
  FsResult CreateTemporaryBeside(std::u16string_view devicePath);
  // Moves the temporary file over `devicePath` (the path given to
  // CreateTemporaryBeside) in one step and makes the rename durable; the file
  // stays open and is an ordinary file afterwards.
  FsResult RenameOver(std::u16string_view devicePath);

  // Storing a whole file with one resolution of its path: the temporary file
  // goes beside the resolved entry `target` (which may be missing; its folder
  // must exist), with the mode and owner of the entry when there is one and
  // the mode of a new file otherwise. Unlike the other, it is not locked: its
  // status is set on it (SetTimes, SetAttributes) before RenameOverTarget
  // puts it in place, so it is complete when it appears. Until then, Close
  // deletes it.
  FsResult CreateTemporaryBeside(const HostPath& target);
  // Moves it over that entry and makes the rename durable (or leaves that to
  // the thread's DirectorySyncBatch).
  FsResult RenameOverTarget();
  // Sets the times that are not 0 on the open file.
  FsResult SetTimes(FileTime lastAccess, FileTime lastWrite);
  // SetFileAttributes on the open file.
  FsResult SetAttributes(uint32_t attributes);
  // Sync and RenameOverTarget. Within a DirectorySyncBatch they are left to
  // the batch: the file's writeback starts now, and the batch syncs it and
  // renames it into place before it syncs the folders, so that the files of
  // one message share their journal commits instead of forcing one each. The
  // file and `hold` (an open of the old target, which keeps others off it
  // until then) pass to the batch; this object is closed afterwards.
  FsResult SyncAndRenameOverTarget(DiskFile& hold);

  FsResult Read(void* data, size_t n, size_t* got);
  FsResult Write(const void* data, size_t n);
  // whence: 0 from the start, 1 from the position, 2 from the end.
  FsResult Seek(int64_t offset, int whence, uint64_t* position);
  FsResult Position(uint64_t* position) const;
  FsResult Length(uint64_t* length) const;
  FsResult SetLength(uint64_t length);
  // Writes the file's data to the disk.
  FsResult Sync();
  // Releases the lock and the descriptor; deletes a temporary file not yet renamed.
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

 private:
  FsResult Lock(bool exclusive);

  friend class DirectorySyncBatch;
  FsResult RenameOverTargetWith(DirectorySyncBatch* batch);
  void TakeFrom(DiskFile& other);

  int fd_ = -1;
  std::string temporaryPath_;  // host path while the file is a temporary one
  std::string targetPath_;     // where RenameOverTarget puts it
  uint32_t mode_ = 0;          // of the file, as far as it is known
  bool modeKnown_ = false;
};

// While one is alive on a thread, a RenameOver on that thread leaves the sync
// of its directory to this object, which syncs each directory once: a message
// of many files then waits for one directory write per folder rather than one
// per file. SyncAndRenameOverTarget leaves it the file's sync and rename too.
// The files are in place and durable once SyncAll has succeeded; what is
// still pending at destruction is done then, without a result. Batches nest.
class DirectorySyncBatch {
 public:
  DirectorySyncBatch();
  ~DirectorySyncBatch();
  DirectorySyncBatch(const DirectorySyncBatch&) = delete;
  DirectorySyncBatch& operator=(const DirectorySyncBatch&) = delete;

  // Syncs and renames the files handed over, then syncs every directory
  // recorded so far; the first failure is the result.
  FsResult SyncAll();
  size_t Pending() const { return pending_.size(); }
  size_t Staged() const { return staged_.size(); }

  // Puts the files handed over to the thread's batch in place now. Before a
  // file is stored under a name one of them is to take (in any letter case),
  // and before anything is deleted, so that the order of a message's work
  // stays as it was given. Without a batch, nothing to do.
  static FsResult PlaceStagedFiles();
  // Whether one of the thread's staged files is to take the name of `target`
  // (in any letter case).
  static bool StagesNameOf(const HostPath& target);

 private:
  friend class DiskFile;
  static DirectorySyncBatch* Current();
  void Add(const std::string& directory);
  FsResult Place();

  // Files held open at once, with the old targets' holds: bounded so that a
  // message of many small files cannot use up the process's descriptors.
  static constexpr size_t kMaxStaged = 32;

  std::vector<std::string> pending_;
  std::vector<std::unique_ptr<DiskFile>> staged_;
  std::vector<std::unique_ptr<DiskFile>> holds_;
  FsResult failed_;  // the first failure of files placed before SyncAll
  DirectorySyncBatch* outer_;
};

}  // namespace platform

#endif  // PLATFORM_DISKFILE_H_
