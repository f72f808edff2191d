#include "sysdata/transport_password.h"

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "cd_tools/profile.h"
#include "core/logging.h"
#include "platform/crypto_module.h"
#include "platform/memory.h"
#include "platform/text.h"

namespace {

// Digest forms: the older "P1" with its fixed iterations, and "P2", which
// names its own cost (log2 of the iterations), so that raising the cost later
// still reads every digest stored before.
constexpr std::u16string_view kMarkV1 = u"\u0001P1$";
constexpr std::u16string_view kMarkV2 = u"\u0001P2$";
// The P1 text does not carry this number, so a change here would make stored P1 digests stop
// matching.
constexpr int kIterationsV1 = 2000;
// A cost above this would let a hostile profile entry stall every check.
constexpr int kMaxDigestCost = 20;
// Both sizes divide by three, so base64 needs no padding: 12 bytes give 16 characters and 18 give
// 24.
constexpr size_t kSaltBytes = 12;
constexpr size_t kDigestBytes = 18;
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Whole groups of three bytes only: both fields are multiples of three.
std::u16string Base64(const uint8_t* data, size_t n) {
  std::u16string out;
  for (size_t i = 0; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6)
      out += static_cast<char16_t>(kBase64[(v >> shift) & 63]);
  }
  return out;
}

// Inverse of Base64: four characters become three bytes, and a '=' fails because it is not in
// kBase64. Empty text gives an empty vector, not nullopt, so the caller must check the size as
// well.
std::optional<std::vector<uint8_t>> FromBase64(std::u16string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char* at =
          text[i + j] < 128 ? std::strchr(kBase64, static_cast<char>(text[i + j])) : nullptr;
      // strchr also finds the terminating NUL, so without the second test a zero character in the
      // text would pass as index 64.
      if (at == nullptr || *at == '\0') return std::nullopt;
      v = v << 6 | static_cast<uint32_t>(at - kBase64);
    }
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

void Log(std::u16string_view text) { LogText(kModuleTamrix, text); }

// The digests' code, loaded on the first password that needs it. Without it
// no password matches and none is stored: the log says why.
const platform::CryptoModule* Crypto() {
  std::string why;
  const platform::CryptoModule* crypto = platform::CryptoModuleOrError(&why);
  if (crypto == nullptr)
    Log(u"Transport password not checked or stored: " + platform::Utf8ToWide(why));
  return crypto;
}

bool Derive(const platform::CryptoModule& crypto, std::u16string_view password, const uint8_t* salt,
            int iterations, uint8_t* digest) {
  std::string utf8 = platform::WideToUtf8(password);
  bool ok = crypto.Pbkdf2Sha256(utf8, salt, kSaltBytes, iterations, digest, kDigestBytes);
  platform::WipeMemory(utf8.data(), utf8.size());
  return ok;
}

// The iterations a digest form names, and the fields behind its cost; 0 for
// a text that is no well-formed digest form.
int IterationsOf(std::u16string_view stored, std::u16string_view& fields) {
  if (stored.starts_with(kMarkV1)) {
    fields = stored.substr(kMarkV1.size());
    return kIterationsV1;
  }
  if (!stored.starts_with(kMarkV2)) return 0;
  std::u16string_view rest = stored.substr(kMarkV2.size());
  size_t dollar = rest.find(u'$');
  // npos is larger than 2, so this also rejects a missing dollar sign; what passes is a cost of
  // one or two characters.
  if (dollar == 0 || dollar > 2) return 0;
  int cost = 0;
  for (char16_t c : rest.substr(0, dollar)) {
    if (c < u'0' || c > u'9') return 0;
    cost = cost * 10 + (c - u'0');
  }
  if (cost < 1 || cost > kMaxDigestCost) return 0;
  fields = rest.substr(dollar + 1);
  return 1 << cost;
}

bool DigestMatches(std::u16string_view stored, std::u16string_view password) {
  std::u16string_view fields;
  int iterations = IterationsOf(stored, fields);
  if (iterations == 0) return false;
  size_t dollar = fields.find(u'$');
  if (dollar == std::u16string_view::npos) return false;
  auto salt = FromBase64(fields.substr(0, dollar));
  auto expected = FromBase64(fields.substr(dollar + 1));
  if (!salt || !expected || salt->size() != kSaltBytes || expected->size() != kDigestBytes) {
    return false;
  }
  const platform::CryptoModule* crypto = Crypto();
  if (crypto == nullptr) return false;
  std::array<uint8_t, kDigestBytes> digest{};
  if (!Derive(*crypto, password, salt->data(), iterations, digest.data())) return false;
  return crypto->SameBytes(digest.data(), expected->data(), kDigestBytes);
}

// Compared through fixed-size digests, so the time taken tells nothing about
// the stored text's length or how much of it matched.
bool PlainMatches(std::u16string_view stored, std::u16string_view password) {
  // A panel without a password: only none matches, as below, and the time
  // tells a station nothing it did not send. Checked apart, because the
  // first digest loads and sets up most of the crypto library, about 2 MiB
  // that would then stay resident in a panel that never needs it.
  if (stored.empty()) return password.empty();
  const platform::CryptoModule* crypto = Crypto();
  if (crypto == nullptr) return false;
  uint8_t a[32];
  uint8_t b[32];
  return crypto->Sha256(stored.data(), stored.size() * sizeof(char16_t), a) &&
         crypto->Sha256(password.data(), password.size() * sizeof(char16_t), b) &&
         crypto->SameBytes(a, b, sizeof a);
}

