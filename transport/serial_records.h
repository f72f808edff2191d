// Records of the turn protocol on a serial line, shared by the panel's
// transport and the station's link. There is no framing and no checksum; the
// receiver answers every record with "OK" before the sender goes on.
//
//   record := type:byte length:word data[length]    -- length little-endian
//   type   := 0A  data: the next bytes of the message being sent
//             0B  end of message (length 0): the data since the last 0B
//             0C  end of turn (length 0): the sender has sent all it had
//   ack    := 4F 4B ("OK")
// A message (service id and object) goes out as data records of at most 1021
// bytes, so that a record is at most 1024 bytes, then one end of message.
#ifndef TRANSPORT_SERIAL_RECORDS_H_
#define TRANSPORT_SERIAL_RECORDS_H_

#include <array>
#include <cstddef>
#include <cstdint>

constexpr uint8_t kRecordData = 0x0A;
constexpr uint8_t kRecordEndOfMessage = 0x0B;
constexpr uint8_t kRecordEndOfTurn = 0x0C;

constexpr size_t kRecordHeaderSize = 3;
// Most data bytes this system puts in one record.
constexpr size_t kMaxRecordData = 1021;
// Most data bytes it accepts in one record: the size of its receive buffer.
constexpr size_t kRecordReceiveBuffer = 1024;

constexpr std::array<uint8_t, 2> kRecordAck = {0x4F, 0x4B};

inline std::array<uint8_t, kRecordHeaderSize> RecordHeader(uint8_t type, uint16_t length) {
  return {type, static_cast<uint8_t>(length & 0xFF), static_cast<uint8_t>(length >> 8)};
}

inline uint16_t RecordLength(const uint8_t* header) {
  return static_cast<uint16_t>(header[1] | header[2] << 8);
}

inline bool IsAck(const uint8_t* answer, size_t n) {
  return n == 2 && answer[0] == kRecordAck[0] && answer[1] == kRecordAck[1];
}

#endif  // TRANSPORT_SERIAL_RECORDS_H_
