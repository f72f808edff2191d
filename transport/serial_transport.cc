#include "transport/serial_transport.h"

#include <algorithm>
#include <climits>

#include "cd_tools/profile.h"
#include "core/logging.h"
#include "core/memfile.h"
#include "orvelaTamrixLog/log_format.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace {

// A pass starts as soon as the peer's records arrive or a message is queued:
// no rule of the turns asks for a pause between them. One or two bytes alone
// are the start of a header still on its way, looked at again after
// kPartialHeaderMs, or stray bytes, looked at every kPassPauseMs once they
// sat that long. An idle worker looks at least every kIdleLookMs.
constexpr uint32_t kPartialHeaderMs = 2;
constexpr uint32_t kPassPauseMs = 100;
constexpr uint32_t kIdleLookMs = 1000;
// After a turn that sent messages, the next batch waits for as many answers
// or this long.
constexpr uint32_t kTurnHoldMs = 1000;
// Waits between tries to open a closed port: short enough that a line plugged
// back in serves again at once, long enough at the cap that a missing device
// costs nothing.
constexpr uint32_t kReopenFirstMs = 100;
constexpr uint32_t kReopenMaxMs = 3200;
constexpr uint32_t kMaxTimeoutMs = INT_MAX;
// A device path of the panel's length; a longer value reads as the default.
constexpr int kDevicePathChars = 260;

}  // namespace

std::string ProfileSerialDevice(int portNumber) {
  std::string number = std::to_string(portNumber);
  std::u16string key = u"COM" + std::u16string(number.begin(), number.end());
  std::string node = platform::DefaultSerialDeviceNode(portNumber);
  std::u16string fallback(node.begin(), node.end());
  std::u16string value =
      ProfileGetText(u"SERIAL", key, fallback, kDevicePathChars, kProfileFileName);
  // The profile gives each byte of the file as the character of that code:
  // the path is those bytes again.
  std::string path;
  for (char16_t c : value) path.push_back(static_cast<char>(c & 0xFF));
  return path;
}

void UseProfileSerialDevices() { platform::SetSerialDeviceResolver(&ProfileSerialDevice); }

// --- SerialTransport -------------------------------------------------------------

SerialTransport::SerialTransport(int serverMode, std::u16string connectionString,
                                 TransportLimits limits)
    : Transport(serverMode, std::move(connectionString)), limits_(limits) {
  const std::u16string& text = ConnectionString();
  // "COMn": the characters behind the third are the port number.
  std::u16string port = GetConnectionValue(text, u"PORT", u"COM1");
  int64_t number =
      platform::ParseDecimal(port.size() > 3 ? std::u16string_view(port).substr(3) : u"");
  portIndex_ = static_cast<int>(std::max<int64_t>(number - 1, INT_MIN));
  baudRate_ = static_cast<uint32_t>(GetConnectionInt(text, u"BAUDRATE", 115200));
  int64_t timeoutMs = int64_t{GetConnectionInt(text, u"TIMEOUT", 10)} * 1000;
  timeoutMs_ = static_cast<uint32_t>(timeoutMs < 0               ? 0
                                     : timeoutMs > kMaxTimeoutMs ? kMaxTimeoutMs
                                                                 : timeoutMs);
  if (number < 1 || port.size() <= 3 || port.compare(0, 3, u"COM") != 0) {
    settingFault_ = "PORT \"" + platform::WideToUtf8(port) + "\" is not COM1, COM2, ...";
  } else if (!platform::IsSupportedBaudRate(baudRate_)) {
    settingFault_ = "BAUDRATE " + std::to_string(baudRate_) + " is not a speed the line can take";
  }
  SerialTransport::Start();
}

SerialTransport::~SerialTransport() {
  SerialTransport::Stop();
  while (!sendQueue_.IsEmpty()) delete sendQueue_.RemoveHead();
}

int SerialTransport::Start() {
  Stop();
  if (!settingFault_.empty()) {
    LogText(kModuleTamrix, FormatText(u"Tamrix Init: %s", platform::AnsiToWide(settingFault_)));
    return 1;
  }
  auto worker = std::make_unique<SerialWorker>(portIndex_, baudRate_, *this);
  std::lock_guard lock(workerLock_);
  worker_ = std::move(worker);
  return 1;
}

