// What the file operations on device paths and the open disk files share in
// setting a file's status.
#ifndef PLATFORM_LINUX_FILE_STATUS_H_
#define PLATFORM_LINUX_FILE_STATUS_H_

#include <sys/stat.h>
#include <time.h>

#include "platform/clock.h"

namespace platform {

// A file time as the system's time stamp; 0 gives UTIME_OMIT (leave it).
timespec TimespecOfFileTime(FileTime ft);

// The mode bits that the read-only attribute asks for: every write bit
// cleared, or the owner's added.
inline mode_t ModeForAttributes(mode_t mode, bool readOnly) {
  mode &= 07777;
  return readOnly ? (mode & ~mode_t{0222}) : (mode | S_IWUSR);
}

}  // namespace platform

#endif  // PLATFORM_LINUX_FILE_STATUS_H_
