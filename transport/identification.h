// Identification payloads: how a station names itself on a TCP/IP connection.
//
//   identification := tag:dword name        -- tag little-endian
//   EEEEEEEE  UTF-16 name
//   FFFFFFFF  8-bit name (ANSI code page)
//   A55Axxxx  flags bit 0: 8-bit, else UTF-16; bit 1: ":<peer port>" appended
// The name runs up to the first NUL or the end. Any other payload is a message
// for the service host. Decoding keeps no state: any thread.
#ifndef TRANSPORT_IDENTIFICATION_H_
#define TRANSPORT_IDENTIFICATION_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>

struct Identification {
  std::u16string name;  // upper-cased
  bool withPort = false;
};

// The identification a payload carries; nullopt when the payload is a message.
std::optional<Identification> ReadIdentification(std::span<const uint8_t> payload);

#endif  // TRANSPORT_IDENTIFICATION_H_
