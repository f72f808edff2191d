#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "platform/memory.h"

namespace platform {

void AdviseLargeBlock(void* block, size_t bytes) {
  if (block == nullptr || bytes < kLargeBlockBytes) return;
  // The advice applies to whole pages; the block's edges may share theirs.
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  auto begin = reinterpret_cast<uintptr_t>(block);
  uintptr_t first = (begin + page - 1) / page * page;
  uintptr_t last = (begin + bytes) / page * page;
  if (last <= first) return;
  (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

size_t ReleaseBlockPages(void* begin, size_t bytes) {
  constexpr uintptr_t kStretch = 2 * 1024 * 1024;
  auto start = reinterpret_cast<uintptr_t>(begin);
  uintptr_t first = (start + kStretch - 1) / kStretch * kStretch;
  uintptr_t last = (start + bytes) / kStretch * kStretch;
  if (last <= first) return 0;
  // Failing advice leaves the bytes in place, which is still correct.
  (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
  return last - start;
}

void ReturnLargeBlocksWhenFreed() {
  // A threshold set by hand also ends the library's own raising of it.
  (void)mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
}

void ReturnFreeMemory() { (void)malloc_trim(0); }

void WipeMemory(void* data, size_t bytes) {
  if (data != nullptr && bytes > 0) explicit_bzero(data, bytes);
}

}  // namespace platform
