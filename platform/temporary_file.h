// Temporary files that whole-file writes put beside their target before they
// rename them over it. A process killed between the two leaves one behind, so
// they carry one name that nothing else uses:
//
//   "." NAME ".orvela-temp." and six letters or digits
//
// NAME is the target's name (shortened, at a character, when the whole would
// pass the host's name limit), so an administrator sees where one came from.
// Such names are never listed, a device path cannot name one, and the service
// removes those left over when it starts (platform/README.md).
//
// Threads: any thread; the functions keep no state.
#ifndef PLATFORM_TEMPORARY_FILE_H_
#define PLATFORM_TEMPORARY_FILE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// True for the name (one component, not a path) of such a file; the letter
// case of the fixed part is ignored, as the device ignores it in names.
bool IsTemporaryName(std::string_view name);
bool IsTemporaryName(std::u16string_view name);

// Creates a new, uniquely named temporary file in the directory of the host
// path `target`, open for reading and writing (close-on-exec; `mode` less the
// process's umask). Returns the descriptor and sets `path`, or -1 with errno set.
int CreateTemporaryFile(const std::string& target, std::string& path, unsigned mode = 0600);

struct TemporarySweep {
  size_t removed = 0;
  size_t failed = 0;      // found but not removed
  size_t unreadable = 0;  // directories that could not be opened (a path too long included)
};

// Removes every regular file with a temporary name below the host directory
// `root`. Symbolic links are neither followed nor removed, and the walk keeps
// its pending directories in a list rather than recursing, so a deep tree
// costs memory, not stack; directories too deep for a host path are skipped,
// and no writer could have put a file there. Only for a tree where no write is
// in progress: a temporary file being written looks the same as a leftover.
TemporarySweep RemoveTemporaryFiles(const std::string& root);

}  // namespace platform

#endif  // PLATFORM_TEMPORARY_FILE_H_
