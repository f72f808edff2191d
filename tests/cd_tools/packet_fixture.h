// A temporary device root whose profile turns the packet list pauses off.
#ifndef TESTS_CD_TOOLS_PACKET_FIXTURE_H_
#define TESTS_CD_TOOLS_PACKET_FIXTURE_H_

#include <sys/stat.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "cd_tools/TOOLS.h"
#include "platform/text.h"
#include "tests/platform/temp_root.h"

inline std::string U8(std::u16string_view text) { return platform::WideToUtf8(text); }

class PacketTest : public testing::Test {
 protected:
  PacketTest() {
    root_.MakeFile("ORVELA6.INI",
                   "[SYS_REMOTE]\r\nFILEPauseContents=0\r\nFILEPauseList=0\r\n"
                   "FILEPauseCompare=0\r\n");
  }

  // Sets a file's modification time (seconds since 1970).
  void SetModified(std::u16string_view path, uint32_t seconds) {
    CFileStatus status;
    ASSERT_TRUE(GetFileStatus(path, status)) << U8(path);
    status.modificationTime = seconds;
    status.accessTime = seconds;
    ASSERT_TRUE(SetFileStatus(path, status)) << U8(path);
  }

  TempRoot root_;
};

#endif  // TESTS_CD_TOOLS_PACKET_FIXTURE_H_
