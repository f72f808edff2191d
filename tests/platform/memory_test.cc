#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kMiB = 1024 * 1024;

}  // namespace

TEST(ReleaseBlockPages, GivesBackWhole2MiBStretchesAndSaysWhereTheyEnd) {
  // Offsets from a 2 MiB boundary, so the stretches are known in advance.
  struct {
    size_t begin;
    size_t bytes;
    size_t returned;          // from begin to the end of what went back
    size_t zeroFrom, zeroTo;  // block offsets that read as zeros afterwards
  } cases[] = {
      {0, 2 * kMiB, 2 * kMiB, 0, 2 * kMiB},
      {1, 4 * kMiB, 4 * kMiB - 1, 2 * kMiB, 4 * kMiB},
      {1, 5 * kMiB, 4 * kMiB - 1, 2 * kMiB, 4 * kMiB},
      {1, 3 * kMiB, 0, 0, 0},  // holds no whole stretch
  };
  constexpr size_t kBlock = 8 * kMiB;
  auto* block = static_cast<unsigned char*>(std::aligned_alloc(2 * kMiB, kBlock));
  ASSERT_NE(block, nullptr);
  for (const auto& c : cases) {
    std::memset(block, 0xAB, kBlock);
    EXPECT_EQ(platform::ReleaseBlockPages(block + c.begin, c.bytes), c.returned) << c.bytes;
    size_t wrong = 0;
    for (size_t i = 0; i < kBlock; ++i) {
      unsigned char expected = i >= c.zeroFrom && i < c.zeroTo ? 0 : 0xAB;
      if (block[i] != expected) ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << c.begin << " " << c.bytes;
  }
  std::free(block);
}
