/*
 * Fills a TransportLimits from the profile section SYS_REMOTE, with numbers clamped to their
 * ranges and texts trimmed. The listening address may come from a process-wide override instead,
 * guarded by a mutex. The result is a copy, so an override set later reaches only later loads.
 */
#include "transport/limits.h"

#include <mutex>

#include "cd_tools/profile.h"
#include "platform/text.h"
#include "transport/tls_identity.h"

namespace {

// The profile's numbers saturate at 2^31 - 1, which bounds the byte limits
// there; the defaults lie below it.
uint32_t Read(const TransportLimit& limit) {
  // -1 marks a missing key, and a negative entry takes the default too. Zero is clamped: it
  // becomes 1 for TCPMaxConnections but stays 0 for TCPMinFrameBytesPerSecond.
  int value = ProfileGetInt(u"SYS_REMOTE", limit.key, -1, kProfileFileName);
  return value < 0 ? limit.defaultValue : limit.Clamp(value);
}

constexpr int kListenAddressChars = 64;
constexpr int kPathChars = 1024;

std::string Trimmed(std::u16string_view value) {
  std::string text = platform::WideToUtf8(value);
  size_t begin = text.find_first_not_of(" \t");
  size_t end = text.find_last_not_of(" \t");
  // Text of blanks only has no first character to keep and becomes empty; blanks inside a path
  // stay.
  return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

std::string ProfilePath(const char16_t* key) {
  return Trimmed(ProfileGetText(u"SYS_REMOTE", key, u"", kPathChars, kProfileFileName));
}

std::mutex& OverrideLock() {
  static std::mutex lock;
  return lock;
}

// Returns a reference to the shared value, so callers hold OverrideLock for as long as they use
// it.
std::optional<std::string>& Override() {
  static std::optional<std::string> address;
  return address;
}

std::string ListenAddress() {
  {
    std::lock_guard lock(OverrideLock());
    // An override holding an empty string still wins and means every address; only nullopt falls
    // through to the profile. The copy is made under the lock, which is released before the
    // profile is read.
    if (Override()) return *Override();
  }
  std::u16string value =
      ProfileGetText(u"SYS_REMOTE", kListenAddressKey, u"", kListenAddressChars, kProfileFileName);
  std::string text = platform::WideToUtf8(value);
  size_t begin = text.find_first_not_of(" \t");
  size_t end = text.find_last_not_of(" \t");
  return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

}  // namespace

void SetListenAddressOverride(std::optional<std::string> address) {
  std::lock_guard lock(OverrideLock());
  Override() = std::move(address);
}

TransportLimits LoadTransportLimits() {
  TransportLimits limits;
  limits.maxPayload = Read(kMaxPayloadLimit);
  limits.maxConnections = Read(kMaxConnectionsLimit);
  limits.maxUnidentified = Read(kMaxUnidentifiedLimit);
  limits.maxPerAddress = Read(kMaxPerAddressLimit);
  limits.maxPendingBytes = Read(kMaxPendingBytesLimit);
  limits.minFrameRate = Read(kMinFrameRateLimit);
  limits.maxSendQueueBytes = Read(kMaxSendQueueLimit);
  limits.listenAddress = ListenAddress();
  limits.tlsCertificate = ProfilePath(kTlsCertificateKey);
  limits.tlsKey = ProfilePath(kTlsKeyKey);
  return limits;
}
