// An in-memory disk for the log server's files, and a clock that tests move.
#ifndef TESTS_ORVELATAMRIXLOG_FAKE_LOG_STORE_H_
#define TESTS_ORVELATAMRIXLOG_FAKE_LOG_STORE_H_

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cd_tools/path_text.h"
#include "orvelaTamrixLog/log_file_store.h"
#include "platform/clock.h"
#include "platform/devicefile.h"
#include "platform/text.h"

// A clock standing at a file time until moved; the tick count follows it.
class MovableClock : public platform::Clock {
 public:
  explicit MovableClock(platform::FileTime at) : now_(at) {}
  platform::SystemTime UtcNow() const override { return platform::FileTimeToSystemTime(now_); }
  // A file time counts 100 ns steps, so 10000 of them make one millisecond and Advance(1) adds
  // 1000 ticks. The cast keeps the low 32 bits, so the count wraps after about 49.7 days of clock
  // time.
  uint32_t TickCount() const override { return static_cast<uint32_t>(now_.load() / 10000); }
  // Moves the clock instead of waiting, so code that sleeps returns at once and finds the time
  // passed. The method is const, which is why now_ is mutable.
  void Sleep(uint32_t ms) const override {
    now_ += uint64_t{ms} * (platform::kFileTimePerSecond / 1000);
  }
  platform::FileTime Now() const { return now_; }
  void Advance(uint64_t seconds) { now_ += seconds * platform::kFileTimePerSecond; }

 private:
  mutable std::atomic<platform::FileTime> now_;
};

// Files live in one map under mutex_, and an open handle works on that map through a reference.
// The store must therefore outlive its handles.
class FakeLogStore : public LogFileStore {
 public:
  struct File {
    std::string data;
    platform::FileTime time = 0;
    uint64_t extraSize = 0;  // counted by the listing, without holding the bytes
    bool readOnly = false;
    // Set by OpenAppend and cleared by the handle's destructor; while set, a second open and
    // DeleteFile both fail.
    bool open = false;
  };

  // Keeps the path and looks the file up at each call. The entry stays in the map meanwhile,
  // because DeleteFile refuses an open file.
  class OpenFile : public LogOutputFile {
   public:
    OpenFile(FakeLogStore& store, std::u16string path) : store_(store), path_(std::move(path)) {}
    ~OpenFile() override {
      std::lock_guard lock(store_.mutex_);
      store_.files_[path_].open = false;
    }
    bool Write(std::string_view bytes) override {
      std::lock_guard lock(store_.mutex_);
      // Counted before the disk-full check, so a failed write counts too.
      ++store_.writes_;
      // A full disk takes what fits, here half, and then fails.
      if (store_.diskFull_) {
        // Half is rounded down: of 5 bytes 2 are kept. The caller has to truncate to get rid of
        // them.
        store_.files_[path_].data.append(bytes.substr(0, bytes.size() / 2));
        return false;
      }
      store_.files_[path_].data.append(bytes);
      return true;
    }
    bool Truncate(uint64_t length) override {
      std::lock_guard lock(store_.mutex_);
      store_.files_[path_].data.resize(length);
      return true;
    }
    uint64_t Length() const override {
      std::lock_guard lock(store_.mutex_);
      return store_.files_[path_].data.size();
    }

   private:
    FakeLogStore& store_;
    std::u16string path_;
  };

