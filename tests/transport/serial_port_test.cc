// The serial port layer on a pseudo-terminal: what the line settings leave on
// the device, exclusive opening, reads that return at once or wait, purging.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include "tests/transport/serial_fixture.h"

namespace {

using platform::SerialLineSettings;
using platform::SerialPort;

class SerialPortTest : public SerialLineTest {
 protected:
  // The settings the device holds now, read through a descriptor of our own.
  termios DeviceSettings() {
    termios t{};
    int fd = ::open(pty_.SlavePath().c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::tcgetattr(fd, &t), 0);
    ::close(fd);
    return t;
  }
};

TEST_F(SerialPortTest, ComNumberIsMappedToItsDeviceNode) {
  EXPECT_EQ(platform::DefaultSerialDeviceNode(1), "/dev/ttyS0");
  EXPECT_EQ(platform::DefaultSerialDeviceNode(4), "/dev/ttyS3");
  SerialPort third(2, SerialLineSettings{});
  ASSERT_TRUE(third.Open()) << third.LastError();
  EXPECT_EQ(PortsAsked(), std::vector<int>{3});
}

TEST_F(SerialPortTest, LineSettingsAreRawEightNoneOneWithHardwareFlowControl) {
  SerialPort port(0, SerialLineSettings{9600});
  ASSERT_TRUE(port.Open()) << port.LastError();
  termios t = DeviceSettings();
  EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t{CS8});
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
  EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
  EXPECT_NE(t.c_cflag & CREAD, 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL), 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(::cfgetospeed(&t), speed_t{B9600});
  EXPECT_EQ(::cfgetispeed(&t), speed_t{B9600});
}

TEST_F(SerialPortTest, AnUnknownSpeedFailsButLeavesThePortOpenUntilClose) {
  SerialPort port(0, SerialLineSettings{12345});
  EXPECT_FALSE(port.Open());
  EXPECT_TRUE(port.IsOpen());
  EXPECT_NE(port.LastError().find("line speed"), std::string::npos) << port.LastError();
  EXPECT_TRUE(port.Close());
  EXPECT_FALSE(port.IsOpen());
  EXPECT_TRUE(port.Close()) << "closing a closed port succeeds";
}

TEST_F(SerialPortTest, ALineIsOpenedWithoutSharing) {
  SerialPort first(0, SerialLineSettings{});
  SerialPort second(0, SerialLineSettings{});
  ASSERT_TRUE(first.Open());
  EXPECT_FALSE(second.Open());
  EXPECT_FALSE(second.IsOpen());
  EXPECT_FALSE(second.LastError().empty());
  first.Close();
  EXPECT_TRUE(second.Open()) << second.LastError();
}

TEST_F(SerialPortTest, AMissingDeviceDoesNotOpen) {
  SerialPort port(0, SerialLineSettings{});
  EXPECT_FALSE(port.OpenPath("/nonexistent/tty"));
  EXPECT_FALSE(port.IsOpen());
  EXPECT_NE(port.LastError().find("/nonexistent/tty"), std::string::npos);
}

TEST_F(SerialPortTest, ReadsReturnAtOnceOrWaitUpToTheirTime) {
  SerialPort port(0, SerialLineSettings{});
  ASSERT_TRUE(port.Open());
  uint8_t buffer[16];
  EXPECT_EQ(port.Read(buffer, sizeof buffer, 0), 0u) << "nothing waiting";

  PeerWrite({1, 2, 3});
  ASSERT_TRUE(Eventually([&] { return port.Available() == 3; }));
  EXPECT_EQ(port.Read(buffer, sizeof buffer, 0), 3u);
  EXPECT_EQ(buffer[2], 3);

  PeerWrite({4, 5});
  EXPECT_EQ(port.Read(buffer, 4, 300), 2u) << "fewer bytes than asked when the time is up";

  std::thread writer([&] {
    PeerWrite({6, 7});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    PeerWrite({8, 9});
  });
  EXPECT_EQ(port.Read(buffer, 4, 10000), 4u) << "pieces are gathered up to the count";
  writer.join();
  EXPECT_EQ(buffer[3], 9);
}

TEST_F(SerialPortTest, PurgeDiscardsWhatWaits) {
  SerialPort port(0, SerialLineSettings{});
  ASSERT_TRUE(port.Open());
  PeerWrite(Pattern(10));
  ASSERT_TRUE(Eventually([&] { return port.Available() == 10; }));
  EXPECT_EQ(port.Purge(), 0u);
  uint8_t buffer[16];
  EXPECT_EQ(port.Read(buffer, sizeof buffer, 0), 0u);
}

TEST_F(SerialPortTest, WritesReachThePeer) {
  SerialPort port(0, SerialLineSettings{});
  ASSERT_TRUE(port.Open());
  Bytes data = Pattern(3000);
  ASSERT_TRUE(port.Write(data.data(), data.size()));
  EXPECT_EQ(PeerRead(data.size()), data);
}

TEST_F(SerialPortTest, InterruptEndsAWaitingRead) {
  SerialPort port(0, SerialLineSettings{});
  ASSERT_TRUE(port.Open());
  size_t got = 99;
  std::thread reader([&] {
    uint8_t buffer[4];
    got = port.Read(buffer, sizeof buffer, 600000);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  port.Interrupt();
  reader.join();
  EXPECT_EQ(got, 0u);
}

}  // namespace
