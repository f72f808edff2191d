// Identification payloads: how a station names itself on a TCP/IP connection.
//
//   identification := tag:dword name        -- tag little-endian
//   EEEEEEEE  UTF-16 name
//   FFFFFFFF  8-bit name (ANSI code page)
//   A55Axxxx  flags bit 0: 8-bit, else UTF-16; bit 1: ":<peer port>" appended
// The name runs up to the first NUL or the end. Any other payload is a message
// for the service host. Encoding and decoding keep no state: any thread.
#ifndef TRANSPORT_IDENTIFICATION_H_
#define TRANSPORT_IDENTIFICATION_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

constexpr uint32_t kIdentifyWide = 0xEEEEEEEEu;
constexpr uint32_t kIdentifyAnsi = 0xFFFFFFFFu;
constexpr uint32_t kIdentifyFlagged = 0xA55A0000u;
constexpr uint32_t kIdentifyFlagAnsi = 0x1;
constexpr uint32_t kIdentifyFlagWithPort = 0x2;

struct Identification {
  std::u16string name;  // upper-cased
  bool withPort = false;
};

// The identification a payload carries; nullopt when the payload is a message.
std::optional<Identification> ReadIdentification(std::span<const uint8_t> payload);
// The payload that names a station: the tag, then the name as the tag says,
// NUL-terminated. tag: kIdentifyWide, kIdentifyAnsi or kIdentifyFlagged | flags.
std::vector<uint8_t> MakeIdentification(std::u16string_view name, uint32_t tag);

#endif  // TRANSPORT_IDENTIFICATION_H_
