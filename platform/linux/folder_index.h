// The spellings of the names in host folders, grouped without regard to letter
// case, so that a name the device spells in another case is found without
// reading the whole folder each time. One index per folder, kept current by
// the kernel's change notices on that folder: a name created, renamed or
// removed by anyone, this process or another, is seen by the next lookup.
//
// An index is made on the first lookup in a folder and kept while there is
// room (bounded in folders and in names); the least recently used folder goes
// first. Folders on file systems whose change notices may miss changes
// (network and user-space file systems), folders too large for the budget and
// lookups while the index cannot be had answer kUnindexed: the caller reads
// the folder itself.
//
// Threads: any thread; the indexes are shared and guarded by one lock.
#ifndef PLATFORM_LINUX_FOLDER_INDEX_H_
#define PLATFORM_LINUX_FOLDER_INDEX_H_

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

enum class FolderLookup { kFound, kMissing, kUnindexed };

// Looks for `name` in the folder at host path `folder`, whose status is
// `status` (taken by the caller on its way there). kFound sets `spelling` to
// the smallest host name equal to `name` without regard to letter case.
// Temporary files of writes are never found.
FolderLookup FindInFolder(const std::string& folder, const struct stat& status,
                          std::u16string_view name, std::string& spelling);

struct FolderIndexFigures {
  size_t folders = 0;   // folders indexed now
  size_t names = 0;     // names they hold
  uint64_t builds = 0;  // folders read so far to make an index
};
FolderIndexFigures FolderIndexStatistics();

// Limits of the indexes (defaults: 1024 folders, 262,144 names); drops every
// index. For tests.
void SetFolderIndexLimits(size_t maxFolders, size_t maxNames);

}  // namespace platform

#endif  // PLATFORM_LINUX_FOLDER_INDEX_H_
