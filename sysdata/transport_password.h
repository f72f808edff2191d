// The transport password record, section "TRANSPASS" of the profile:
//   KEY  the password: a digest form written here, or a plain password as
//        older profiles hold it (compared exactly, letter case counts)
//   ALT, SET, FIX, SER  kept and written back unchanged
//
// Digest form of KEY (45 characters, within the 49 the record holds):
//   digest := U+0001 "P1$" base64(salt[12]) "$" base64(PBKDF2-HMAC-SHA256(
//             UTF-8 password, salt, kDigestIterations)[0..18])
// No password typed at a station starts with a control character, so the mark
// tells the digest form from any plain password of an older profile.
//
// Threads: a record belongs to one thread at a time; its owner serialises
// Load, Matches and Save.
#ifndef SYSDATA_TRANSPORT_PASSWORD_H_
#define SYSDATA_TRANSPORT_PASSWORD_H_

#include <string>
#include <string_view>

// Iterations of the digest: a check costs well under a millisecond here and a
// few on the panel's slower processor.
constexpr int kDigestIterations = 2000;
// Longest KEY and ALT value the record reads (the panel's 50-character buffer).
constexpr int kPasswordChars = 49;

class TransportPassword {
 public:
  explicit TransportPassword(std::u16string profile = u"ORVELA6.INI");

  // Reads the five entries; a missing or unreadable entry gives its default.
  void Load();
  // Stores `password` as the new KEY (digest form; an empty password stores an
  // empty KEY, which lets every station use every request) and writes ALT,
  // KEY, FIX, SER and SET. False when the profile did not take an entry.
  bool SetAndSave(std::u16string_view password);
  // Whether `password` is the one KEY holds, compared in constant time.
  bool Matches(std::u16string_view password) const;
  bool IsEmpty() const { return key_.empty(); }
  bool IsDigest() const;

 private:
  std::u16string profile_;
  std::u16string key_;
  std::u16string alt_;
  int set_ = 0;
  int fix_ = 0;
  int ser_ = 0;
};

// The digest form of a password with a fresh random salt; empty when the
// system's random generator fails.
std::u16string MakePasswordDigest(std::u16string_view password);
// Whether `stored` (a digest form or a plain password) accepts `password`.
bool PasswordMatches(std::u16string_view stored, std::u16string_view password);

#endif  // SYSDATA_TRANSPORT_PASSWORD_H_
