/*
 * Finds the host spelling of a name regardless of letter case from in-memory folder indexes, which
 * inotify notices keep current. A lookup first applies the waiting notices, then answers from the
 * folder's index or builds one. Building sets the watch before reading the folder, so changes made
 * during the read arrive as notices and are replayed on top. One mutex guards all shared state but
 * is released while a folder is read. Where no index can be relied on, the answer is kUnindexed
 * and the caller has to read the folder itself.
 */
#include "platform/linux/folder_index.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/temporary_file.h"
#include "platform/text.h"

namespace platform {
namespace {

// Only changes to names and to the folder itself matter, so writes to files are not watched.
// IN_ONLYDIR makes adding the watch fail on anything but a folder.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr size_t kDefaultMaxFolders = 1024;
// Counted over all ready folders together, not for each one.
constexpr size_t kDefaultMaxNames = 262'144;

// File systems on which every change to a folder passes through this kernel,
// so that its change notices tell them all.
bool NoticesEveryChange(const struct statfs& fs) {
  switch (static_cast<uint64_t>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
    case 0xCA451A4E:  // bcachefs
    case 0x794C7630:  // overlay
      return true;
    // A network file system can change on another machine without a notice here, so a type not
    // listed gets no index.
    default:
      return false;
  }
}

using Key = std::pair<dev_t, ino_t>;

// Known by device and inode, so different paths to one folder share an index. Until `ready` is set
// the record belongs to the thread reading the folder, and other lookups get kUnindexed.
struct Folder {
  Key key;
  int watch = -1;
  // Lets Build tell, after it was without the lock, whether the record under its key is still the
  // one it made.
  uint64_t generation = 0;
  std::string path;  // where it was opened; empty once it moved
  bool ready = false;
  // Host spellings by their upper-case UTF-16 form, the form EqualsNoCase compares.
  std::unordered_map<std::u16string, std::vector<std::string>> names;
  // Counts spellings, not keys: "a.txt" and "A.TXT" share a key but count as two.
  size_t count = 0;
  // Notices that arrived while the folder was being read, in their order.
  std::vector<std::pair<uint32_t, std::string>> pending;
  // Its own place in uses_, so moving or erasing it needs no search.
  std::list<Folder*>::iterator use;
};

// Methods whose names end in Locked expect mutex_ to be held. folders_ owns the records while
// byWatch_ and uses_ hold plain pointers to them, so a record must leave all three together.
class Indexes {
 public:
  FolderLookup Find(const std::string& path, const struct stat& status, std::u16string_view name,
                    std::string& spelling);
  FolderIndexFigures Figures();
  void SetLimits(size_t maxFolders, size_t maxNames);

 private:
  bool OpenLocked();
  void DrainLocked();
  void ResetLocked();
  void DropLocked(Folder* folder, bool removeWatch);
  // False when the folder had to be dropped.
  bool ApplyLocked(Folder* folder, uint32_t mask, const std::string& name);
  void AddLocked(Folder* folder, const std::string& name);
  void RemoveLocked(Folder* folder, const std::string& name);
  void TrimLocked();
  static FolderLookup Query(const Folder& folder, std::u16string_view name, std::string& spelling);
  FolderLookup Build(const std::string& path, const struct stat& status, std::u16string_view name,
                     std::string& spelling);

