// The serial port layer on a pseudo-terminal: what the line settings leave on
// the device, exclusive opening, reads that return at once or wait, purging,
// and a line whose other end goes away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include "tests/transport/serial_fixture.h"

namespace {

using platform::SerialLineSettings;
using platform::SerialPort;

// The port under test normally opens the slave end through the resolver set by the base fixture,
// and peer_ talks to it from the master end.
class SerialPortTest : public SerialLineTest {
 protected:
  // The settings the device holds now, read through a descriptor of our own.
  termios DeviceSettings() {
    termios t{};
    // The port under test still has the device open at this point, so the check depends on a
    // second plain open being let through. O_NOCTTY keeps the terminal from becoming the test's
    // controlling terminal.
    int fd = ::open(pty_.SlavePath().c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    // Terminal settings belong to the device and not to a descriptor, which is why a separate one
    // sees what the port has set.
    EXPECT_EQ(::tcgetattr(fd, &t), 0);
    ::close(fd);
    return t;
  }

  // Opens `port` on one end of a fresh pseudo-terminal pair, then closes
  // every other descriptor of the pair: the far end is gone.
  void OpenThenLoseFarEnd(SerialPort& port, bool onMaster) {
    int master = -1;
    int slave = -1;
    // A pair of its own leaves pty_ and peer_ intact, so a test can lose this line and then go
    // back to the fixture's.
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    if (onMaster) {
      // The master now belongs to the port and is not closed here; closing the slave below is what
      // removes the far end.
      ASSERT_TRUE(port.Attach(master)) << port.LastError();
    } else {
      char name[128];
      // The port opens the slave by name while both original descriptors are still open. Only then
      // is the master closed, since the name can't be opened once its master is gone.
      ASSERT_EQ(::ttyname_r(slave, name, sizeof name), 0);
      ASSERT_TRUE(port.OpenPath(name)) << port.LastError();
      ::close(master);
    }
    ::close(slave);
  }
};

TEST_F(SerialPortTest, ComNumberIsMappedToItsDeviceNode) {
  EXPECT_EQ(platform::DefaultSerialDeviceNode(1), "/dev/ttyS0");
  EXPECT_EQ(platform::DefaultSerialDeviceNode(4), "/dev/ttyS3");
  // The constructor counts from zero and COM numbers from one: index 2 must ask the resolver for
  // port 3.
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
  // Termios keeps separate output and input speeds, so both are compared.
  EXPECT_EQ(::cfgetospeed(&t), speed_t{B9600});
  EXPECT_EQ(::cfgetispeed(&t), speed_t{B9600});
}

// A false return from Open does not mean the port is closed: when only the speed is refused, the
// device stays held until Close is called.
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
  // The same object that failed before can open once the first has let go; a failed Open leaves
  // nothing that blocks a retry.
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
  // Bytes cross the pseudo-terminal with a delay, and a read with time 0 takes just what has
  // arrived, so all three must be there first.
  ASSERT_TRUE(WaitUntil([&] { return port.Available() == 3; }));
  EXPECT_EQ(port.Read(buffer, sizeof buffer, 0), 3u);
  EXPECT_EQ(buffer[2], 3);

  PeerWrite({4, 5});
  // Four are asked for and two come, so this read lasts its full 300 ms.
  EXPECT_EQ(port.Read(buffer, 4, 300), 2u) << "fewer bytes than asked when the time is up";

