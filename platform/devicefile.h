// File operations on device paths: attributes, times, creation and deletion,
// directory searches and whole-file reads and writes. Every path goes through
// ResolveDevicePath first; a refused path touches nothing. How the panel's
// attribute bits live on Linux is written down in platform/README.md.
//
// Threads: any thread; a DirectorySearch belongs to one thread at a time.
#ifndef PLATFORM_DEVICEFILE_H_
#define PLATFORM_DEVICEFILE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/devicefs.h"

namespace platform {

constexpr uint32_t kAttrReadOnly = 0x01;
constexpr uint32_t kAttrHidden = 0x02;
constexpr uint32_t kAttrSystem = 0x04;
constexpr uint32_t kAttrVolume = 0x08;
constexpr uint32_t kAttrDirectory = 0x10;
constexpr uint32_t kAttrArchive = 0x20;
constexpr uint32_t kAttrNormal = 0x80;
// A symbolic link (inside the root); it has no place on the panel.
constexpr uint32_t kAttrReparsePoint = 0x400;
// The bits kept in the extended attribute.
constexpr uint32_t kAttrStoredBits = kAttrHidden | kAttrSystem | kAttrArchive;
// Name of the user extended attribute that holds them, one byte.
inline constexpr char kAttributeXattr[] = "user.orvela.attrib";

enum class FsError {
  kNone,
  kRefused,  // the path was refused; see verdict
  kNotFound,
  kExists,
  kAccessDenied,  // includes the read-only attribute
  kNotEmpty,
  kTooLarge,
  kSharingViolation,  // another open holds the file in a sharing mode that excludes this one
  kIo,
};

// What a failure means beyond its FsError, for the callers whose answer
// depends on it; the platform derives it from the system's error.
enum class FsCause {
  kOther,
  kDiskFull,         // no space left on the device, or the quota is used up
  kInvalidArgument,  // e.g. a seek to before the start of a file
};

struct FsResult {
  FsError error = FsError::kNone;
  PathVerdict verdict = PathVerdict::kOk;
  int osError = 0;
  FsCause cause = FsCause::kOther;
  bool ok() const { return error == FsError::kNone; }
};

// "outside the device root", "No such file or directory", ...
std::u16string DescribeResult(const FsResult& result);
// The result, cause included, for an errno value of a failed file call.
FsResult ResultFromErrno(int osError);

// The panel's directory search record.
struct FindData {
  uint32_t attributes = 0;
  FileTime creationTime = 0;  // 0 when the file system keeps none
  FileTime lastAccessTime = 0;
  FileTime lastWriteTime = 0;
  uint32_t fileSizeHigh = 0;
  uint32_t fileSizeLow = 0;
  uint32_t objectId = 0;  // low 32 bits of the inode
  std::u16string fileName;
};

// Attributes, times and size of the entry at `devicePath` (links inside the
// root followed). `out.fileName` is the last component as the host spells it.
FsResult GetFileData(std::u16string_view devicePath, FindData& out);
// Sets read-only, hidden, system and archive from `attributes`; other bits are
// ignored. Without extended attribute support the stored bits are dropped.
FsResult SetFileAttributes(std::u16string_view devicePath, uint32_t attributes);
// Lets whoever may read the file at devicePath also run it: files are stored
// as data, without that right, and a program that arrived with an install
// action is then started.
FsResult AllowRunning(std::u16string_view devicePath);
// Sets the times that are not 0. Linux cannot set a creation time; it is ignored.
FsResult SetFileTimes(std::u16string_view devicePath, FileTime lastAccess, FileTime lastWrite);

FsResult CreateDirectory(std::u16string_view devicePath);
// Like the panel: a read-only entry is not deleted (access denied).
FsResult DeleteFile(std::u16string_view devicePath);
FsResult RemoveDirectory(std::u16string_view devicePath);

// Bytes available to the program on the volume that holds devicePath (an
// existing entry; a missing one is measured at the device root).
FsResult GetFreeSpace(std::u16string_view devicePath, uint64_t& freeBytes);

// Reads a whole file of at most `limit` bytes; a larger one gives kTooLarge.
FsResult ReadFileBytes(std::u16string_view devicePath, size_t limit, std::string& bytes);
// Replaces the content of a file: written beside it and renamed over it, so a
// crash leaves the old or the new content. A read-only file is refused.
// With `mayCreate` false a missing file gives kNotFound.
FsResult WriteFileBytes(std::u16string_view devicePath, std::string_view bytes, bool mayCreate);

// Makes renames in the host directory that holds hostPath durable.
FsResult SyncDirectoryOf(const std::string& hostPath);

// Matches a name against a search pattern the panel's way: "*" any run, "?"
// one character, letter case ignored, and a final ".*" also matches a name
// that has no dot ("*.*" matches every name).
bool MatchesPattern(std::u16string_view pattern, std::u16string_view name);

// A directory search: First opens it for "DIR\PATTERN", Next gives the
// following entries. "." and ".." are never given, nor links that lead out of
// the root, nor the temporary files of writes (platform/temporary_file.h).
class DirectorySearch {
 public:
  DirectorySearch() = default;
  ~DirectorySearch() { Close(); }
  DirectorySearch(const DirectorySearch&) = delete;
  DirectorySearch& operator=(const DirectorySearch&) = delete;

  // Starts a search; false (kNotFound) when no entry matches or the directory
  // cannot be read.
  FsResult First(std::u16string_view devicePattern, FindData& out);
  bool Next(FindData& out);
  void Close();
  // Leaves out entries that the directory says are no directories (without
  // looking at their status); for searches that only want directories.
  void SetDirectoriesOnly(bool only) { directoriesOnly_ = only; }
  bool IsOpen() const { return dir_ != nullptr; }

 private:
  void* dir_ = nullptr;  // the open directory stream (its type is the OS's)
  std::string root_;
  std::string hostDirectory_;
  std::u16string pattern_;
  bool matchAll_ = false;
  bool directoriesOnly_ = false;
};

// The 32-bit time value of a file time: seconds since 1970-01-01 00:00 UTC,
// 0 before 1970, 0xFFFFFFFF past its range.
uint32_t TimeValueFromFileTime(FileTime ft);
FileTime FileTimeFromTimeValue(uint32_t value);

}  // namespace platform

#endif  // PLATFORM_DEVICEFILE_H_