  std::mutex mutex_;
  int notices_ = -1;  // the inotify descriptor
  // Stays set once inotify could not be opened: it is not tried again, and every lookup answers
  // kUnindexed.
  bool unavailable_ = false;
  std::map<Key, std::unique_ptr<Folder>> folders_;
  std::unordered_map<int, Folder*> byWatch_;
  std::list<Folder*> uses_;  // most recently used first
  size_t names_ = 0;         // in ready folders
  size_t maxFolders_ = kDefaultMaxFolders;
  size_t maxNames_ = kDefaultMaxNames;
  uint64_t builds_ = 0;
  // Not reset with the indexes, so a discarded record's number does not come back.
  uint64_t generations_ = 0;
};

Indexes& Instance() {
  // Never destroyed: connection threads may still look names up during exit.
  static Indexes* indexes = new Indexes;
  return *indexes;
}

// Opens on first use and again after ResetLocked. The descriptor must not block, as DrainLocked
// reads it until empty with the mutex held.
bool Indexes::OpenLocked() {
  if (notices_ >= 0) return true;
  if (unavailable_) return false;
  notices_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  unavailable_ = notices_ < 0;
  return !unavailable_;
}

// Also frees records whose folders are still being read; Build notices that when it has the lock
// again.
void Indexes::ResetLocked() {
  // Closing the descriptor removes every watch at once.
  if (notices_ >= 0) close(notices_);
  notices_ = -1;
  folders_.clear();
  byWatch_.clear();
  uses_.clear();
  names_ = 0;
}

// Pass false for `removeWatch` when the kernel has ended the watch or is about to. The record is
// freed by the last erase, so `folder` must not be used afterwards.
void Indexes::DropLocked(Folder* folder, bool removeWatch) {
  if (removeWatch) (void)inotify_rm_watch(notices_, folder->watch);
  byWatch_.erase(folder->watch);
  uses_.erase(folder->use);
  if (folder->ready) names_ -= folder->count;
  folders_.erase(folder->key);
}

// A repeated name is ignored, because a file created during a build can show up both in the folder
// read and in a notice. names_ grows only for a ready folder, as DropLocked subtracts only for
// those.
void Indexes::AddLocked(Folder* folder, const std::string& name) {
  std::vector<std::string>& spellings = folder->names[ToUpper(Utf8ToWide(name))];
  if (std::find(spellings.begin(), spellings.end(), name) != spellings.end()) return;
  spellings.push_back(name);
  ++folder->count;
  if (folder->ready) ++names_;
}

// Unknown names are ignored. A key goes with its last spelling, so Query can rely on a list that
// is not empty.
void Indexes::RemoveLocked(Folder* folder, const std::string& name) {
  auto it = folder->names.find(ToUpper(Utf8ToWide(name)));
  if (it == folder->names.end()) return;
  auto at = std::find(it->second.begin(), it->second.end(), name);
  if (at == it->second.end()) return;
  it->second.erase(at);
  if (it->second.empty()) folder->names.erase(it);
  --folder->count;
  if (folder->ready) --names_;
}

// A name moved away may still be there: an exchange of two names reports each
// as moved away after it was moved in. So its presence is looked up.
bool Indexes::ApplyLocked(Folder* folder, uint32_t mask, const std::string& name) {
  if (mask & (IN_CREATE | IN_MOVED_TO)) {
    AddLocked(folder, name);
  } else if (mask & IN_DELETE) {
    RemoveLocked(folder, name);
  } else if (mask & IN_MOVED_FROM) {
    // The name is looked up through the stored path, so that path must still lead to this very
    // folder. If it does not, or the lookup fails for a reason other than ENOENT, the index is
    // dropped and not guessed at.
    struct stat here {};
    struct stat entry {};
    if (folder->path.empty() || lstat(folder->path.c_str(), &here) != 0 ||
        Key(here.st_dev, here.st_ino) != folder->key) {
      DropLocked(folder, true);
      return false;
    }
    if (lstat((folder->path + "/" + name).c_str(), &entry) == 0) return true;
    if (errno != ENOENT) {
      DropLocked(folder, true);
      return false;
    }
    RemoveLocked(folder, name);
  }
  return true;
}

// Applies the queued notices until the queue is empty. It can free any record, so pointers to
// folders held from before the call must be checked again.
void Indexes::DrainLocked() {
  alignas(struct inotify_event) char buffer[16384];
  while (notices_ >= 0) {
    ssize_t n = read(notices_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (char* at = buffer; at < buffer + n;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(at);
      // Advanced before the notice is handled, so each `continue` below goes on to the next one.
      at += sizeof(struct inotify_event) + e->len;
      if (e->mask & IN_Q_OVERFLOW) {
        // Notices were lost: no index can be trusted.
        ResetLocked();
        return;
      }
      auto it = byWatch_.find(e->wd);
      // Notices for a folder dropped earlier may still be queued.
      if (it == byWatch_.end()) continue;
      Folder* folder = it->second;
      if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) {
        DropLocked(folder, false);
        continue;
      }
      if (e->mask & IN_MOVE_SELF) {
        // The watch follows the folder, so its index stays usable; only a later IN_MOVED_FROM,
        // which needs the path, drops it.
        folder->path.clear();
        continue;
      }
      if (e->len == 0) continue;
      std::string name(e->name);
      if (IsTemporaryName(name)) continue;
      // The folder's read may not have seen this change yet, so the notice waits for Build to
      // replay it.
      if (!folder->ready) {
        folder->pending.emplace_back(e->mask, std::move(name));
      } else {
        (void)ApplyLocked(folder, e->mask, name);
      }
    }
    // Room for one more notice was left: the queue was empty when read, and
    // whatever changed before this lookup began has been applied.
    if (static_cast<size_t>(n) + sizeof(struct inotify_event) + NAME_MAX + 1 <= sizeof buffer) {
      // With a 16-byte event header and NAME_MAX of 255 that room is 272 bytes, so a read of up to
      // 16112 bytes ends the loop and a fuller one reads again.
      return;
    }
  }
}

// Drops from the least recently used end and may reach the folder just built: one with 300,000
// names exceeds the default limit on its own.
void Indexes::TrimLocked() {
  while (!uses_.empty() && (names_ > maxNames_ || folders_.size() > maxFolders_)) {
    DropLocked(uses_.back(), true);
  }
}

// The smallest spelling in byte order wins, as when the folder is read directly, so both ways
// agree: "PUMP" comes before "Pump".
FolderLookup Indexes::Query(const Folder& folder, std::u16string_view name, std::string& spelling) {
  auto it = folder.names.find(ToUpper(name));
  if (it == folder.names.end()) return FolderLookup::kMissing;
  spelling = *std::min_element(it->second.begin(), it->second.end());
  return FolderLookup::kFound;
}

// The mutex is released before Build, so two threads can arrive there for the same folder; Build
// checks again and lets only one go on.
FolderLookup Indexes::Find(const std::string& path, const struct stat& status,
                           std::u16string_view name, std::string& spelling) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!OpenLocked()) return FolderLookup::kUnindexed;
    DrainLocked();
    auto it = folders_.find(Key(status.st_dev, status.st_ino));
    if (it != folders_.end()) {
      Folder& folder = *it->second;
      if (!folder.ready) return FolderLookup::kUnindexed;  // another thread reads it now
      uses_.splice(uses_.begin(), uses_, folder.use);
      return Query(folder, name, spelling);
    }
  }
  return Build(path, status, name, spelling);
}

