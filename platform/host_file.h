// Files of the host's own file system, named by host paths: the station tool's
// local copy of a project. Status is given in the panel's terms (32-bit time
// values, the attribute byte) with the same mapping as the device's files
// (platform/README.md, "Attributes"), so a file pulled from a panel and pushed
// back carries the same times and bits.
//
// Threads: any thread; the functions keep no state.
#ifndef PLATFORM_HOST_FILE_H_
#define PLATFORM_HOST_FILE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/devicefile.h"

namespace platform {

struct HostFileInfo {
  uint64_t size = 0;
  // Seconds since 1970-01-01 00:00 UTC; the creation time is the birth time
  // where the file system keeps one, else the modification time.
  uint32_t creationTime = 0;
  uint32_t modificationTime = 0;
  uint32_t accessTime = 0;
  // Read-only, hidden, system, archive, directory; normal (0x80) when none.
  uint32_t attributes = 0;
  bool isRegular = false;
  bool isDirectory = false;
};

// Status of the entry at `path`; a symbolic link is not followed (neither a
// regular file nor a directory then).
FsResult GetHostFileInfo(const std::string& path, HostFileInfo& out);

// Reads a whole regular file. `buffer` is called once with the file's size,
// taken from the open file, and returns where the bytes go; `info` is the
// status of the file that was read. A file larger than `limit` gives kTooLarge
// before anything is allocated, and one that shrinks while it is read gives kIo.
FsResult ReadHostFile(const std::string& path, uint64_t limit, HostFileInfo& info,
                      const std::function<uint8_t*(uint64_t size)>& buffer);

// A host file read from its start in blocks. Unlike ReadHostFile a link is
// followed: the caller names the file it means, wherever it lives.
class HostFileReader {
 public:
  HostFileReader() = default;
  ~HostFileReader();
  HostFileReader(const HostFileReader&) = delete;
  HostFileReader& operator=(const HostFileReader&) = delete;

  FsResult Open(const std::string& path);
  // Reads up to `n` bytes into `data`; `*got` falls short of `n` only at the
  // end of the file.
  FsResult Read(void* data, size_t n, size_t* got);

 private:
  int fd_ = -1;
};

// Replaces the file at `path` with `size` bytes: written to a temporary file
// beside it, synced, renamed over it, and the directory synced, so a failure or
// a crash leaves the previous file whole. Missing directories are created.
FsResult ReplaceHostFile(const std::string& path, const uint8_t* data, uint64_t size);
// As ReplaceHostFile, for a secret: the file is readable by its owner only
// (0600) from its creation on, and the folder is made 0700 when missing.
FsResult ReplacePrivateHostFile(const std::string& path, const uint8_t* data, uint64_t size);
// Makes the folder (0700, its parent must exist) or takes an existing one of
// this user, taking away any access of group and others; kAccessDenied for a
// folder of another user or a link.
FsResult MakePrivateHostFolder(const std::string& path);

// Sets the access and modification times (time values; 0 leaves a time as it is).
FsResult SetHostFileTimes(const std::string& path, uint32_t accessTime, uint32_t modificationTime);
// Sets read-only (the write permission bits), hidden, system and archive
// (the extended attribute, dropped where the file system has none).
FsResult SetHostFileAttributes(const std::string& path, uint32_t attributes);

}  // namespace platform

#endif  // PLATFORM_HOST_FILE_H_
