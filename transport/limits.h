// Bounds the transports put on what peers can make the panel hold. Each limit
// has a profile key (section SYS_REMOTE), a default, a range and the reason it
// exists; LoadTransportLimits reads them when a transport is made, clamped to
// the range. README.md lists them for operators.
#ifndef TRANSPORT_LIMITS_H_
#define TRANSPORT_LIMITS_H_

#include <cstdint>
#include <optional>
#include <string>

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
    "identified stations: each connection costs a thread and two descriptors; stations are few"};

inline constexpr TransportLimit kMaxUnidentifiedLimit = {
    u"TCPMaxUnidentified", 16, 1, 1024,
    "connections that have not named themselves yet: a station names itself at once, so a few "
    "slots suffice, and sockets left idle cannot crowd out the stations"};

inline constexpr TransportLimit kMaxPerAddressLimit = {
    u"TCPMaxPerAddress", 32, 1, 4096,
    "one machine on the network must not take every connection of the panel"};

inline constexpr TransportLimit kMaxPendingBytesLimit = {
    u"TCPMaxPendingBytes", 512u << 20, 1u << 20, 0xFFFFFFFFu,
    "bytes held in frames still arriving, all connections together: beyond it the largest "
    "holder is closed, so peers that never finish their frames cannot exhaust memory"};

inline constexpr TransportLimit kMinFrameRateLimit = {
    u"TCPMinFrameBytesPerSecond", 1024, 0, 64u << 20,
    "a frame that has begun must go on arriving: below this rate, averaged over the connection's "
    "time-out, the connection is closed (0: one byte per time-out suffices)"};

inline constexpr TransportLimit kMaxSendQueueLimit = {
    u"TCPMaxSendQueueBytes", 128u << 20, 1u << 20, 0xFFFFFFFFu,
    "replies, pushes and relays waiting for one station: a station that does not read is "
    "closed rather than let its queue grow without end (one message is always taken)"};

struct TransportLimits {
  uint32_t maxPayload = kMaxPayloadLimit.defaultValue;
  uint32_t maxConnections = kMaxConnectionsLimit.defaultValue;
  uint32_t maxUnidentified = kMaxUnidentifiedLimit.defaultValue;
  uint32_t maxPerAddress = kMaxPerAddressLimit.defaultValue;
  uint32_t maxPendingBytes = kMaxPendingBytesLimit.defaultValue;
  uint32_t minFrameRate = kMinFrameRateLimit.defaultValue;
  uint32_t maxSendQueueBytes = kMaxSendQueueLimit.defaultValue;
  // The one address the TCP/IP server listens on (dotted IPv4), so that a
  // panel reached only through a tunnel is not open to its whole network.
  // Empty: every address of the machine.
  std::string listenAddress{};
  // The plant's certificate (with its chain) and key for the TLS port, host
  // paths in PEM (profile keys TLSCertificate and TLSKey); empty: the
  // service's own, made in tlsStateFolder (empty: beside the device root,
  // transport/tls_identity.h).
  std::string tlsCertificate{};
  std::string tlsKey{};
  std::string tlsStateFolder{};
};

// Profile key (section SYS_REMOTE) of the listening address.
inline constexpr char16_t kListenAddressKey[] = u"TCPListenAddress";

// The limits as the profile sets them (missing keys take their defaults); the
// listening address as the program's override gives it, else the profile.
TransportLimits LoadTransportLimits();
// The program's --listen; nothing: the profile's. Any thread, before the
// transport is made.
void SetListenAddressOverride(std::optional<std::string> address);

#endif  // TRANSPORT_LIMITS_H_