FolderLookup Indexes::Build(const std::string& path, const struct stat& status,
                            std::u16string_view name, std::string& spelling) {
  const Key key(status.st_dev, status.st_ino);
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FolderLookup::kUnindexed;
  struct stat opened {};
  struct statfs fs {};
  // The path may lead to another folder since `status` was taken, and indexing that one under this
  // key would give wrong answers.
  if (fstat(fd, &opened) != 0 || Key(opened.st_dev, opened.st_ino) != key ||
      fstatfs(fd, &fs) != 0 || !NoticesEveryChange(fs)) {
    close(fd);
    return FolderLookup::kUnindexed;
  }
  Folder* folder = nullptr;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!OpenLocked() || folders_.count(key) != 0) {
      close(fd);
      return FolderLookup::kUnindexed;
    }
    // The watch goes on the folder just opened, even if its path changed since.
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    int watch = inotify_add_watch(notices_, self.c_str(), kWatchMask);
    // ENOSPC means the limit on watches is reached, so the least recently used index gives up its
    // watch for one more try.
    if (watch < 0 && errno == ENOSPC && !uses_.empty()) {
      DropLocked(uses_.back(), true);
      watch = inotify_add_watch(notices_, self.c_str(), kWatchMask);
    }
    // inotify returns the existing watch for a folder already watched, and two records must not
    // share one.
    if (watch < 0 || byWatch_.count(watch) != 0) {
      close(fd);
      return FolderLookup::kUnindexed;
    }
    auto made = std::make_unique<Folder>();
    folder = made.get();
    folder->key = key;
    folder->watch = watch;
    folder->path = path;
    folder->generation = generation = ++generations_;
    // Registered before the folder is read, so that DrainLocked, on any thread, can collect its
    // notices in `pending`.
    uses_.push_front(folder);
    folder->use = uses_.begin();
    byWatch_[watch] = folder;
    folders_[key] = std::move(made);
    ++builds_;
  }
  // Read without the lock; what changes meanwhile arrives as notices.
  std::vector<std::string> entries;
  if (DIR* dir = fdopendir(fd)) {
    while (dirent* e = readdir(dir)) {
      std::string_view entry(e->d_name);
      if (entry == "." || entry == ".." || IsTemporaryName(entry)) continue;
      entries.emplace_back(entry);
    }
    // Closes fd as well, which fdopendir took over.
    closedir(dir);
  } else {
    close(fd);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Fetches what changed during the read, up to this moment, into `pending`.
  DrainLocked();
  auto it = folders_.find(key);
  // Tested before `folder` is touched, since the record may have been freed and even replaced by a
  // new one under the same key.
  if (it == folders_.end() || it->second->generation != generation) {
    return FolderLookup::kUnindexed;
  }
  // Set before the names go in, so that AddLocked counts them in names_ too.
  folder->ready = true;
  names_ += folder->count;
  for (const std::string& entry : entries) AddLocked(folder, entry);
  // Moved out first because ApplyLocked can free the folder, and the list with it. Replaying in
  // order settles races with the read: a name that was read and then deleted is removed here.
  std::vector<std::pair<uint32_t, std::string>> pending = std::move(folder->pending);
  for (const auto& [mask, entry] : pending) {
    if (!ApplyLocked(folder, mask, entry)) return FolderLookup::kUnindexed;
  }
  // Taken before trimming, which may free this very folder.
  FolderLookup answer = Query(*folder, name, spelling);
  TrimLocked();
  return answer;
}

FolderIndexFigures Indexes::Figures() {
  std::lock_guard<std::mutex> lock(mutex_);
  DrainLocked();
  size_t ready = 0;
  for (const auto& [key, folder] : folders_) ready += folder->ready ? 1 : 0;
  return {ready, names_, builds_};
}

// Discards every index, so the new limits start from nothing. At least one folder is allowed, but
// a `maxNames` of 0 drops any folder with a name in it once its answer is taken.
void Indexes::SetLimits(size_t maxFolders, size_t maxNames) {
  std::lock_guard<std::mutex> lock(mutex_);
  ResetLocked();
  maxFolders_ = std::max<size_t>(1, maxFolders);
  maxNames_ = maxNames;
}

}  // namespace

// `status` must be that of `folder`, since its device and inode choose the index. `spelling` is
// set only with kFound.
FolderLookup FindInFolder(const std::string& folder, const struct stat& status,
                          std::u16string_view name, std::string& spelling) {
  return Instance().Find(folder, status, name, spelling);
}

FolderIndexFigures FolderIndexStatistics() { return Instance().Figures(); }

void SetFolderIndexLimits(size_t maxFolders, size_t maxNames) {
  Instance().SetLimits(maxFolders, maxNames);
}

}  // namespace platform
