// A serial line as the panel's driver offers it, on a Linux terminal device.
// "COMn:" names a port; which device node serves it is a setting that the
// program installs with SetSerialDeviceResolver (default /dev/ttyS(n-1)).
//
// Line settings: the speed given, 8 data bits, no parity, 1 stop bit, output
// flow control by CTS with RTS in handshake mode, DTR on, no XON/XOFF, no end
// or error characters. A setting the device refuses (a pseudo-terminal has no
// modem lines) is not a failure.
//
// Time-outs as the panel's driver keeps them: a read waits at most
// readTotalConstant ms for all the bytes asked for, or returns at once with
// what is waiting when readInterval is kNoWait and readTotalConstant 0; a
// write gets writeTotalConstant ms for all its bytes.
//
// A line that hangs up (a USB adapter pulled, the other end of a
// pseudo-terminal closed) or fails with an I/O error never comes back on the
// same descriptor. The read, write or Available that meets it fails at once
// and sets LineLost, so that the owner closes the port and opens it again; a
// read that finds nothing on a live line is no loss.
//
// Threads: one thread uses a port; Interrupt and Wake may be called from any
// thread.
#ifndef PLATFORM_SERIAL_PORT_H_
#define PLATFORM_SERIAL_PORT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace platform {

// The device node that serves "COMn:", n counted from 1.
using SerialDeviceResolver = std::function<std::string(int portNumber)>;
// Installs the mapping; an empty resolver restores the default. Any thread.
void SetSerialDeviceResolver(SerialDeviceResolver resolver);
std::string SerialDeviceNode(int portNumber);
// "/dev/ttyS" followed by n - 1.
std::string DefaultSerialDeviceNode(int portNumber);

// Whether the line speed is one the terminal driver can set.
bool IsSupportedBaudRate(uint32_t rate);
// Whether a terminal device node serves "COMn:" now (the mapping above).
bool SerialDeviceExists(int portNumber);

// Why the last open failed, as far as an operator can act on it.
enum class SerialFault { kNone, kNoSuchDevice, kBusy, kPermission, kBadSetting, kOther };

struct SerialLineSettings {
  uint32_t baudRate = 115200;
};

struct SerialTimeouts {
  static constexpr uint32_t kNoWait = 0xFFFFFFFFu;
  uint32_t readInterval = kNoWait;
  uint32_t readTotalMultiplier = 0;
  uint32_t readTotalConstant = 0;
  uint32_t writeTotalMultiplier = 0;
  uint32_t writeTotalConstant = 5000;
};

class SerialPort {
 public:
  SerialPort(int portIndex, SerialLineSettings settings);
  virtual ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Opens "COM<portIndex + 1>:" exclusively, then applies the line settings
  // and the time-outs. False when it cannot be opened (not open then) or
  // configured (open until Close).
  virtual bool Open();
  // Discards pending input and output and closes; true when it was not open.
  virtual bool Close();
  // Closes without discarding what was written: it still goes out (the
  // station's last answer must reach the panel). True when it was not open.
  bool CloseKeepingOutput();
  // True only when all n bytes went out within the write time-out.
  virtual bool Write(const void* data, size_t n);
  // One read of up to n bytes; timeoutMs 0 returns at once with what is
  // waiting, else waits up to timeoutMs in all. The count read (0 on failure).
  virtual size_t Read(void* buffer, size_t n, uint32_t timeoutMs);
  // Bytes waiting in the input buffer.
  virtual size_t Available();
  // Discards pending input and output, then Available.
  virtual size_t Purge();
  // Waits up to timeoutMs until input waits on the line, Wake is called, the
  // port is interrupted or the line hangs up (which marks it lost). True when
  // input waits. A port that is not open waits for Wake or Interrupt only.
  virtual bool WaitForInput(uint32_t timeoutMs);
  // Ends the current or the next WaitForInput once. Any thread.
  void Wake();

  // Opens a device node directly (the station side names its line itself).
  bool OpenPath(const std::string& devicePath);
  // Takes an open terminal descriptor (the station's end of a pseudo-terminal)
  // and applies the line settings to it.
  bool Attach(int fd);
  // Makes every wait of this port return at once from now on, so that a
  // thread blocked on the line can end. Any thread.
  void Interrupt();

  bool IsOpen() const { return fd_ >= 0; }
  // Since it was opened, the line hung up or an I/O error broke it; cleared by
  // opening or closing.
  bool LineLost() const { return lineLost_; }
  int PortIndex() const { return portIndex_; }
  // The device node (or descriptor) last opened or tried.
  const std::string& DevicePath() const { return devicePath_; }
  const SerialTimeouts& Timeouts() const { return timeouts_; }
  // What the last failed operation was, with the device and the system's reason.
  const std::string& LastError() const { return lastError_; }
  SerialFault LastFault() const { return lastFault_; }

 private:
  bool ApplyLineSettings();
  void Fail(const char* what, int error);
  // Fail, and the line is lost.
  void Lose(const char* what, int error);
  // Marks the line lost when poll's revents report a hang-up or an error.
  bool NoteHangUp(const char* what, short revents);
  // Waits until the line is ready for events or the deadline; false on
  // time-out, interrupt, error or hang-up (which marks the line lost).
  bool WaitReady(short events, int64_t deadlineMs);

  int fd_ = -1;
  int interruptFd_ = -1;
  int wakeFd_ = -1;
  int portIndex_;
  std::string devicePath_;
  SerialLineSettings lineSettings_;
  SerialTimeouts timeouts_;
  std::string lastError_;
  SerialFault lastFault_ = SerialFault::kNone;
  bool lineLost_ = false;
};

// The terminal bell: the panel's default beep, for faults nobody is asked about.
void DefaultBeep();

// A connected pseudo-terminal pair in raw mode: a program opens SlavePath() as
// its line, and the other end is the master descriptor. Both stay open until
// destruction (the slave too, so that the master never sees a hang-up while
// the program re-opens its line).
class PseudoTerminal {
 public:
  PseudoTerminal();
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  bool IsOpen() const { return master_ >= 0; }
  const std::string& SlavePath() const { return slavePath_; }
  int MasterFd() const { return master_; }
  // Hands the master descriptor to the caller (for SerialPort::Attach).
  int TakeMaster();

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
};

}  // namespace platform

#endif  // PLATFORM_SERIAL_PORT_H_