ServingStatus SerialTransport::Status() const {
  ServingStatus status;
  status.serialLine = true;
  if (!settingFault_.empty()) {
    status.cause = ServeCause::kBadConnection;
    status.detail = settingFault_;
    return status;
  }
  int number = portIndex_ + 1;
  status.where = "COM" + std::to_string(number) + " (" + platform::SerialDeviceNode(number) +
                 ") at " + std::to_string(baudRate_) + " bit/s";
  return worker_ ? worker_->Status(std::move(status)) : status;
}

int SerialTransport::Stop() {
  std::unique_ptr<SerialWorker> worker;
  {
    std::lock_guard lock(workerLock_);
    worker = std::move(worker_);
  }
  // Outside the lock: the worker's thread may be in Send, which takes it.
  worker.reset();
  return 1;
}

int SerialTransport::Send(std::u16string_view /*target*/, std::unique_ptr<CMemFile> stream) {
  if (!stream) return 0;
  sendQueue_.AddTail(stream.release());
  std::lock_guard lock(workerLock_);
  if (worker_) worker_->Wake();
  return 1;
}

// --- SerialWorker ----------------------------------------------------------------

SerialWorker::SerialWorker(int portIndex, uint32_t baudRate, SerialTransport& transport)
    : port_(std::make_unique<platform::SerialPort>(portIndex,
                                                   platform::SerialLineSettings{baudRate})),
      transport_(transport),
      receiver_(*port_, transport.timeoutMs_, transport.limits_.maxPayload),
      reopenDelayMs_(kReopenFirstMs) {
  if (!OpenLine()) {
    NoteOpenFailure();
    LogText(kModuleTamrix, FormatText(u"Tamrix COM%d: Open Failed (%s)", int64_t{portIndex} + 1,
                                      port_->LastError()));
    platform::DefaultBeep();
  }
  // Stop wakes the thread out of its pauses and out of waits on the line.
  thread_.SetWakeHook([this] { port_->Interrupt(); });
  thread_.Start(&SerialWorker::ThreadProc, true, this);
}

SerialWorker::~SerialWorker() {
  thread_.Stop(WorkerThread::kInfinite);
  port_->Close();
}

uint32_t SerialWorker::ThreadProc(WorkerThread& thread) {
  thread.Owner<SerialWorker>()->Run();
  return 0;
}

void SerialWorker::Run() {
  // The host replaces the first worker right after construction (the line is
  // opened, closed and opened again): a peer answered by that worker would
  // lose its next record to the close. A new worker so keeps the old pace
  // before its first turn.
  Pause(kPassPauseMs);
  while (thread_.IsRunning()) {
    if (!port_->IsOpen()) {
      Reopen();
      continue;
    }
    AwaitPass();
    ReceivePhase();
    if (!port_->LineLost()) SendPhase();
    if (port_->LineLost()) DropLine();
  }
}

bool SerialWorker::OpenLine() {
  if (!port_->Open()) {
    port_->Close();
    return false;
  }
  lineOpenedAt_ = platform::TickCount();
  lineOpen_ = true;
  return true;
}

void SerialWorker::Reopen() {
  Pause(reopenDelayMs_);
  if (!thread_.IsRunning()) return;
  if (OpenLine()) {
    LogText(kModuleTamrix, FormatText(u"Serial COM%d: line open (%s)",
                                      int64_t{port_->PortIndex()} + 1, port_->DevicePath()));
    return;
  }
  NoteOpenFailure();
  reopenDelayMs_ = std::min(reopenDelayMs_ * 2, kReopenMaxMs);
}

void SerialWorker::NoteOpenFailure() {
  std::lock_guard lock(openErrorLock_);
  openFault_ = port_->LastFault();
  openError_ = port_->LastError();
}

ServingStatus SerialWorker::Status(ServingStatus base) const {
  if (lineOpen_.load()) {
    base.serving = true;
    base.cause = ServeCause::kNone;
    return base;
  }
  std::lock_guard lock(openErrorLock_);
  base.detail = openError_;
  if (lineLost_.load()) {
    base.cause = ServeCause::kLineLost;
    return base;
  }
  switch (openFault_) {
    case platform::SerialFault::kNoSuchDevice:
      base.cause = ServeCause::kNoSuchDevice;
      break;
    case platform::SerialFault::kBusy:
      base.cause = ServeCause::kDeviceBusy;
      break;
    case platform::SerialFault::kPermission:
      base.cause = ServeCause::kPermission;
      break;
    case platform::SerialFault::kBadSetting:
      base.cause = ServeCause::kBadConnection;
      break;
    default:
      base.cause = ServeCause::kOther;
      break;
  }
  return base;
}

