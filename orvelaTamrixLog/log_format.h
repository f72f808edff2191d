// Text building blocks of the log system: fixed-width digit writers for the
// log file lines (no printf per line) and the printf-style formatter with which
// every subsystem composes its log texts.
//
// FormatText is type-safe: each argument carries its own type, so "%s" takes
// whatever text it is given (8-bit or UTF-16) and "%d" a number of any width.
// Supported: flags "-+ 0#", width and precision (digits or '*'), the length
// modifiers h hh l ll L I64 z j t (accepted and ignored), and the conversions
// d i u x X o c s f F e E g G and %%. A missing argument formats as nothing;
// a text given to a number conversion (or the reverse) is written as it is.
// 8-bit text is in the ANSI code page; a null text pointer formats as "(null)".
#ifndef ORVELATAMRIXLOG_LOG_FORMAT_H_
#define ORVELATAMRIXLOG_LOG_FORMAT_H_

#include <array>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace logtext {

// Digit writers into a caller's buffer, which has room for the result (at most
// max(minDigits, 20) characters). Each returns the position behind the digits.
//
// Upper-case hex digits of v, at least minDigits wide (zero-padded), like "%0*llX".
inline char* PutHex(char* p, uint64_t v, int minDigits) {
  int n = v == 0 ? 1 : (std::bit_width(v) + 3) / 4;
  if (n < minDigits) n = minDigits;
  for (int i = n - 1; i >= 0; --i, v >>= 4) p[i] = "0123456789ABCDEF"[v & 0xF];
  return p + n;
}

// "00" to "99".
inline constexpr char kDigitPairs[] =
    "0001020304050607080910111213141516171819202122232425262728293031323334353637383940414243444546"
    "4748495051525354555657585960616263646566676869707172737475767778798081828384858687888990919293"
    "949596979899";

// Two decimal digits of v (below 100), like "%02u".
inline char* PutDec2(char* p, unsigned v) {
  std::memcpy(p, kDigitPairs + 2 * v, 2);
  return p + 2;
}

// Six decimal digits of v (below 1,000,000), like "%06u".
inline char* PutDec6(char* p, unsigned v) {
  p = PutDec2(p, v / 10000);
  p = PutDec2(p, v / 100 % 100);
  return PutDec2(p, v % 100);
}

// Decimal digits of v, at least minDigits wide (zero-padded), like "%0*llu".
inline char* PutDec(char* p, uint64_t v, int minDigits = 1) {
  char tmp[20];
  char* q = tmp + sizeof tmp;
  for (; v >= 100; v /= 100) {
    q -= 2;
    std::memcpy(q, kDigitPairs + 2 * (v % 100), 2);
  }
  if (v >= 10) {
    q -= 2;
    std::memcpy(q, kDigitPairs + 2 * v, 2);
  } else {
    *--q = static_cast<char>('0' + v);
  }
  int n = static_cast<int>(tmp + sizeof tmp - q);
  for (; minDigits > n; --minDigits) *p++ = '0';
  std::memcpy(p, q, static_cast<size_t>(n));
  return p + n;
}

// The same, appended to a string.
void AppendHex(std::string& out, uint64_t v, int minDigits);
void AppendDec(std::string& out, uint64_t v, int minDigits = 1);
// Signed decimal, like "%lld".
void AppendSignedDec(std::string& out, int64_t v);

// One formatter argument. Built implicitly from numbers and texts only.
class FormatArg {
 public:
  enum class Kind : uint8_t { kSigned, kUnsigned, kDouble, kNarrow, kWide };

  template <class T>
  requires std::is_integral_v<T> FormatArg(T v)  // NOLINT(google-explicit-constructor)
      : kind_(std::is_signed_v<T> ? Kind::kSigned : Kind::kUnsigned),
        size_(sizeof(T)),
        isAnsiChar_(std::is_same_v<T, char> || std::is_same_v<T, signed char> ||
                    std::is_same_v<T, unsigned char>),
        isWideChar_(std::is_same_v<T, char16_t>),
        bits_(static_cast<uint64_t>(v)) {}
  FormatArg(double v) : kind_(Kind::kDouble), size_(8), double_(v) {}  // NOLINT
  FormatArg(const char* s)                                             // NOLINT
      : kind_(Kind::kNarrow), narrow_(s ? std::string_view(s) : std::string_view("(null)")) {}
  FormatArg(std::string_view s) : kind_(Kind::kNarrow), narrow_(s) {}    // NOLINT
  FormatArg(const std::string& s) : kind_(Kind::kNarrow), narrow_(s) {}  // NOLINT
  FormatArg(const char16_t* s)                                           // NOLINT
      : kind_(Kind::kWide), wide_(s ? std::u16string_view(s) : std::u16string_view(u"(null)")) {}
  FormatArg(std::u16string_view s) : kind_(Kind::kWide), wide_(s) {}    // NOLINT
  FormatArg(const std::u16string& s) : kind_(Kind::kWide), wide_(s) {}  // NOLINT

  Kind kind() const { return kind_; }
  bool IsText() const { return kind_ == Kind::kNarrow || kind_ == Kind::kWide; }
  bool isAnsiChar() const { return isAnsiChar_; }
  bool isWideChar() const { return isWideChar_; }
  // The value as "%d" takes it: a signed value sign-extended from its own
  // width, an unsigned one narrower than int zero-extended (printf promotes
  // it to int), a 32-bit unsigned one sign-extended (passed as an int).
  int64_t AsSigned() const;
  // The value as "%u" takes it, zero-extended from its own width.
  // (A signed value narrower than int stays that narrow: "%x" of int16_t -1
  // is "ffff", as "%hx" would print it.)
  uint64_t AsUnsigned() const;
  double AsDouble() const;
  std::string_view narrow() const { return narrow_; }
  std::u16string_view wide() const { return wide_; }

 private:
  Kind kind_;
  uint8_t size_ = 0;
  bool isAnsiChar_ = false;
  bool isWideChar_ = false;
  uint64_t bits_ = 0;
  double double_ = 0;
  std::string_view narrow_;
  std::u16string_view wide_;
};

// The formatter over an argument list; 8-bit result in the ANSI code page.
std::string FormatTextArgs(std::string_view format, std::span<const FormatArg> args);
std::u16string FormatTextArgs(std::u16string_view format, std::span<const FormatArg> args);

}  // namespace logtext

// printf-style formatting of a log text; plain "%s" takes 8-bit or UTF-16 text.
template <class... Args>
std::string FormatText(const char* format, const Args&... args) {
  const std::array<logtext::FormatArg, sizeof...(Args)> list{logtext::FormatArg(args)...};
  return logtext::FormatTextArgs(format ? format : "", list);
}

template <class... Args>
std::u16string FormatText(const char16_t* format, const Args&... args) {
  const std::array<logtext::FormatArg, sizeof...(Args)> list{logtext::FormatArg(args)...};
  return logtext::FormatTextArgs(format ? format : u"", list);
}

#endif  // ORVELATAMRIXLOG_LOG_FORMAT_H_
