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
#ifndef ORVELATAMRIXLOG_LOGFORMAT_H_
#define ORVELATAMRIXLOG_LOGFORMAT_H_

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace logtext {

// Upper-case hex digits of v, at least minDigits wide (zero-padded), like "%0*llX".
void AppendHex(std::string& out, uint64_t v, int minDigits);
// Decimal digits of v, at least minDigits wide (zero-padded), like "%0*llu".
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
  // The value sign-extended (signed) or zero-extended (unsigned) from its own width.
  int64_t AsSigned() const;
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

#endif  // ORVELATAMRIXLOG_LOGFORMAT_H_