  // The two pieces come 50 ms apart, so a read that returned with the first would give 2 and not
  // 4.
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
  // A byte arriving after the purge would survive it and fail the last check, so the test waits
  // for all ten.
  ASSERT_TRUE(WaitUntil([&] { return port.Available() == 10; }));
  // The result is no count of dropped bytes: ten are waiting and it is still 0.
  EXPECT_EQ(port.Purge(), 0u);
  uint8_t buffer[16];
  EXPECT_EQ(port.Read(buffer, sizeof buffer, 0), 0u);
}

TEST_F(SerialPortTest, WritesReachThePeer) {
  SerialPort port(0, SerialLineSettings{});
  ASSERT_TRUE(port.Open());
  Bytes data = Pattern(3000);
  // Write and PeerRead run one after the other on this thread, so the write has to finish without
  // anyone reading at the far end.
  ASSERT_TRUE(port.Write(data.data(), data.size()));
  EXPECT_EQ(PeerRead(data.size()), data);
}

TEST_F(SerialPortTest, InterruptEndsAWaitingRead) {
  SerialPort port(0, SerialLineSettings{});
  ASSERT_TRUE(port.Open());
  // A value no read into four bytes can return, so the 0 checked below must have come from Read.
  size_t got = 99;
  std::thread reader([&] {
    uint8_t buffer[4];
    // Ten minutes, far beyond the test's normal run: the reader can't end by timeout and pass by
    // accident.
    got = port.Read(buffer, sizeof buffer, 600000);
  });
  // Gives the reader time to get into its wait before it is interrupted.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  port.Interrupt();
  reader.join();
  EXPECT_EQ(got, 0u);
}

enum class LineUse { kReadThatWaits, kReadAtOnce, kWrite, kAvailable };

struct LostLineCase {
  const char* name;
  bool onMaster;  // else the port holds the terminal end, as the panel does
  LineUse use;
};

TEST_F(SerialPortTest, AFarEndThatIsGoneIsALostLineAndNothingWaitsOnIt) {
  const LostLineCase cases[] = {
      {"terminal end, read that waits", false, LineUse::kReadThatWaits},
      {"terminal end, read at once", false, LineUse::kReadAtOnce},
      {"terminal end, write", false, LineUse::kWrite},
      {"terminal end, bytes waiting", false, LineUse::kAvailable},
      {"master end, read that waits", true, LineUse::kReadThatWaits},
  };
  for (const LostLineCase& c : cases) {
    SCOPED_TRACE(c.name);
    SerialPort port(0, SerialLineSettings{});
    OpenThenLoseFarEnd(port, c.onMaster);
    uint8_t buffer[4] = {};
    // CPU time and not elapsed time, as a wait that sleeps uses next to none while one that polls
    // without pause uses nearly all of it: up to 3 s in the rows that wait.
    double cpuBefore = ThisThreadCpuSeconds();
    switch (c.use) {
      case LineUse::kReadThatWaits:
        EXPECT_EQ(port.Read(buffer, sizeof buffer, 3000), 0u);
        break;
      case LineUse::kReadAtOnce:
        EXPECT_EQ(port.Read(buffer, sizeof buffer, 0), 0u);
        break;
      case LineUse::kWrite:
        EXPECT_FALSE(port.Write(buffer, sizeof buffer));
        break;
      case LineUse::kAvailable:
        EXPECT_EQ(port.Available(), 0u);
        break;
    }
    // A result of 0 also fits a quiet line; LineLost is what tells the two apart.
    EXPECT_TRUE(port.LineLost()) << port.LastError();
    EXPECT_NE(port.LastError().find(port.DevicePath()), std::string::npos) << port.LastError();
    // A wait that takes the hang-up for "nothing yet" polls until its time
    // is up and burns the whole of it.
    EXPECT_LT(ThisThreadCpuSeconds() - cpuBefore, 0.25) << "the wait spun on the dead line";
  }
}

TEST_F(SerialPortTest, AQuietLineIsNotLostAndOpeningAgainForgetsALoss) {
  SerialPort port(0, SerialLineSettings{});
  ASSERT_TRUE(port.Open());
  uint8_t buffer[4];
  EXPECT_EQ(port.Read(buffer, sizeof buffer, 0), 0u);
  EXPECT_EQ(port.Read(buffer, sizeof buffer, 200), 0u);
  EXPECT_EQ(port.Available(), 0u);
  EXPECT_FALSE(port.LineLost()) << "nothing arriving is not a hang-up";

  // The port is still open on the fixture's line here, so this also moves an open port to another
  // device.
  OpenThenLoseFarEnd(port, false);
  EXPECT_EQ(port.Read(buffer, sizeof buffer, 200), 0u);
  ASSERT_TRUE(port.LineLost());
  // Open asks the resolver again and returns to the fixture's terminal, where peer_ is still alive
  // to send the 42.
  ASSERT_TRUE(port.Open()) << port.LastError();
  EXPECT_FALSE(port.LineLost());
  PeerWrite({42});
  EXPECT_EQ(port.Read(buffer, 1, 10000), 1u);
  EXPECT_EQ(buffer[0], 42);
}

}  // namespace
