/*
 * Implements the device side of the log store: directories, file listing, deletion and free space.
 * OpenAppend enters an upper-cased path in open_, DeleteFile refuses paths found there, and
 * Released takes them out once the file is closed. lock_ guards that set.
 */
#include "orvelaTamrixLog/log_file_store.h"

#include "cd_tools/file_system.h"
#include "platform/devicefile.h"
#include "platform/text.h"

namespace {

constexpr uint32_t kSkippedAttributes = platform::kAttrReadOnly | platform::kAttrHidden |
                                        platform::kAttrSystem | platform::kAttrDirectory |
                                        platform::kAttrVolume;

}  // namespace

bool DeviceLogFileStore::CreateDirectoryLevel(std::u16string_view directory) {
  std::u16string path(directory);
  return ::CreateDirectoryLevel(path);
}

bool DeviceLogFileStore::CreateDirectoryPath(std::u16string_view directory) {
  std::u16string path(directory);
  ::CreateDirectoryPath(path);
  // The outcome is judged by the directory being there, so one that already existed counts as
  // success.
  return IsDirectory(path);
}

bool DeviceLogFileStore::ListLogFiles(std::u16string_view directory,
                                      std::vector<LogFileEntry>& out) {
  std::u16string dir(directory);
  if (!dir.empty() && dir.back() != u'\\') dir += u'\\';
  platform::DirectorySearch search;
  platform::FindData entry;
  if (!search.First(dir + u"LOG*.TXT", entry).ok()) return false;
  do {
    // In a do-while loop, continue jumps to the condition, so Next still advances the search.
    if ((entry.attributes & kSkippedAttributes) != 0) continue;
    LogFileEntry f;
    f.path = dir + entry.fileName;
    // Joins the two 32-bit halves: high 1 and low 5 give 4294967301.
    f.size = uint64_t{entry.fileSizeHigh} << 32 | entry.fileSizeLow;
    // A creation time of 0 counts as not set, and the last write time stands in for it.
    f.time = entry.creationTime != 0 ? entry.creationTime : entry.lastWriteTime;
    out.push_back(std::move(f));
  } while (search.Next(entry));
  return true;
}

bool DeviceLogFileStore::DeleteFile(std::u16string_view path) {
  {
    // Linux lets a file that is open go; the panel does not, and the writer
    // relies on that.
    std::lock_guard lock(lock_);
    // The path is upper-cased just as OpenAppend does, so a different spelling in case still
    // matches.
    if (open_.count(platform::ToUpper(path)) != 0) return false;
  }
  return RemoveFile(path);
}

bool DeviceLogFileStore::FreeBytes(std::u16string_view directory, uint64_t& bytes) {
  return platform::GetFreeSpace(directory, bytes).ok();
}

// The key must be the upper-cased one that OpenAppend inserted. A failed open also ends here,
// through the destructor of the file object.
void DeviceLogFileStore::Released(const std::u16string& key) {
  std::lock_guard lock(lock_);
  open_.erase(key);
}
