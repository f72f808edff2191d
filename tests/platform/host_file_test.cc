/*
 * Checks that the host file reader follows links, delivers a file in blocks and reports a missing
 * one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/host_file.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::FsError;
using platform::HostFileReader;

TEST(HostFileReaderTest, ReadsThroughALinkInBlocksThatFallShortOnlyAtTheEnd) {
  TempDir dir;
  std::ofstream(dir / "data.bin", std::ios::binary) << "abcdefghij";
  std::filesystem::create_symlink(dir / "data.bin", dir / "link.bin");
  HostFileReader file;
  ASSERT_TRUE(file.Open(dir / "link.bin").ok());
  char block[4];
  size_t got = 0;
  std::string seen;
  // Ten bytes in blocks of four arrive as 4, 4 and 2; only the last block may be short.
  for (const char* want : {"abcd", "efgh", "ij"}) {
    ASSERT_TRUE(file.Read(block, sizeof block, &got).ok());
    EXPECT_EQ(std::string(block, got), want);
    seen.append(block, got);
  }
  // Reading at the end succeeds with zero bytes, so callers detect the end by the count and not by
  // an error.
  ASSERT_TRUE(file.Read(block, sizeof block, &got).ok());
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(seen, "abcdefghij");
}

TEST(HostFileReaderTest, AMissingFileIsNotFound) {
  TempDir dir;
  HostFileReader file;
  EXPECT_EQ(file.Open(dir / "missing.bin").error, FsError::kNotFound);
}

}  // namespace
