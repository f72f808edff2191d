#include "platform/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

// A function-local static is built on first use, so the resolver can be set even from another
// file's static initialisation.
std::mutex& ResolverLock() {
  static std::mutex lock;
  return lock;
}

SerialDeviceResolver& Resolver() {
  static SerialDeviceResolver resolver;
  return resolver;
}

// The steady clock does not follow changes to the wall clock, so setting the system time neither
// stretches nor cuts a wait.
int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// No deadline: wait as long as it takes.
constexpr int64_t kNoDeadline = -1;

// A total of 0 means no limit, not an immediate time-out; Read handles its no-wait case before it
// would wait on such a deadline.
int64_t DeadlineAfter(uint64_t totalMs) {
  return totalMs == 0 ? kNoDeadline : NowMs() + static_cast<int64_t>(totalMs);
}

struct SpeedEntry {
  uint32_t rate;
  speed_t speed;
};

// The B constants are codes, not numeric rates, so a rate can be used only if it is listed here.
constexpr SpeedEntry kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

bool SpeedFor(uint32_t rate, speed_t* speed) {
  for (const SpeedEntry& entry : kSpeeds) {
    if (entry.rate == rate) {
      *speed = entry.speed;
      return true;
    }
  }
  return false;
}

SerialFault FaultOf(const char* what, int error) {
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return SerialFault::kNoSuchDevice;
    case EBUSY:
    case EWOULDBLOCK:
      return SerialFault::kBusy;
    case EACCES:
    case EPERM:
      return SerialFault::kPermission;
    case EINVAL:
      return std::strcmp(what, "line speed") == 0 ? SerialFault::kBadSetting : SerialFault::kOther;
    default:
      return SerialFault::kOther;
  }
}

}  // namespace

bool IsSupportedBaudRate(uint32_t rate) {
  speed_t speed;
  return SpeedFor(rate, &speed);
}

