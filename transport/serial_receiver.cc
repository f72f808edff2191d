/*
 * Takes one turn of the peer off the port. ReceiveTurn gives each message a fresh stream, which
 * ReceiveMessage fills record by record through buffer_, until the peer ends its turn, the line is
 * quiet or something fails. A data record is acknowledged only once its bytes are in the stream,
 * and a failed one gets no answer.
 */
#include "transport/serial_receiver.h"

SerialReceiver::Turn SerialReceiver::ReceiveTurn(const std::function<bool()>& running,
                                                 const Deliver& deliver) {
  bool wait = false;
  for (;;) {
    if (!running()) return Turn::kStopped;
    Received received;
    try {
      CMemFile stream(1024);
      received = ReceiveMessage(stream, wait);
      if (received == Received::kMessage && stream.GetLength() > 0) {
        stream.SeekToBegin();
        deliver(stream);
      }
    } catch (...) {
      // A message that could not be held or handled ends like a broken one.
      received = Received::kLineError;
    }
    switch (received) {
      case Received::kMessage:
        // The peer still owes a message or its end of turn, so a quiet line no longer ends the
        // turn.
        wait = true;
        continue;
      case Received::kNothing:
      case Received::kEndOfTurn:
        return Turn::kDone;
      case Received::kLineError:
        return Turn::kLineError;
    }
  }
}

SerialReceiver::Received SerialReceiver::ReceiveMessage(CMemFile& stream, bool wait) {
  if (!wait && port_.Available() <= 2) return Received::kNothing;
  uint8_t* header = buffer_.data();
  uint8_t* data = header + kRecordHeaderSize;
  for (;;) {
    if (port_.Read(header, kRecordHeaderSize, timeoutMs_) != kRecordHeaderSize) {
      return Received::kLineError;
    }
    switch (header[0]) {
      case kRecordData: {
        size_t n = RecordLength(header);
        // A length can reach 65535 but the buffer holds 1024 data bytes, hence the check before
        // the read; FD 03 gives 1021.
        if (n > kRecordReceiveBuffer || port_.Read(data, n, timeoutMs_) != n) {
          return Received::kLineError;
        }
        if (stream.GetLength() + n > maxPayload_) return Received::kLineError;
        stream.Write(data, n);
        if (!Answer()) return Received::kLineError;
        break;
      }
      case kRecordEndOfMessage:
        return Answer() ? Received::kMessage : Received::kLineError;
      case kRecordEndOfTurn:
        return Answer() ? Received::kEndOfTurn : Received::kLineError;
      default:
        return Received::kLineError;
    }
  }
}

bool SerialReceiver::Answer() { return port_.Write(kRecordAck.data(), kRecordAck.size()); }
