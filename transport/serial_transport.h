// The serial line transport: the same message envelopes as TCP/IP, over a
// point-to-point line with exactly one peer, in a half-duplex turn protocol
// (records in transport/serial_records.h). Each side in turn sends what it has
// queued as acknowledged records and ends its turn with an end-of-turn record.
//
// Connection string keys: PORT "COMn" (default COM1), BAUDRATE (default
// 115200), TIMEOUT in seconds (default 10).
//
// Threads: construction, Start, Stop and destruction on the owner's thread;
// one worker thread does all line work and runs the host's receive callback;
// Send on any thread (it appends to the queue, whose own lock serialises it
// with the worker's peek and removal, and wakes the worker).
#ifndef TRANSPORT_SERIAL_TRANSPORT_H_
#define TRANSPORT_SERIAL_TRANSPORT_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cd_tools/containers.h"
#include "cd_tools/worker_thread.h"
#include "platform/serial_port.h"
#include "transport/limits.h"
#include "transport/serial_receiver.h"
#include "transport/serial_records.h"
#include "transport/transport.h"

class SerialTransport;

// Owns the port and the thread that works the line. A port that cannot be
// opened or configured at start gets a beep. The thread opens it again until
// it opens, and likewise a line that later hangs up or fails (an adapter
// pulled): the waits between tries double from 100 ms to 3.2 s and end at
// once on Stop. While the port is closed nothing is sent or received; queued
// messages wait, and one cut off mid-way goes again from its start.
class SerialWorker {
 public:
  SerialWorker(int portIndex, uint32_t baudRate, SerialTransport& transport);
  // Stops the thread (waiting without limit), then closes the port.
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  bool IsRunning() const { return thread_.IsStarted(); }
  // Whether the port is open now. Any thread.
  bool IsLineOpen() const { return lineOpen_.load(); }
  // A message was queued: the next pass starts now (unless the turn hold
  // keeps it). Any thread.
  void Wake() { port_->Wake(); }
  // Serving while the line is open; otherwise why the last open failed, or
  // that a line once open was lost. Any thread.
  ServingStatus Status(ServingStatus base) const;

 private:
  static uint32_t ThreadProc(WorkerThread& thread);
  void Run();
  // Opens the port; a port that opened but took no settings is closed again.
  bool OpenLine();
  // Waits for the next try, then tries once.
  void Reopen();
  // Closes a line that hung up or failed, and logs why.
  void DropLine();
  // Returns when a pass has something to do: records of the peer wait, a
  // queued message may go, or the thread is asked to stop.
  void AwaitPass();
  // After a turn that sent messages, the next batch waits for as many answers
  // or a second.
  bool Holding() const;
  bool ReceivePhase();
  bool SendPhase();
  bool SendMessage(CMemFile& stream);
  // One write of a header and the n data bytes already in buffer_ behind it.
  bool WriteRecord(uint8_t type, uint16_t n);
  bool ReadAck();
  // Keeps the pace the peer expects, but returns at once when the thread is
  // asked to stop.
  void Pause(uint32_t ms);
  void NoteOpenFailure();

  std::unique_ptr<platform::SerialPort> port_;
  WorkerThread thread_;
  SerialTransport& transport_;
  SerialReceiver receiver_;
  uint32_t lastTurnTime_ = 0;
  std::atomic<bool> lineOpen_{false};
  std::atomic<bool> lineLost_{false};
  mutable std::mutex openErrorLock_;
  platform::SerialFault openFault_ = platform::SerialFault::kNone;
  std::string openError_;
  uint32_t lineOpenedAt_ = 0;
  uint32_t reopenDelayMs_;
  int16_t outstanding_ = 0;
  // Since when one or two bytes wait alone on the line.
  std::optional<uint32_t> partialSince_;
  std::array<uint8_t, kRecordHeaderSize + kRecordReceiveBuffer> buffer_;
};

class SerialTransport : public Transport {
 public:
  // Reads the connection string and starts (opens the port, starts the worker).
  SerialTransport(int serverMode, std::u16string connectionString, TransportLimits limits = {});
  // Stop, then releases every stream still queued.
  ~SerialTransport() override;

  // Replaces the worker: the port is closed and opened again.
  int Start() override;
  int Stop() override;
  // Queues the message for the one peer; the target is ignored. Returns 1.
  int Send(std::u16string_view target, std::unique_ptr<CMemFile> stream) override;
  ServingStatus Status() const override;

  // n - 1 for PORT "COMn".
  int PortIndex() const { return portIndex_; }
  uint32_t BaudRate() const { return baudRate_; }
  uint32_t TimeoutMs() const { return timeoutMs_; }
  const TransportLimits& Limits() const { return limits_; }
  // Whether a worker thread works the line and the port is open now (false
  // while a port that failed or hung up waits to be opened again).
  bool IsWorking() const { return worker_ && worker_->IsRunning() && worker_->IsLineOpen(); }
  size_t QueuedCount() const { return sendQueue_.GetCount(); }
  // Line errors handled so far (counted once the line was purged).
  uint32_t LineErrors() const { return lineErrors_.load(); }

 private:
  friend class SerialWorker;

  // What is wrong with PORT or BAUDRATE; empty when both can be used. A line
  // that can never open is not tried.
  std::string settingFault_;
  int portIndex_;
  uint32_t baudRate_;
  uint32_t timeoutMs_;
  TransportLimits limits_;
  CD_CObListSync sendQueue_;  // owns the streams
  // Guards worker_ against Send's wake while Start and Stop replace it.
  std::mutex workerLock_;
  std::unique_ptr<SerialWorker> worker_;
  std::atomic<uint32_t> lineErrors_{0};
};

// The device node that serves "COMn:": key "COMn" of section "SERIAL" in the
// profile, else /dev/ttyS(n-1).
std::string ProfileSerialDevice(int portNumber);
// Makes every port take its device node from the profile. Owner's thread,
// before any transport starts.
void UseProfileSerialDevices();

#endif  // TRANSPORT_SERIAL_TRANSPORT_H_