void SerialWorker::DropLine() {
  LogText(kModuleTamrix, FormatText(u"Serial COM%d: line lost (%s), reopening",
                                    int64_t{port_->PortIndex()} + 1, port_->LastError()));
  {
    std::lock_guard lock(openErrorLock_);
    openError_ = port_->LastError();
  }
  port_->Close();
  lineLost_ = true;
  lineOpen_ = false;
  // A line that dies soon after it opened (a loose adapter) keeps the longer
  // wait, so that it cannot fill the log ten times a second.
  if (platform::TickCount() - lineOpenedAt_ >= kReopenMaxMs) reopenDelayMs_ = kReopenFirstMs;
}

void SerialWorker::Pause(uint32_t ms) {
  if (thread_.IsRunning()) thread_.WaitWake(ms);
}

bool SerialWorker::Holding() const {
  return platform::TickCount() - lastTurnTime_ < kTurnHoldMs && outstanding_ > 0;
}

void SerialWorker::AwaitPass() {
  if (!thread_.IsRunning() || port_->LineLost()) return;
  size_t waiting = port_->Available();
  if (waiting > kRecordAck.size()) {
    partialSince_.reset();
    return;
  }
  if (waiting > 0) {
    uint32_t now = platform::TickCount();
    if (!partialSince_) partialSince_ = now;
    Pause(now - *partialSince_ < kPassPauseMs ? kPartialHeaderMs : kPassPauseMs);
    return;
  }
  partialSince_.reset();
  uint32_t wait = kIdleLookMs;
  if (!transport_.sendQueue_.IsEmpty()) {
    if (!Holding()) return;
    wait = std::min(wait, kTurnHoldMs - (platform::TickCount() - lastTurnTime_));
  }
  port_->WaitForInput(wait);
}

bool SerialWorker::ReceivePhase() {
  auto running = [this] { return thread_.IsRunning(); };
  auto deliver = [this](CMemFile& message) {
    transport_.DeliverReceived(message, nullptr);
    outstanding_ = static_cast<int16_t>(outstanding_ - 1);
  };
  switch (receiver_.ReceiveTurn(running, deliver)) {
    case SerialReceiver::Turn::kDone:
      return true;
    case SerialReceiver::Turn::kStopped:
      return false;
    case SerialReceiver::Turn::kLineError:
      break;
  }
  // The pause after a line error is for a peer that is still there; a lost
  // line is closed and opened again instead.
  if (port_->LineLost()) return false;
  Pause(transport_.timeoutMs_);
  port_->Purge();
  if (thread_.IsRunning()) ++transport_.lineErrors_;
  return false;
}

bool SerialWorker::SendPhase() {
  CD_CObListSync& queue = transport_.sendQueue_;
  if (Holding() || queue.IsEmpty()) return true;
  while (!queue.IsEmpty()) {
    if (!thread_.IsRunning()) return false;
    auto* stream = static_cast<CMemFile*>(queue.GetHead());
    stream->SeekToBegin();
    if (!SendMessage(*stream)) {
      // The stream stays first: a later turn sends it again from its start.
      if (!port_->LineLost()) Pause(transport_.timeoutMs_);
      return false;
    }
    outstanding_ = static_cast<int16_t>(outstanding_ + 1);
    delete queue.RemoveHead();
  }
  if (!WriteRecord(kRecordEndOfTurn, 0) || !ReadAck()) return false;
  lastTurnTime_ = platform::TickCount();
  return true;
}

bool SerialWorker::SendMessage(CMemFile& stream) {
  uint8_t* data = buffer_.data() + kRecordHeaderSize;
  size_t n = stream.Read(data, kMaxRecordData);
  while (n > 0) {
    if (!thread_.IsRunning()) return false;
    if (!WriteRecord(kRecordData, static_cast<uint16_t>(n)) || !ReadAck()) return false;
    n = stream.Read(data, kMaxRecordData);
  }
  return WriteRecord(kRecordEndOfMessage, 0) && ReadAck();
}

bool SerialWorker::WriteRecord(uint8_t type, uint16_t n) {
  auto header = RecordHeader(type, n);
  std::copy(header.begin(), header.end(), buffer_.begin());
  return port_->Write(buffer_.data(), kRecordHeaderSize + n);
}

bool SerialWorker::ReadAck() {
  uint8_t answer[2];
  size_t n = port_->Read(answer, sizeof answer, transport_.timeoutMs_);
  return IsAck(answer, n);
}
