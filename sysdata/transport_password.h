// The transport password record, section "TRANSPASS" of the profile:
//   KEY  the password: a digest form written here, or a plain password as
//        older profiles hold it (compared exactly, letter case counts)
//   ALT, SET, FIX, SER  kept and written back unchanged
//
// Digest form of KEY (48 characters, within the 49 an older reader takes):
//   digest := U+0001 "P2$" cost "$" base64(salt[12]) "$" base64(PBKDF2-HMAC-SHA256(
//             UTF-8 password, salt, 2^cost iterations)[0..18])
// cost is decimal, 1 to 20. Digests of an earlier release, U+0001 "P1$" salt
// "$" digest with 2000 iterations, still match. No password typed at a
// station starts with a control character, so the mark tells the digest form
// from a plain password, which an older profile may hold: Load replaces such a
// KEY by its digest form at once, so only digests are ever compared.
//
// Threads: a record belongs to one thread at a time; its owner serialises
// Load, Matches and Save.
#ifndef SYSDATA_TRANSPORT_PASSWORD_H_
#define SYSDATA_TRANSPORT_PASSWORD_H_

#include <string>
#include <string_view>

// Cost of new digests (log2 of the iterations): a check costs about 20 ms on
// the development machines, which slows guessing without slowing a station.
constexpr int kDigestCost = 16;
// Longest password the service program takes on its input.
constexpr int kPasswordChars = 49;

class TransportPassword {
 public:
  explicit TransportPassword(std::u16string profile = u"ORVELA6.INI");
  ~TransportPassword();
  TransportPassword(const TransportPassword&) = delete;
  TransportPassword& operator=(const TransportPassword&) = delete;

  // Reads the five entries whole, however long; a missing or unreadable entry
  // gives its default. A plain KEY is replaced by its digest form, in memory
  // and in the profile.
  void Load();
  // Stores `password` as the new KEY (digest form; an empty password stores an
  // empty KEY, which lets every station use every request) and writes ALT,
  // KEY, FIX, SER and SET. False when the profile did not take an entry.
  bool SetAndSave(std::u16string_view password);
  // Whether `password` is the one KEY holds, compared in constant time.
  bool Matches(std::u16string_view password) const;
  bool IsEmpty() const { return key_.empty(); }
  bool IsDigest() const;
  // Whether KEY is a digest of today's cost; after a successful check with an
  // older one, RenewDigest stores the same password at today's cost.
  bool HasCurrentDigest() const;
  bool RenewDigest(std::u16string_view password);

 private:
  void ReplacePlainKey();

  std::u16string profile_;
  std::u16string key_;
  std::u16string alt_;
  int set_ = 0;
  int fix_ = 0;
  int ser_ = 0;
};

// The digest form of a password with a fresh random salt; empty when the
// crypto module cannot be loaded or the system's random generator fails.
std::u16string MakePasswordDigest(std::u16string_view password);
bool IsPasswordDigest(std::u16string_view stored);
// Whether `stored` (a digest form or a plain password) accepts `password`;
// an empty `stored` takes only an empty password, and needs no crypto module;
// any other takes none without it.
bool PasswordMatches(std::u16string_view stored, std::u16string_view password);

#endif  // SYSDATA_TRANSPORT_PASSWORD_H_