void Wipe(std::u16string& text) {
  platform::WipeMemory(text.data(), text.size() * sizeof(char16_t));
  text.clear();
}

}  // namespace

std::u16string MakePasswordDigest(std::u16string_view password) {
  const platform::CryptoModule* crypto = Crypto();
  if (crypto == nullptr) return u"";
  std::array<uint8_t, kSaltBytes> salt{};
  std::array<uint8_t, kDigestBytes> digest{};
  if (!crypto->RandomBytes(salt.data(), salt.size())) return u"";
  if (!Derive(*crypto, password, salt.data(), 1 << kDigestCost, digest.data())) return u"";
  return std::u16string(kMarkV2) + platform::Utf8ToWide(std::to_string(kDigestCost)) + u"$" +
         Base64(salt.data(), salt.size()) + u"$" + Base64(digest.data(), digest.size());
}

// Looks at the mark alone. A marked but damaged text thus goes to DigestMatches, which refuses it,
// instead of being compared as a plain password.
bool IsPasswordDigest(std::u16string_view stored) {
  return stored.starts_with(kMarkV1) || stored.starts_with(kMarkV2);
}

bool PasswordMatches(std::u16string_view stored, std::u16string_view password) {
  if (IsPasswordDigest(stored)) return DigestMatches(stored, password);
  return PlainMatches(stored, password);
}

TransportPassword::TransportPassword(std::u16string profile) : profile_(std::move(profile)) {}

TransportPassword::~TransportPassword() {
  Wipe(key_);
  Wipe(alt_);
}

void TransportPassword::Load() {
  Wipe(key_);
  key_ = ProfileGetWholeText(u"TRANSPASS", u"KEY", u"", profile_);
  alt_ = ProfileGetWholeText(u"TRANSPASS", u"ALT", u"", profile_);
  set_ = ProfileGetInt(u"TRANSPASS", u"SET", 0, profile_);
  fix_ = ProfileGetInt(u"TRANSPASS", u"FIX", 0, profile_);
  ser_ = ProfileGetInt(u"TRANSPASS", u"SER", 0, profile_);
  // An empty key stays empty, as a digest of it would make IsEmpty return false.
  if (!key_.empty() && !IsDigest()) ReplacePlainKey();
}

void TransportPassword::ReplacePlainKey() {
  std::u16string digest = MakePasswordDigest(key_);
  if (digest.empty()) return;  // no random salt now: compare the plain form
  // The plain text is wiped before the move, because the assignment alone could leave it behind in
  // a released or swapped buffer. If the write below fails, key_ still holds the digest.
  Wipe(key_);
  key_ = std::move(digest);
  bool saved = ProfileWriteString(u"TRANSPASS", u"KEY", key_, profile_);
  Log(saved ? u"Transport password found in plain text; stored its digest form instead"
            : u"Transport password found in plain text; its digest form could not be stored");
}

bool TransportPassword::SetAndSave(std::u16string_view password) {
  std::u16string key = password.empty() ? std::u16string() : MakePasswordDigest(password);
  if (!password.empty() && key.empty()) return false;
  key_ = key;
  bool ok = ProfileWriteString(u"TRANSPASS", u"ALT", alt_, profile_);
  // Each write stands to the left of && so that it runs even after an earlier one has failed.
  ok = ProfileWriteString(u"TRANSPASS", u"KEY", key_, profile_) && ok;
  ok = ProfileWriteInt(u"TRANSPASS", u"FIX", fix_, profile_) && ok;
  ok = ProfileWriteInt(u"TRANSPASS", u"SER", ser_, profile_) && ok;
  ok = ProfileWriteInt(u"TRANSPASS", u"SET", set_, profile_) && ok;
  return ok;
}

bool TransportPassword::Matches(std::u16string_view password) const {
  return PasswordMatches(key_, password);
}

bool TransportPassword::IsDigest() const { return IsPasswordDigest(key_); }

// A higher cost counts as current too: with kDigestCost at 16, cost 17 passes and cost 15 does
// not. A P1 digest already fails on its mark.
bool TransportPassword::HasCurrentDigest() const {
  std::u16string_view fields;
  return key_.starts_with(kMarkV2) && IterationsOf(key_, fields) >= (1 << kDigestCost);
}

// Does not compare the password with the old key, so call it after Matches has accepted that
// password. False means either that no digest was made and key_ is unchanged, or that the write
// failed and key_ is already the new one.
bool TransportPassword::RenewDigest(std::u16string_view password) {
  std::u16string digest = MakePasswordDigest(password);
  if (digest.empty()) return false;
  key_ = std::move(digest);
  return ProfileWriteString(u"TRANSPASS", u"KEY", key_, profile_);
}
