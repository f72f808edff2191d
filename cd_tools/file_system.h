// File status, directory creation, deletion and directory searches on device
// paths (see platform/devicefs.h for how they map to the host). File errors
// and refused paths are logged with LogError; results are bools and lists.
//
// Threads: no operation locks anything; a CD_FileSystem and the lists it
// fills belong to one thread at a time.
#ifndef CD_TOOLS_FILE_SYSTEM_H_
#define CD_TOOLS_FILE_SYSTEM_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/collections.h"
#include "platform/devicefile.h"

// Longest full path a status record holds.
constexpr size_t kMaxStatusPath = 259;

// The file status record. Times are 32-bit time values (seconds since
// 1970-01-01 00:00 UTC, 0 = none).
struct CFileStatus {
  uint32_t creationTime = 0;
  uint32_t modificationTime = 0;
  uint32_t accessTime = 0;
  uint32_t size = 0;  // low 32 bits of the file size
  uint8_t attribute = 0;
  std::u16string fullPath;
};

// Filter that passes every entry.
constexpr uint32_t kAllEntries = 0xFFFFFFFFu;

// One trailing backslash is removed first; false when nothing is there.
bool GetFileStatus(std::u16string_view path, CFileStatus& status);
bool FileExists(std::u16string_view path);
// The modification time and size of GetFileStatus alone, which need no more
// than the path's resolution (no attribute query).
bool GetFileTimeAndSize(std::u16string_view path, uint32_t& modificationTime, uint32_t& size);
bool IsDirectory(std::u16string_view path);
// Sets the attribute byte (read-only, hidden, system, archive) and the access
// and modification times that are not 0; a creation time cannot be set here.
bool SetFileStatus(std::u16string_view path, const CFileStatus& status);
// A status record from a search entry; with an empty directory the full path
// is left as it is.
void StatusFromSearchEntry(std::u16string_view directory, const platform::FindData& entry,
                           CFileStatus& status);

// Repairs umlauts in `path` in place and creates its last level only; false
// when it exists already or cannot be created.
bool CreateDirectoryLevel(std::u16string& path);
// Creates every missing level; true when this call created the last one.
bool CreateDirectoryPath(std::u16string& path);
// Deletes a file, overcoming read-only, hidden and system attributes.
bool RemoveFile(std::u16string_view path);
bool ForceRemoveFile(std::u16string_view path);

// Deletes the directory's content and then the directory. Entries whose
// attribute value is not exactly that of a plain directory (a hidden or
// read-only directory, say) are deleted as files, which fails for directories
// and read-only files: they and their parents stay. Failures are not reported.
void DeleteTree(std::u16string_view directory);

// A directory searcher: one search at a time, owned by the function that made it.
class CD_FileSystem {
 public:
  CD_FileSystem() = default;
  virtual ~CD_FileSystem();
  CD_FileSystem(const CD_FileSystem&) = delete;
  CD_FileSystem& operator=(const CD_FileSystem&) = delete;

  // A non-empty pattern starts a new search, an empty one continues. True
  // while entries follow; `name` is empty for an entry the filter refuses.
  // Filter: all ones passes everything; 0 or 0x80 pass entries without any of
  // the bits 0x1F; otherwise an entry passes with any of the filter's bits 0x1F.
  bool FindNext(std::u16string_view pattern, uint32_t filter, std::u16string& name);
  // FindNext until a name comes or the search ends.
  bool FindNextMatching(std::u16string_view pattern, uint32_t filter, std::u16string& name);
  const platform::FindData& Entry() const { return entry_; }
  void EndSearch();

  // Names (or full paths) of the subdirectories; the caller owns the list.
  std::unique_ptr<CStringList> ListSubdirectories(std::u16string_view directory, bool fullPaths);
  // Adds the full paths of the entries matching pattern and filter.
  void ListFiles(CStringList& list, std::u16string_view directory, std::u16string_view pattern,
                 uint32_t filter, bool recurse);
  // Adds a status record for each entry matching pattern and filter.
  void ListFileStatus(std::vector<CFileStatus>& list, std::u16string_view directory,
                      std::u16string_view pattern, uint32_t filter, bool recurse);

 private:
  template <typename AddEntry>
  void ListEntries(std::u16string_view directory, std::u16string_view pattern, uint32_t filter,
                   bool recurse, const AddEntry& add);

  platform::FindData entry_;
  std::unique_ptr<platform::DirectorySearch> search_;
  // Set while listing subdirectories: the search need not describe plain files.
  bool directoriesOnly_ = false;
};

#endif  // CD_TOOLS_FILE_SYSTEM_H_
