// Hints to the system about large blocks of the program's memory.
#ifndef PLATFORM_MEMORY_H_
#define PLATFORM_MEMORY_H_

#include <cstddef>

namespace platform {

// Blocks from this size on are worth the hint below.
constexpr size_t kLargeBlockBytes = 4 * 1024 * 1024;

// Asks for large pages behind a freshly allocated block before its first byte
// is written (a received message, a file's contents). In small pages, filling
// 64 MiB costs sixteen thousand page faults, far more than the bytes
// themselves; where the system has no large pages the hint does nothing.
// A block given the hint is not grown in place: the system refuses to move it.
void AdviseLargeBlock(void* block, size_t bytes);

}  // namespace platform

#endif  // PLATFORM_MEMORY_H_
