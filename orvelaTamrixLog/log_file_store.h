// Where the log server's files live: the few file operations the writer and
// the clean-up need, behind one interface so that tests can run the rotation
// and clean-up rules on an in-memory disk (a full disk is one flag there).
//
// Threads: the writer and the disk checker call a store at the same time; the
// transfer of files reads the same directory through the file classes.
#ifndef ORVELATAMRIXLOG_LOG_FILE_STORE_H_
#define ORVELATAMRIXLOG_LOG_FILE_STORE_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

// One log file found by the clean-up.
struct LogFileEntry {
  std::u16string path;
  uint64_t size = 0;
  platform::FileTime time = 0;  // creation time, or last write when none is kept
};

// A log file open for writing at its end, held exclusively until destroyed.
class LogOutputFile {
 public:
  virtual ~LogOutputFile() = default;
  // Writes all bytes in one call; false on a file error.
  virtual bool Write(std::string_view bytes) = 0;
  virtual uint64_t Length() const = 0;
  // Cuts the file back to length (after a failed write); false on a file error.
  virtual bool Truncate(uint64_t length) = 0;
};

class LogFileStore {
 public:
  virtual ~LogFileStore() = default;
  // Opens path for writing, exclusively, positioned at its end. create: make
  // the file when it is missing (keeping an existing one's content). Null on
  // failure.
  virtual std::unique_ptr<LogOutputFile> OpenAppend(std::u16string_view path, bool create) = 0;
  // Creates the last level only; false when it exists or cannot be made.
  virtual bool CreateDirectoryLevel(std::u16string_view directory) = 0;
  // Creates every missing level.
  virtual bool CreateDirectoryPath(std::u16string_view directory) = 0;
  // "LOG*.TXT" directly in directory, without directories and without
  // read-only, hidden or system files; false when the listing failed.
  virtual bool ListLogFiles(std::u16string_view directory, std::vector<LogFileEntry>& out) = 0;
  // Deletes a file, overcoming read-only, hidden and system attributes once;
  // false for a file held open for writing.
  virtual bool DeleteFile(std::u16string_view path) = 0;
  // Bytes available on the volume that holds directory.
  virtual bool FreeBytes(std::u16string_view directory, uint64_t& bytes) = 0;
};

// The device's file system. The files it opens are held exclusively through
// the tools library's file class, so a reader waits while a flush writes; a
// file held open here is never deleted.
class DeviceLogFileStore : public LogFileStore {
 public:
  std::unique_ptr<LogOutputFile> OpenAppend(std::u16string_view path, bool create) override;
  bool CreateDirectoryLevel(std::u16string_view directory) override;
  bool CreateDirectoryPath(std::u16string_view directory) override;
  bool ListLogFiles(std::u16string_view directory, std::vector<LogFileEntry>& out) override;
  bool DeleteFile(std::u16string_view path) override;
  bool FreeBytes(std::u16string_view directory, uint64_t& bytes) override;

  // Called by an open file when it closes.
  void Released(const std::u16string& key);

 private:
  std::mutex lock_;
  std::set<std::u16string> open_;  // upper-cased paths held for writing; guarded by lock_
};

#endif  // ORVELATAMRIXLOG_LOG_FILE_STORE_H_
