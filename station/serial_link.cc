/*
 * Moves messages over a serial line in alternating turns, each record being acknowledged before
 * the next goes out. Sending cuts a message into data records and closes first the message, then
 * the turn; receiving mirrors these steps and gathers whole messages. Both directions work in the
 * one buffer_, so a turn is completed or given up before the other direction starts. Exchange
 * joins them into a request and its replies, while the free functions turn objects into message
 * bytes and back.
 */
#include "station/serial_link.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "core/archive_error.h"
#include "core/memfile.h"
#include "core/object_stream.h"
#include "transport/serial_records.h"

namespace {

// Steady clock: setting the wall clock does not move a running deadline.
int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

SerialLink::SerialLink(std::unique_ptr<platform::SerialPort> port, uint32_t timeoutMs,
                       TransportLimits limits)
    : port_(std::move(port)),
      timeoutMs_(timeoutMs),
      limits_(limits),
      buffer_(kRecordHeaderSize + kRecordReceiveBuffer) {}

std::unique_ptr<SerialLink> SerialLink::OpenDevice(const std::string& devicePath, uint32_t baudRate,
                                                   uint32_t timeoutMs) {
  auto port = std::make_unique<platform::SerialPort>(0, platform::SerialLineSettings{baudRate});
  if (!port->OpenPath(devicePath)) return nullptr;
  return std::make_unique<SerialLink>(std::move(port), timeoutMs);
}

bool SerialLink::SendTurn(std::span<const SerialMessage> messages) {
  for (const SerialMessage& message : messages) {
    if (!SendMessage(message)) return false;
  }
  return WriteRecord(kRecordEndOfTurn, nullptr, 0) && ReadAck();
}

// A message of 2 * kMaxRecordData + 1 bytes goes out as three data records, the last holding one
// byte. An empty message sends only its end record, which ReceiveTurn would not count as a
// message.
bool SerialLink::SendMessage(const SerialMessage& message) {
  for (size_t at = 0; at < message.size(); at += kMaxRecordData) {
    size_t n = std::min(kMaxRecordData, message.size() - at);
    if (!WriteRecord(kRecordData, message.data() + at, n) || !ReadAck()) return false;
  }
  return WriteRecord(kRecordEndOfMessage, nullptr, 0) && ReadAck();
}

// Only the first header byte may take waitMs; after it each read has timeoutMs_ of its own, so a
// long turn can outlast waitMs. Messages completed before a line error stay in the list.
SerialLink::Turn SerialLink::ReceiveTurn(uint32_t waitMs, std::vector<SerialMessage>& messages) {
  uint8_t* header = buffer_.data();
  uint8_t* data = header + kRecordHeaderSize;
  if (port_->Read(header, 1, waitMs) != 1) return Turn::kNothing;
  if (port_->Read(header + 1, 2, timeoutMs_) != 2) return Turn::kLineError;
  SerialMessage current;
  for (;;) {
    switch (header[0]) {
      case kRecordData: {
        size_t n = RecordLength(header);
        // The length comes from the line, so it is checked before the read can overrun buffer_.
        // The last test bounds a message spread over many records.
        if (n > kRecordReceiveBuffer || port_->Read(data, n, timeoutMs_) != n ||
            current.size() + n > limits_.maxPayload) {
          return Turn::kLineError;
        }
        current.insert(current.end(), data, data + n);
        break;
      }
      case kRecordEndOfMessage:
        if (!current.empty()) messages.push_back(std::move(current));
        current.clear();
        break;
      case kRecordEndOfTurn:
        return Answer() ? Turn::kReceived : Turn::kLineError;
      default:
        return Turn::kLineError;
    }
    if (!Answer()) return Turn::kLineError;
    if (port_->Read(header, kRecordHeaderSize, timeoutMs_) != kRecordHeaderSize) {
      return Turn::kLineError;
    }
  }
}

bool SerialLink::Exchange(const SerialMessage& request, uint32_t waitMs,
                          std::vector<SerialMessage>& replies) {
  replies.clear();
  // Both sides sending at once breaks both turns: let a started turn finish.
  if (port_->Available() > 0 && ReceiveTurn(timeoutMs_, replies) == Turn::kLineError) {
    Purge();
    return false;
  }
  if (!SendTurn(std::span(&request, 1))) return false;
  // The wait starts once the request is acknowledged. A turn without messages does not end it; the
  // loop goes on with the time left.
  int64_t deadline = NowMs() + waitMs;
  for (;;) {
    int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    size_t before = replies.size();
    Turn turn = ReceiveTurn(static_cast<uint32_t>(left), replies);
    if (turn == Turn::kLineError) {
      Purge();
      return false;
    }
    if (turn == Turn::kNothing) return false;
    if (replies.size() > before) return true;
  }
}

// Header and data go out in one write. n must fit both the 16-bit length and the
// kRecordReceiveBuffer bytes behind the header.
bool SerialLink::WriteRecord(uint8_t type, const uint8_t* data, size_t n) {
  auto header = RecordHeader(type, static_cast<uint16_t>(n));
  std::copy(header.begin(), header.end(), buffer_.begin());
  std::copy(data, data + n, buffer_.begin() + kRecordHeaderSize);
  return port_->Write(buffer_.data(), kRecordHeaderSize + n);
}

bool SerialLink::ReadAck() {
  uint8_t answer[2];
  return IsAck(answer, port_->Read(answer, sizeof answer, timeoutMs_));
}

bool SerialLink::Answer() { return port_->Write(kRecordAck.data(), kRecordAck.size()); }

// --- Messages --------------------------------------------------------------------

SerialMessage MakeMessage(uint32_t serviceId, const CObject& object) {
  CMemFile stream(1024);
  if (!MessageToFile(stream, serviceId, &object)) return {};
  const uint8_t* bytes = stream.GetBuffer();
  return SerialMessage(bytes, bytes + stream.GetLength());
}

std::unique_ptr<CObject> ReadMessage(const SerialMessage& message, uint32_t* serviceId) {
  CMemFile stream(1024);
  try {
    stream.Write(message.data(), message.size());
  } catch (const FileError&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  stream.SeekToBegin();
  std::optional<uint32_t> id = ReadEnvelope(stream);
  if (!id) return nullptr;
  // Set before the object is read, so it can change even when the result is null.
  if (serviceId != nullptr) *serviceId = *id;
  return FileToObject(stream, nullptr);
}
