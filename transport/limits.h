// Bounds the TCP/IP server puts on what peers can make it hold. Each limit has
// a default, a range and the reason it exists; the profile may set it later
// (section SYS_REMOTE), clamped to the range.
#ifndef TRANSPORT_LIMITS_H_
#define TRANSPORT_LIMITS_H_

#include <cstdint>

struct TransportLimit {
  const char16_t* key;  // profile key in section SYS_REMOTE
  uint32_t defaultValue;
  uint32_t minimum;
  uint32_t maximum;
  const char* reason;

  uint32_t Clamp(int64_t value) const {
    return value < minimum ? minimum : value > maximum ? maximum : static_cast<uint32_t>(value);
  }
};

inline constexpr TransportLimit kMaxPayloadLimit = {
    u"TCPMaxMessageBytes", 256u << 20, 64u << 10, 0xFFFFFFFFu,
    "a peer's length field must not make the device hold more than a whole project transfer"};

inline constexpr TransportLimit kMaxConnectionsLimit = {
    u"TCPMaxConnections", 64, 1, 1024,
    "each connection costs a thread and two descriptors; stations are few"};

struct TransportLimits {
  uint32_t maxPayload = kMaxPayloadLimit.defaultValue;
  uint32_t maxConnections = kMaxConnectionsLimit.defaultValue;
};

#endif  // TRANSPORT_LIMITS_H_
