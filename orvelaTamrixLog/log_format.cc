/*
 * Turns a printf-style format and a list of typed arguments into 8-bit or UTF-16 text, and appends
 * plain hex and decimal numbers to strings. Both FormatTextArgs overloads run the same Format
 * template, which copies literal text, lets ParseSpec read one conversion into a Spec, takes the
 * next argument and hands both to AppendConversion. The output type picks the AppendNarrow and
 * AppendWide overloads, so code page conversion happens there. One ArgCursor runs through the
 * whole call, because '*' widths and precisions take arguments from the same list as the values.
 */
#include "orvelaTamrixLog/log_format.h"

#include <algorithm>
#include <cstdio>

#include "platform/text.h"

namespace logtext {
namespace {

// Widths and precisions beyond this only pad; the log texts are cut far below it.
constexpr int kMaxWidth = 1024;

}  // namespace

// The clamp keeps the padded digits inside the buffer, and the 20 spare characters exceed the 16
// hex digits a 64-bit value can need.
void AppendHex(std::string& out, uint64_t v, int minDigits) {
  char buf[kMaxWidth + 20];
  out.append(buf, static_cast<size_t>(PutHex(buf, v, std::min(minDigits, kMaxWidth)) - buf));
}

void AppendDec(std::string& out, uint64_t v, int minDigits) {
  char buf[kMaxWidth + 20];
  out.append(buf, static_cast<size_t>(PutDec(buf, v, std::min(minDigits, kMaxWidth)) - buf));
}

void AppendSignedDec(std::string& out, int64_t v) {
  if (v < 0) {
    // Subtracting in unsigned arithmetic gives the magnitude of the lowest int64_t too,
    // 9223372036854775808, where negating v itself would overflow.
    out.push_back('-');
    AppendDec(out, 0 - static_cast<uint64_t>(v));
  } else {
    AppendDec(out, static_cast<uint64_t>(v));
  }
}

int64_t FormatArg::AsSigned() const {
  switch (kind_) {
    case Kind::kSigned:
    case Kind::kUnsigned: {
      if (size_ >= 8) return static_cast<int64_t>(bits_);
      // Narrower than int, an unsigned value keeps its value as printf's
      // promotion does (a port of 54642 is not -10894); a 32-bit one is
      // taken as the int it would be passed as.
      if (kind_ == Kind::kUnsigned && size_ < 4) return static_cast<int64_t>(bits_);
      // Moves the value's top bit to bit 63, then shifts back with sign extension. A 32-bit
      // 0xFFFFFFFF has a shift of 32 and comes out as -1.
      unsigned shift = 64 - 8 * size_;
      return static_cast<int64_t>(bits_ << shift) >> shift;
    }
    case Kind::kDouble:
      return static_cast<int64_t>(double_);
    default:
      return 0;
  }
}

// A double goes through int64_t first because converting a negative one straight to unsigned is
// undefined; -1.0 gives all 64 bits set. For integers the mask removes the sign extension the
// constructor stored. A text has size 0, so its mask is 0 and the result is 0.
uint64_t FormatArg::AsUnsigned() const {
  if (kind_ == Kind::kDouble) return static_cast<uint64_t>(static_cast<int64_t>(double_));
  if (size_ >= 8) return bits_;
  return bits_ & ((uint64_t{1} << (8 * size_)) - 1);
}

double FormatArg::AsDouble() const {
  switch (kind_) {
    case Kind::kDouble:
      return double_;
    case Kind::kSigned:
      return static_cast<double>(AsSigned());
    // Unsigned values avoid AsSigned here, so a 32-bit 4000000000 stays positive under "%f".
    case Kind::kUnsigned:
      return static_cast<double>(AsUnsigned());
    default:
      return 0;
  }
}

namespace {

// One parsed conversion. A negative width or precision means none was given, and conversion stays
// 0 when the format ends before its conversion character.
struct Spec {
  std::string flags;
  int width = -1;
  int precision = -1;
  char lengthH = 0;  // 'h' or 'l' when given: the width of %c and %s text
  char conversion = 0;
};

// Output side of the formatter: 8-bit (ANSI) or UTF-16.
void AppendNarrow(std::string& out, std::string_view s) { out.append(s); }
void AppendNarrow(std::u16string& out, std::string_view s) { out += platform::AnsiToWide(s); }
void AppendWide(std::string& out, std::u16string_view s) { platform::AppendWideToAnsi(s, out); }
void AppendWide(std::u16string& out, std::u16string_view s) { out.append(s); }

// Pads with spaces even when the '0' flag is set, and never cuts: width 5 puts two spaces before
// "abc", or behind it with '-'. The width counts units of the output, bytes or UTF-16 units.
template <class Out>
void AppendPadded(Out& out, const Out& text, const Spec& spec) {
  size_t width = spec.width > 0 ? static_cast<size_t>(spec.width) : 0;
  bool left = spec.flags.find('-') != std::string::npos;
  size_t pad = width > text.size() ? width - text.size() : 0;
  if (!left) out.append(pad, ' ');
  out += text;
  if (left) out.append(pad, ' ');
}

template <class Out>
Out TextOf(const FormatArg& arg, const Spec& spec) {
  Out text;
  if (arg.kind() == FormatArg::Kind::kNarrow) {
    std::string_view s = arg.narrow();
    // The precision cuts before any conversion, so it counts units of the argument's own encoding,
    // not of the output's.
    if (spec.precision >= 0) s = s.substr(0, static_cast<size_t>(spec.precision));
    AppendNarrow(text, s);
  } else {
    std::u16string_view s = arg.wide();
    if (spec.precision >= 0) s = s.substr(0, static_cast<size_t>(spec.precision));
    AppendWide(text, s);
  }
  return text;
}

template <class Out>
Out CharOf(const FormatArg& arg, const Spec& spec) {
  Out text;
  uint64_t v = arg.AsUnsigned();
  // An 8-bit character argument or an 'h' is always read as ANSI. Any other number follows the
  // output type, unless 'l' or a char16_t argument asks for UTF-16: with 8-bit output, an int
  // 0x20AC is cut to byte 0xAC by "%c" but converted whole by "%lc".
  bool ansi = spec.lengthH == 'h' || arg.isAnsiChar() ||
              (std::is_same_v<Out, std::string> && spec.lengthH != 'l' && !arg.isWideChar());
  if (ansi) {
    char c = static_cast<char>(v & 0xFF);
    AppendNarrow(text, std::string_view(&c, 1));
  } else {
    char16_t c = static_cast<char16_t>(v & 0xFFFF);
    AppendWide(text, std::u16string_view(&c, 1));
  }
  return text;
}

// Numbers go through snprintf with a format we build ourselves from the parsed spec.
std::string NumberOf(const FormatArg& arg, const Spec& spec) {
  std::string f = "%" + spec.flags;
  if (spec.width >= 0) f += std::to_string(spec.width);
  if (spec.precision >= 0) f += "." + std::to_string(spec.precision);
  // Holds the longest result: width and precision are at most 1024 each, and the largest double
  // has 309 digits before the point.
  char buf[2 * kMaxWidth + 400];
  int n = 0;
  switch (spec.conversion) {
    case 'd':
    case 'i':
      // The value is already widened to 64 bits, so the "ll" form fits whatever length modifier
      // the caller wrote.
      f += "lld";
      n = std::snprintf(buf, sizeof buf, f.c_str(), static_cast<long long>(arg.AsSigned()));
      break;
    case 'u':
    case 'x':
    case 'X':
    case 'o':
      f += "ll";
      f += spec.conversion;
      n = std::snprintf(buf, sizeof buf, f.c_str(),
                        static_cast<unsigned long long>(arg.AsUnsigned()));
      break;
    default:
      f += spec.conversion;
      n = std::snprintf(buf, sizeof buf, f.c_str(), arg.AsDouble());
      break;
  }
  if (n < 0) return {};
  return std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

// Reads all digits but stops growing at kMaxWidth, so a long number cannot overflow: "99999" goes
// 9, 99, 999, 1024, 1024. Without digits it returns 0, which makes "%.f" mean precision 0, as in
// printf.
template <class Ch>
int ReadNumber(std::basic_string_view<Ch> fmt, size_t& i) {
  int v = 0;
  while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
    v = std::min(kMaxWidth, v * 10 + static_cast<int>(fmt[i] - '0'));
    ++i;
  }
  return v;
}

class ArgCursor {
 public:
  explicit ArgCursor(std::span<const FormatArg> args) : args_(args) {}
  const FormatArg* Next() { return next_ < args_.size() ? &args_[next_++] : nullptr; }
  int NextInt() {
    const FormatArg* a = Next();
    // The range is symmetric, so ParseSpec can negate a width without leaving it. A missing
    // argument counts as 0.
    return a ? static_cast<int>(std::clamp<int64_t>(a->AsSigned(), -kMaxWidth, kMaxWidth)) : 0;
  }

