// The panel's receive phase on a serial line: takes the peer's records
// (transport/serial_records.h) from a port, answers each with "OK" and hands
// on every complete message, until the peer ends its turn, nothing waits, or
// the line breaks. Keeps no thread of its own, so that it runs on any port,
// a stand-in too.
//
// Threads: one thread uses a receiver and its port.
#ifndef TRANSPORT_SERIAL_RECEIVER_H_
#define TRANSPORT_SERIAL_RECEIVER_H_

#include <array>
#include <cstdint>
#include <functional>

#include "core/memfile.h"
#include "platform/serial_port.h"
#include "transport/serial_records.h"

class SerialReceiver {
 public:
  enum class Turn {
    kDone,       // the peer ended its turn, or had nothing waiting
    kLineError,  // a record was broken, refused or not answered; the line needs a purge
    kStopped,    // `running` said no before the turn was over
  };
  // Told each complete non-empty message, positioned at its start; it must
  // not keep the stream. An exception it throws breaks the turn like a bad record.
  using Deliver = std::function<void(CMemFile& message)>;

  // port must outlive the receiver. timeoutMs bounds each read of a record;
  // a message above maxPayload bytes breaks the turn.
  SerialReceiver(platform::SerialPort& port, uint32_t timeoutMs, uint32_t maxPayload)
      : port_(port), timeoutMs_(timeoutMs), maxPayload_(maxPayload) {}

  // One receive phase. The first record is awaited only when more than an
  // acknowledgement's worth of bytes waits; later ones up to the time-out.
  Turn ReceiveTurn(const std::function<bool()>& running, const Deliver& deliver);

 private:
  enum class Received { kNothing, kMessage, kEndOfTurn, kLineError };

  // Appends the records of one message to stream.
  Received ReceiveMessage(CMemFile& stream, bool wait);
  bool Answer();

  platform::SerialPort& port_;
  const uint32_t timeoutMs_;
  const uint32_t maxPayload_;
  std::array<uint8_t, kRecordHeaderSize + kRecordReceiveBuffer> buffer_;
};

#endif  // TRANSPORT_SERIAL_RECEIVER_H_
