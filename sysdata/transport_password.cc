#include "sysdata/transport_password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "cd_tools/Profile.h"
#include "platform/text.h"

namespace {

constexpr std::u16string_view kDigestMark = u"\u0001P1$";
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

std::optional<std::vector<uint8_t>> FromBase64(std::u16string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char* at =
          text[i + j] < 128 ? std::strchr(kBase64, static_cast<char>(text[i + j])) : nullptr;
      if (at == nullptr || *at == '\0') return std::nullopt;
      v = v << 6 | static_cast<uint32_t>(at - kBase64);
    }
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

bool Derive(std::u16string_view password, const uint8_t* salt, uint8_t* digest) {
  std::string utf8 = platform::WideToUtf8(password);
  int ok = PKCS5_PBKDF2_HMAC(utf8.data(), static_cast<int>(utf8.size()), salt,
                             static_cast<int>(kSaltBytes), kDigestIterations, EVP_sha256(),
                             static_cast<int>(kDigestBytes), digest);
  OPENSSL_cleanse(utf8.data(), utf8.size());
  return ok == 1;
}

bool DigestMatches(std::u16string_view stored, std::u16string_view password) {
  std::u16string_view fields = stored.substr(kDigestMark.size());
  size_t dollar = fields.find(u'$');
  if (dollar == std::u16string_view::npos) return false;
  auto salt = FromBase64(fields.substr(0, dollar));
  auto expected = FromBase64(fields.substr(dollar + 1));
  if (!salt || !expected || salt->size() != kSaltBytes || expected->size() != kDigestBytes) {
    return false;
  }
  std::array<uint8_t, kDigestBytes> digest{};
  if (!Derive(password, salt->data(), digest.data())) return false;
  return CRYPTO_memcmp(digest.data(), expected->data(), kDigestBytes) == 0;
}

bool PlainMatches(std::u16string_view stored, std::u16string_view password) {
  if (stored.size() != password.size()) return false;
  return CRYPTO_memcmp(stored.data(), password.data(), stored.size() * sizeof(char16_t)) == 0;
}

}  // namespace

std::u16string MakePasswordDigest(std::u16string_view password) {
  std::array<uint8_t, kSaltBytes> salt{};
  std::array<uint8_t, kDigestBytes> digest{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return u"";
  if (!Derive(password, salt.data(), digest.data())) return u"";
  return std::u16string(kDigestMark) + Base64(salt.data(), salt.size()) + u"$" +
         Base64(digest.data(), digest.size());
}

bool PasswordMatches(std::u16string_view stored, std::u16string_view password) {
  if (stored.starts_with(kDigestMark)) return DigestMatches(stored, password);
  return PlainMatches(stored, password);
}

TransportPassword::TransportPassword(std::u16string profile) : profile_(std::move(profile)) {}

void TransportPassword::Load() {
  key_ = ProfileGetText(u"TRANSPASS", u"KEY", u"", kPasswordChars + 1, profile_);
  alt_ = ProfileGetText(u"TRANSPASS", u"ALT", u"", kPasswordChars + 1, profile_);
  set_ = ProfileGetInt(u"TRANSPASS", u"SET", 0, profile_);
  fix_ = ProfileGetInt(u"TRANSPASS", u"FIX", 0, profile_);
  ser_ = ProfileGetInt(u"TRANSPASS", u"SER", 0, profile_);
}

bool TransportPassword::SetAndSave(std::u16string_view password) {
  std::u16string key = password.empty() ? std::u16string() : MakePasswordDigest(password);
  if (!password.empty() && key.empty()) return false;
  key_ = key;
  bool ok = ProfileWriteString(u"TRANSPASS", u"ALT", alt_, profile_);
  ok = ProfileWriteString(u"TRANSPASS", u"KEY", key_, profile_) && ok;
  ok = ProfileWriteInt(u"TRANSPASS", u"FIX", fix_, profile_) && ok;
  ok = ProfileWriteInt(u"TRANSPASS", u"SER", ser_, profile_) && ok;
  ok = ProfileWriteInt(u"TRANSPASS", u"SET", set_, profile_) && ok;
  return ok;
}

bool TransportPassword::Matches(std::u16string_view password) const {
  return PasswordMatches(key_, password);
}

bool TransportPassword::IsDigest() const { return key_.starts_with(kDigestMark); }