 private:
  std::span<const FormatArg> args_;
  size_t next_ = 0;
};

// Parses one conversion after '%'; i ends behind the conversion character.
template <class Ch>
Spec ParseSpec(std::basic_string_view<Ch> fmt, size_t& i, ArgCursor& args) {
  Spec spec;
  while (i < fmt.size() &&
         (fmt[i] == '-' || fmt[i] == '+' || fmt[i] == ' ' || fmt[i] == '0' || fmt[i] == '#')) {
    spec.flags += static_cast<char>(fmt[i++]);
  }
  if (i < fmt.size() && fmt[i] == '*') {
    ++i;
    spec.width = args.NextInt();
    if (spec.width < 0) {
      // A negative '*' width means left-aligned, as in printf: "%*d" with -5 and 42 gives "42" and
      // three spaces.
      spec.flags += '-';
      spec.width = -spec.width;
    }
  } else if (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
    spec.width = ReadNumber(fmt, i);
  }
  if (i < fmt.size() && fmt[i] == '.') {
    ++i;
    if (i < fmt.size() && fmt[i] == '*') {
      ++i;
      // A negative value stays negative and so counts as no precision.
      spec.precision = args.NextInt();
    } else {
      spec.precision = ReadNumber(fmt, i);
    }
  }
  // Accepts any run of length modifiers, the last of h, l and w winning. They don't set a number's
  // size, which comes from the argument itself.
  while (i < fmt.size()) {
    Ch c = fmt[i];
    if (c == 'h' || c == 'l' || c == 'w') {
      spec.lengthH = c == 'h' ? 'h' : 'l';
    } else if (c == 'I') {  // I64, I32
      if (i + 2 < fmt.size() &&
          ((fmt[i + 1] == '6' && fmt[i + 2] == '4') || (fmt[i + 1] == '3' && fmt[i + 2] == '2'))) {
        // Skips two characters of "I64", and the increment at the end of the loop skips the third.
        i += 2;
      }
    } else if (c != 'L' && c != 'q' && c != 'j' && c != 'z' && c != 't') {
      break;
    }
    ++i;
  }
  if (i < fmt.size()) {
    Ch c = fmt[i++];
    // A UTF-16 unit of 0x80 or above doesn't fit the char field and becomes '?', which
    // AppendConversion then writes as an unknown conversion.
    spec.conversion = c < 0x80 ? static_cast<char>(c) : '?';
  }
  return spec;
}

template <class Out>
void AppendConversion(Out& out, const Spec& spec, const FormatArg* arg) {
  switch (spec.conversion) {
    case 'c':
      // A text given to "%c" writes nothing, though its argument is used up.
      if (arg && !arg->IsText()) AppendPadded(out, CharOf<Out>(*arg, spec), spec);
      return;
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o':
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      break;
    case 's':
      if (arg == nullptr) return;
      if (arg->IsText()) {
        AppendPadded(out, TextOf<Out>(*arg, spec), spec);
        return;
      }
      // A number given to "%s" leaves the switch to be written below as a decimal integer.
      break;
    default:  // an unknown conversion stands for itself
      out.push_back(static_cast<typename Out::value_type>(spec.conversion));
      return;
  }
  if (arg == nullptr) return;
  if (arg->IsText()) {
    Spec textSpec = spec;
    // For a number the precision means digits, so it must not cut a text: "%.2f" with "n/a" writes
    // "n/a", not "n/". The width still applies.
    textSpec.precision = -1;
    AppendPadded(out, TextOf<Out>(*arg, textSpec), spec);
    return;
  }
  Spec numberSpec = spec;
  if (numberSpec.conversion == 's') numberSpec.conversion = 'd';
  AppendNarrow(out, NumberOf(*arg, numberSpec));
}

template <class Out, class Ch>
Out Format(std::basic_string_view<Ch> fmt, std::span<const FormatArg> list) {
  Out out;
  ArgCursor args(list);
  size_t i = 0;
  while (i < fmt.size()) {
    size_t pct = fmt.find(Ch('%'), i);
    if (pct == std::basic_string_view<Ch>::npos) pct = fmt.size();
    out.append(fmt.data() + i, pct - i);
    i = pct;
    if (i >= fmt.size()) break;
    ++i;  // behind '%'
    if (i < fmt.size() && fmt[i] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    // ParseSpec must run before the value is fetched, since '*' arguments come ahead of it in the
    // list.
    Spec spec = ParseSpec(fmt, i, args);
    // A conversion cut off by the end of the format is dropped, so "abc%5" gives "abc".
    if (spec.conversion == 0) break;
    // A '%' behind flags or a width, as in "%5%", takes no argument; an unknown conversion does
    // use one up.
    const FormatArg* arg = spec.conversion == '%' ? nullptr : args.Next();
    AppendConversion(out, spec, arg);
  }
  return out;
}

}  // namespace

std::string FormatTextArgs(std::string_view format, std::span<const FormatArg> args) {
  return Format<std::string>(format, args);
}

std::u16string FormatTextArgs(std::u16string_view format, std::span<const FormatArg> args) {
  return Format<std::u16string>(format, args);
}

}  // namespace logtext
