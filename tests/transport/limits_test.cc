#include <gtest/gtest.h>

#include <string>

#include "tests/platform/temp_root.h"
#include "transport/limits.h"

namespace {

// The bounds an operator sets in the profile reach the transports, clamped
// to each bound's range; an entry missing or below zero keeps the default.
TEST(TransportLimitsTest, ReadsTheProfileClampedToEachRange) {
  TempRoot root;
  root.MakeFile("ORVELA6.INI",
                "[SYS_REMOTE]\r\n"
                "TCPMaxMessageBytes=1000\r\n"         // below 64 KiB
                "TCPMaxConnections=5\r\n"             // within 1..1024
                "TCPMaxUnidentified=0\r\n"            // below 1
                "TCPMaxPerAddress=99999\r\n"          // above 4096
                "TCPMaxPendingBytes=-1\r\n"           // negative: the default
                "TCPMinFrameBytesPerSecond=0\r\n"     // 0 is allowed
                "TCPMaxSendQueueBytes=2097152\r\n");  // 2 MiB, within range
  TransportLimits limits = LoadTransportLimits();
  EXPECT_EQ(limits.maxPayload, 65536u);
  EXPECT_EQ(limits.maxConnections, 5u);
  EXPECT_EQ(limits.maxUnidentified, 1u);
  EXPECT_EQ(limits.maxPerAddress, 4096u);
  EXPECT_EQ(limits.maxPendingBytes, 536870912u);
  EXPECT_EQ(limits.minFrameRate, 0u);
  EXPECT_EQ(limits.maxSendQueueBytes, 2097152u);
}

TEST(TransportLimitsTest, AMissingProfileGivesTheDefaults) {
  TempRoot root;
  TransportLimits limits = LoadTransportLimits();
  EXPECT_EQ(limits.maxPayload, 268435456u);
  EXPECT_EQ(limits.maxConnections, 64u);
  EXPECT_EQ(limits.maxUnidentified, 16u);
  EXPECT_EQ(limits.maxPerAddress, 32u);
  EXPECT_EQ(limits.maxPendingBytes, 536870912u);
  EXPECT_EQ(limits.minFrameRate, 1024u);
  EXPECT_EQ(limits.maxSendQueueBytes, 134217728u);
}

}  // namespace
