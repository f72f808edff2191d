// Little-endian words, the byte order of every number on the wire and in the
// panel's files.
#ifndef CORE_BYTE_ORDER_H_
#define CORE_BYTE_ORDER_H_

#include <cstdint>

// Shifts the value instead of copying its memory, so the host's byte order and the alignment of
// out don't matter: 0x1234 is stored as 34 12.
inline void PutLE16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
}

inline void PutLE32(uint8_t* out, uint32_t value) {
  PutLE16(out, static_cast<uint16_t>(value));
  PutLE16(out + 2, static_cast<uint16_t>(value >> 16));
}

inline void PutLE64(uint8_t* out, uint64_t value) {
  PutLE32(out, static_cast<uint32_t>(value));
  PutLE32(out + 4, static_cast<uint32_t>(value >> 32));
}

inline uint16_t GetLE16(const uint8_t* in) { return static_cast<uint16_t>(in[0] | in[1] << 8); }

inline uint32_t GetLE32(const uint8_t* in) {
  // Widened first because a bare uint16_t is promoted to int, which can't hold 0x8000 << 16.
  return uint32_t{GetLE16(in)} | uint32_t{GetLE16(in + 2)} << 16;
}

inline uint64_t GetLE64(const uint8_t* in) {
  // The cast must precede the shift, since shifting a 32-bit value by 32 is undefined.
  return uint64_t{GetLE32(in)} | uint64_t{GetLE32(in + 4)} << 32;
}

#endif  // CORE_BYTE_ORDER_H_
