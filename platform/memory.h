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

// Gives the memory behind a range inside a block back to the system while
// the block stays allocated: afterwards those bytes read as zeros. Only whole
// 2 MiB stretches at addresses that are multiples of 2 MiB go back, so that a
// large page goes back whole instead of being split. Returns how far past
// `begin` the memory given back ends (0 when [begin, begin + bytes) holds no
// whole stretch); a caller that gives a block back piece by piece starts its
// next piece there, and the stretches meet without gaps.
size_t ReleaseBlockPages(void* begin, size_t bytes);

// From now on every block of 1 MiB or more comes straight from the system and
// goes back to it when freed. Without it the C library raises that threshold
// once a large block has been freed and serves later ones from its heap,
// which it keeps: after a burst of large messages the memory would stay
// taken for good. For the service program, once at its start.
void ReturnLargeBlocksWhenFreed();

// Gives the free memory inside the program's heaps back to the system. The C
// library keeps what its threads freed, each thread's heap apart: after a
// burst of stations it would stay taken while the service idles. For a quiet
// moment, when the work is done; it walks every heap.
void ReturnFreeMemory();

// Overwrites bytes that held a secret in a way the compiler may not leave
// out, although nothing reads them afterwards.
void WipeMemory(void* data, size_t bytes);

}  // namespace platform

#endif  // PLATFORM_MEMORY_H_
