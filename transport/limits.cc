#include "transport/limits.h"

#include "cd_tools/profile.h"

namespace {

// The profile's numbers saturate at 2^31 - 1, which bounds the byte limits
// there; the defaults lie below it.
uint32_t Read(const TransportLimit& limit) {
  int value = ProfileGetInt(u"SYS_REMOTE", limit.key, -1, kProfileFileName);
  return value < 0 ? limit.defaultValue : limit.Clamp(value);
}

}  // namespace

TransportLimits LoadTransportLimits() {
  TransportLimits limits;
  limits.maxPayload = Read(kMaxPayloadLimit);
  limits.maxConnections = Read(kMaxConnectionsLimit);
  limits.maxUnidentified = Read(kMaxUnidentifiedLimit);
  limits.maxPerAddress = Read(kMaxPerAddressLimit);
  limits.maxPendingBytes = Read(kMaxPendingBytesLimit);
  limits.minFrameRate = Read(kMinFrameRateLimit);
  limits.maxSendQueueBytes = Read(kMaxSendQueueLimit);
  return limits;
}