  std::unique_ptr<LogOutputFile> OpenAppend(std::u16string_view path, bool create) override {
    std::lock_guard lock(mutex_);
    std::u16string p(path);
    bool exists = files_.count(p) != 0;
    // The refusals concern new files alone: an existing one opens whatever create and
    // refuseCreate_ say. A new one needs its parent directory to be in dirs_ already.
    if (!exists && (!create || refuseCreate_ || dirs_.count(Parent(p)) == 0)) return nullptr;
    File& f = files_[p];
    // Stamped at creation and not touched by Write, so a file's age counts from its first opening.
    if (!exists) f.time = clock_ != nullptr ? clock_->Now() : 0;
    if (f.readOnly || f.open) return nullptr;
    f.open = true;
    ++opens_;
    return std::make_unique<OpenFile>(*this, p);
  }
  bool CreateDirectoryLevel(std::u16string_view directory) override {
    std::lock_guard lock(mutex_);
    return dirs_.insert(std::u16string(directory)).second;
  }
  bool CreateDirectoryPath(std::u16string_view directory) override {
    std::lock_guard lock(mutex_);
    if (refuseCreate_) return false;
    std::u16string d(directory);
    // Adds the directory and then its parents: \Temp\LOG is inserted, cut at its last backslash to
    // \Temp and inserted again, and the backslash at position 0 ends the loop.
    while (!d.empty()) {
      dirs_.insert(d);
      size_t slash = d.rfind(u'\\');
      if (slash == std::u16string::npos || slash == 0) break;
      d.resize(slash);
    }
    return true;
  }
  bool ListLogFiles(std::u16string_view directory, std::vector<LogFileEntry>& out) override {
    std::lock_guard lock(mutex_);
    for (const auto& [path, f] : files_) {
      // Read-only files are hidden here, which is what keeps them from a clean-up working from
      // this list; DeleteFile itself does not look at the flag. Files in deeper directories do not
      // match either.
      if (Parent(path) != directory || f.readOnly) continue;
      if (!platform::MatchesPattern(u"LOG*.TXT", FileNameOf(path))) continue;
      out.push_back({path, f.data.size() + f.extraSize, f.time});
    }
    return true;
  }
  bool DeleteFile(std::u16string_view path) override {
    std::lock_guard lock(mutex_);
    auto it = files_.find(std::u16string(path));
    if (it == files_.end() || it->second.open) return false;
    files_.erase(it);
    return true;
  }
  bool FreeBytes(std::u16string_view, uint64_t& bytes) override {
    std::lock_guard lock(mutex_);
    bytes = freeBytes_;
    if (capacity_ == 0) return true;
    // A volume of capacity_ bytes that holds nothing but these files.
    uint64_t used = 0;
    for (const auto& [path, f] : files_) used += f.data.size() + f.extraSize;
    // Stops at 0, since the unsigned difference would wrap to a huge free space once the files
    // outgrow the volume.
    bytes = used < capacity_ ? capacity_ - used : 0;
    return true;
  }

  // Test side.
  void SetClock(const MovableClock* clock) { clock_ = clock; }
  void SetDiskFull(bool full) { diskFull_ = full; }
  void SetRefuseCreate(bool refuse) { refuseCreate_ = refuse; }
  void SetFreeBytes(uint64_t bytes) { freeBytes_ = bytes; }
  // The free space is what the files leave of capacity; 0: SetFreeBytes's.
  void SetCapacity(uint64_t bytes) { capacity_ = bytes; }
  // Makes a file of a given size and age without storing bytes: the size goes to extraSize, so
  // Data() stays empty for a new file. No directory is required.
  void Put(const std::u16string& path, uint64_t size, platform::FileTime time,
           bool readOnly = false) {
    std::lock_guard lock(mutex_);
    File& f = files_[path];
    f.extraSize = size;
    f.time = time;
    f.readOnly = readOnly;
  }
  std::vector<std::u16string> Names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::u16string> names;
    for (const auto& [path, f] : files_) names.push_back(path);
    return names;
  }
  std::string Data(const std::u16string& path) const {
    std::lock_guard lock(mutex_);
    auto it = files_.find(path);
    return it == files_.end() ? std::string() : it->second.data;
  }
  bool HasDirectory(const std::u16string& d) const {
    std::lock_guard lock(mutex_);
    return dirs_.count(d) != 0;
  }
  int Opens() const { return opens_; }
  int Writes() const { return writes_; }

 private:
  // \LOG\A.TXT gives \LOG; \A.TXT and a bare name both give an empty string.
  static std::u16string Parent(const std::u16string& path) {
    size_t slash = path.rfind(u'\\');
    return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
  }

  // Not recursive: a method holding it must not call another one that locks. Parent takes no lock
  // for that reason.
  mutable std::mutex mutex_;
  // Sorted by path. Log names carry their time as digits, so within one directory and century
  // Names() runs from oldest to newest, and tests rely on that when they index it.
  std::map<std::u16string, File> files_;
  std::set<std::u16string> dirs_;
  const MovableClock* clock_ = nullptr;
  bool diskFull_ = false;
  bool refuseCreate_ = false;
  // 1 TiB, so that free space plays no part unless a test sets it.
  uint64_t freeBytes_ = uint64_t{1} << 40;
  uint64_t capacity_ = 0;
  int opens_ = 0;
  int writes_ = 0;
};

#endif  // TESTS_ORVELATAMRIXLOG_FAKE_LOG_STORE_H_