bool SerialDeviceExists(int portNumber) {
  struct stat st;
  return ::stat(SerialDeviceNode(portNumber).c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

void SetSerialDeviceResolver(SerialDeviceResolver resolver) {
  std::lock_guard lock(ResolverLock());
  Resolver() = std::move(resolver);
}

std::string DefaultSerialDeviceNode(int portNumber) {
  // Ports count from 1 and device nodes from 0: port 1 is /dev/ttyS0.
  return "/dev/ttyS" + std::to_string(portNumber - 1);
}

std::string SerialDeviceNode(int portNumber) {
  SerialDeviceResolver resolver;
  {
    std::lock_guard lock(ResolverLock());
    // Copied under the lock and called outside it, so a slow resolver holds up nobody and one that
    // calls SetSerialDeviceResolver does not deadlock.
    resolver = Resolver();
  }
  return resolver ? resolver(portNumber) : DefaultSerialDeviceNode(portNumber);
}

// --- SerialPort ------------------------------------------------------------------

SerialPort::SerialPort(int portIndex, SerialLineSettings settings)
    : portIndex_(portIndex), lineSettings_(settings) {
  interruptFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

SerialPort::~SerialPort() {
  Close();
  if (interruptFd_ >= 0) ::close(interruptFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool SerialPort::Open() { return OpenPath(SerialDeviceNode(portIndex_ + 1)); }

bool SerialPort::OpenPath(const std::string& devicePath) {
  Close();
  devicePath_ = devicePath;
  // O_NONBLOCK keeps the open from waiting for a carrier and lets WaitReady do the waiting later.
  // O_NOCTTY stops the line from becoming the process's controlling terminal.
  int fd = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    Fail("open", errno);
    return false;
  }
  // Opened without sharing: a second opener of the same line is refused.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    Fail("lock", errno);
    ::close(fd);
    return false;
  }
  ::ioctl(fd, TIOCEXCL);
  fd_ = fd;
  // The driver's buffer sizes are fixed on this platform; the time-outs take
  // effect in Read and Write.
  timeouts_ = SerialTimeouts{};
  return ApplyLineSettings();
}

// Takes ownership: from here on Close closes the descriptor. The line it held before is closed
// first.
bool SerialPort::Attach(int fd) {
  Close();
  devicePath_ = "descriptor " + std::to_string(fd);
  if (fd < 0) {
    Fail("attach", EBADF);
    return false;
  }
  int flags = ::fcntl(fd, F_GETFL);
  // Read and Write rely on calls that return at once; on a blocking descriptor their deadlines and
  // Interrupt would have no hold.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  fd_ = fd;
  timeouts_ = SerialTimeouts{};
  return ApplyLineSettings();
}

bool SerialPort::ApplyLineSettings() {
  termios t;
  if (::tcgetattr(fd_, &t) != 0) {
    Fail("line settings", errno);
    return false;
  }
  ::cfmakeraw(&t);
  t.c_cflag &= ~(CSIZE | PARENB | CSTOPB);
  // Eight data bits, no parity and one stop bit, with RTS/CTS flow control. CLOCAL ignores the
  // carrier line, so a device that does not raise it can still be used.
  t.c_cflag |= CS8 | CREAD | CLOCAL | CRTSCTS;
  // With software flow control off, the XON and XOFF bytes 0x11 and 0x13 pass through as ordinary
  // data.
  t.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | PARMRK);
  // With both at 0 a read returns whatever has arrived, possibly 0 bytes, and so a result of 0
  // does not mean end of file here.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  speed_t speed;
  // Checked before tcsetattr, so an unlisted rate leaves the device's settings untouched.
  if (!SpeedFor(lineSettings_.baudRate, &speed)) {
    Fail("line speed", EINVAL);
    return false;
  }
  ::cfsetispeed(&t, speed);
  ::cfsetospeed(&t, speed);
  if (::tcsetattr(fd_, TCSANOW, &t) != 0) {
    Fail("line settings", errno);
    return false;
  }
  // Modem lines: a device without them (a pseudo-terminal) refuses; that is
  // no fault of the line.
  int dtr = TIOCM_DTR;
  ::ioctl(fd_, TIOCMBIS, &dtr);
  return true;
}

bool SerialPort::Close() {
  // Discards unsent output and unread input; CloseKeepingOutput is the way to close without losing
  // the output.
  if (fd_ >= 0) ::tcflush(fd_, TCIOFLUSH);
  return CloseKeepingOutput();
}

bool SerialPort::CloseKeepingOutput() {
  lineLost_ = false;
  if (fd_ < 0) return true;
  ::ioctl(fd_, TIOCNXCL);
  int fd = fd_;
  // Cleared before closing, because Linux releases the descriptor even when close reports an error
  // and a second close could hit a reused number.
  fd_ = -1;
  // A terminal device lets the written bytes drain on close.
  if (::close(fd) != 0) {
    Fail("close", errno);
    return false;
  }
  return true;
}

bool SerialPort::Write(const void* data, size_t n) {
  if (fd_ < 0) return false;
  const auto* p = static_cast<const uint8_t*>(data);
  // The limit covers the whole call: a multiplier of 2 and a constant of 50 give 100 bytes 250 ms.
  // The 64-bit product cannot wrap as a 32-bit one could.
  int64_t deadline =
      DeadlineAfter(uint64_t{timeouts_.writeTotalMultiplier} * n + timeouts_.writeTotalConstant);
  size_t written = 0;
  while (written < n) {
    ssize_t r = ::write(fd_, p + written, n - written);
    if (r > 0) {
      written += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN) {
      Lose("write", errno);
      return false;
    }
    // On false, part of the data may already have gone out; the count is not reported.
    if (!WaitReady(POLLOUT, deadline)) return false;
  }
  return true;
}

size_t SerialPort::Read(void* buffer, size_t n, uint32_t timeoutMs) {
  if (fd_ < 0) return 0;
  if (timeoutMs != timeouts_.readTotalConstant) {
    // A new time-out is kept for later calls. 0 selects the no-wait mode, while another value
    // bounds the whole read and drops the interval.
    timeouts_.readTotalConstant = timeoutMs;
    timeouts_.readInterval = timeoutMs == 0 ? SerialTimeouts::kNoWait : 0;
  }
  bool atOnce = timeouts_.readInterval == SerialTimeouts::kNoWait &&
                timeouts_.readTotalMultiplier == 0 && timeouts_.readTotalConstant == 0;
  int64_t deadline =
      DeadlineAfter(uint64_t{timeouts_.readTotalMultiplier} * n + timeouts_.readTotalConstant);
  auto* p = static_cast<uint8_t*>(buffer);
  size_t got = 0;
  // Runs until the buffer is full or the wait ends, so a short count is normal after a time-out,
  // an interruption or a lost line. Bytes already received are returned in each case.
  while (got < n) {
    ssize_t r = ::read(fd_, p + got, n - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN) {
      Lose("read", errno);
      break;
    }
    if (atOnce) {
      // A terminal read returns 0 both when nothing waits and after a
      // hang-up; only the line's state tells them apart.
      pollfd fd = {fd_, POLLIN, 0};
      if (::poll(&fd, 1, 0) > 0) NoteHangUp("read", fd.revents);
      break;
    }
    if (!WaitReady(POLLIN, deadline)) break;
  }
  return got;
}

size_t SerialPort::Available() {
  if (fd_ < 0) return 0;
  int waiting = 0;
  if (::ioctl(fd_, FIONREAD, &waiting) != 0) {
    // A hung-up terminal refuses every request.
    Lose("line state", errno);
    return 0;
  }
  if (waiting < 0) return 0;
  return static_cast<size_t>(waiting);
}

size_t SerialPort::Purge() {
  if (fd_ >= 0) ::tcflush(fd_, TCIOFLUSH);
  // Normally 0, but bytes that arrive right after the flush are counted.
  return Available();
}

// Meant to work while another thread waits: it touches only interruptFd_, which stays the same
// from constructor to destructor.
void SerialPort::Interrupt() {
  if (interruptFd_ < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t r = ::write(interruptFd_, &one, sizeof one);
}

void SerialPort::Wake() {
  if (wakeFd_ < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t r = ::write(wakeFd_, &one, sizeof one);
}

bool SerialPort::WaitForInput(uint32_t timeoutMs) {
  int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    int64_t left = deadline - NowMs();
    if (left < 0) return false;
    // Slots without a descriptor (-1) are skipped by poll.
    pollfd fds[3] = {{fd_, POLLIN, 0}, {interruptFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int r = ::poll(fds, 3, static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    if (fds[2].revents & POLLIN) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
    }
    if (fds[1].revents & POLLIN) return false;
    if (fd_ >= 0 && NoteHangUp("read", fds[0].revents)) return false;
    return (fds[0].revents & POLLIN) != 0;
  }
}

bool SerialPort::WaitReady(short events, int64_t deadlineMs) {
  for (;;) {
    int timeout = -1;
    if (deadlineMs != kNoDeadline) {
      // Recomputed on each pass, so signals that break the poll do not lengthen the total wait.
      int64_t left = deadlineMs - NowMs();
      if (left <= 0) return false;
      timeout = static_cast<int>(left);
    }
    pollfd fds[2] = {{fd_, events, 0}, {interruptFd_, POLLIN, 0}};
    int r = ::poll(fds, interruptFd_ >= 0 ? 2 : 1, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) continue;  // the loop checks the deadline
    // Tested before the line, so an interruption wins over waiting data. The counter is not read
    // here and therefore stays readable for the next wait as well.
    if (interruptFd_ >= 0 && (fds[1].revents & POLLIN)) return false;
    // A hung-up terminal stays readable and reads nothing: waiting again would
    // spin until the deadline.
    if (NoteHangUp(events == POLLIN ? "read" : "write", fds[0].revents)) return false;
    if (fds[0].revents != 0) return true;
  }
}

bool SerialPort::NoteHangUp(const char* what, short revents) {
  // poll reports these three conditions whether or not they were requested, so they need checking
  // after waits for input and output alike.
  if ((revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) return false;
  lineLost_ = true;
  lastError_ = std::string(what) + " " + devicePath_ + ": " +
               ((revents & POLLHUP) != 0 ? "hung up" : "line error");
  return true;
}

void SerialPort::Fail(const char* what, int error) {
  lastError_ = std::string(what) + " " + devicePath_ + ": " + std::strerror(error);
  lastFault_ = FaultOf(what, error);
}

void SerialPort::Lose(const char* what, int error) {
  Fail(what, error);
  lineLost_ = true;
}

void DefaultBeep() { [[maybe_unused]] ssize_t r = ::write(STDERR_FILENO, "\a", 1); }

// --- PseudoTerminal --------------------------------------------------------------

PseudoTerminal::PseudoTerminal() {
  // The members are assigned only once both ends are open; on an earlier failure the ends opened
  // so far are closed and the members keep their initial values.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return;
  char name[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      ::ptsname_r(master, name, sizeof name) != 0) {
    ::close(master);
    return;
  }
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    ::close(master);
    return;
  }
  // Raw before anything crosses: no echo, no line editing on either side.
  termios t;
  if (::tcgetattr(slave, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
  }
  master_ = master;
  // Keeping this end open prevents the master from seeing a hang-up while no one else has the
  // slave path open.
  slave_ = slave;
  slavePath_ = name;
}

PseudoTerminal::~PseudoTerminal() {
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
}

// Hands ownership to the caller: the destructor no longer closes this end, and a second call
// returns -1.
int PseudoTerminal::TakeMaster() {
  int fd = master_;
  master_ = -1;
  return fd;
}

}  // namespace platform
