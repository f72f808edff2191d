/*
 * Converts text between UTF-16, UTF-8 and a single-byte code page, and maps, compares and parses
 * UTF-16 text. The conversions do not fail: what the code page lacks becomes '?', and broken UTF-8
 * or a lone surrogate becomes U+FFFD. Case mapping works on one UTF-16 unit at a time and keeps
 * the length, which lets EqualsNoCase reject unequal lengths at once.
 */
#include "platform/text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>

namespace platform {
namespace {

// Characters of bytes 0x80..0x9F; the rest of the code page is Latin-1.
constexpr std::array<char16_t, 32> kHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The inverse of AnsiCharToWide, or -1 when no byte stands for the character. The table is
// searched for the rest: 0x20AC is found at index 0 and gives byte 0x80, while 0x80 itself is not
// in the table and gives -1.
int WideToAnsiChar(char32_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<int>(c);
  for (size_t i = 0; i < kHighControls.size(); ++i) {
    if (kHighControls[i] == c) return static_cast<int>(0x80 + i);
  }
  return -1;
}

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Made once, on first use, and kept for the life of the process. It is null when the host cannot
// supply the locale; the case functions then leave characters outside ASCII unchanged.
locale_t Utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

char16_t AnsiCharToWide(unsigned char c) {
  if (c >= 0x80 && c <= 0x9F) return kHighControls[c - 0x80];
  return static_cast<char16_t>(c);
}

std::u16string AnsiToWide(std::string_view ansi) {
  std::u16string out;
  AppendAnsiToWide(ansi, out);
  return out;
}

void AppendAnsiToWide(std::string_view ansi, std::u16string& out) {
  size_t at = out.size();
  out.resize(at + ansi.size());
  for (size_t i = 0; i < ansi.size(); ++i) {
    // The cast keeps bytes from 0x80 up from turning negative where char is signed.
    out[at + i] = AnsiCharToWide(static_cast<unsigned char>(ansi[i]));
  }
}

void AppendWideToAnsi(std::u16string_view wide, std::string& out) {
  for (size_t i = 0; i < wide.size(); ++i) {
    char16_t c = wide[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // Skips the low half while c keeps the high one, which has no byte, so a whole pair yields one
    // '?' rather than two.
    if (IsHighSurrogate(c) && i + 1 < wide.size() && IsLowSurrogate(wide[i + 1])) ++i;
    int a = WideToAnsiChar(c);
    out.push_back(a < 0 ? '?' : static_cast<char>(a));
  }
}

std::string WideToAnsi(std::u16string_view wide) {
  std::string out;
  out.reserve(wide.size());
  AppendWideToAnsi(wide, out);
  return out;
}

std::u16string Utf8ToWide(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // Unless a full sequence is accepted below, one byte is consumed and replaced, and decoding
    // resumes at the next. E2 82 41 thus gives U+FFFD twice, then 'A'.
    char32_t cp = 0xFFFD;
    size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else if (b >= 0xC2 && b <= 0xF4) {
      size_t need = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      char32_t v = b & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
      // A sequence cut off by the end of the text fails here, before the loop could read past it.
      bool ok = i + need <= s.size();
      for (size_t k = 1; ok && k < need; ++k) {
        unsigned char cb = static_cast<unsigned char>(s[i + k]);
        if ((cb & 0xC0) != 0x80) ok = false;
        v = (v << 6) | (cb & 0x3F);
      }
      // Refuses overlong forms: E0 80 AF decodes to 0x2F, below 0x800. Two-byte forms need no
      // test, as lead bytes C0 and C1 are already excluded.
      bool shortest = (need == 3 && v >= 0x800) || (need == 4 && v >= 0x10000) || need == 2;
      if (ok && shortest && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
        cp = v;
        len = need;
      }
    }
    i += len;
    if (cp >= 0x10000) {
      // For 0x1F600 the remainder is 0xF600: its top bits 0x3D give 0xD83D and its low ten bits
      // 0x200 give 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string WideToUtf8(std::u16string_view w) {
  std::string out;
  out.reserve(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    char32_t cp = w[i];
    if (IsHighSurrogate(w[i]) && i + 1 < w.size() && IsLowSurrogate(w[i + 1])) {
      // Rebuilds the code point from both halves: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200
      // = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (w[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

char16_t ToUpper(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  // Half of a surrogate pair has no case of its own, so characters beyond U+FFFF keep theirs.
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  locale_t loc = Utf8Locale();
  if (loc == static_cast<locale_t>(0)) return c;
  wint_t u = towupper_l(static_cast<wint_t>(c), loc);
  // A mapping that does not fit one unit is dropped in favour of the original character.
  return u <= 0xFFFF ? static_cast<char16_t>(u) : c;
}

char16_t ToLower(char16_t c) {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  locale_t loc = Utf8Locale();
  if (loc == static_cast<locale_t>(0)) return c;
  wint_t l = towlower_l(static_cast<wint_t>(c), loc);
  return l <= 0xFFFF ? static_cast<char16_t>(l) : c;
}

std::u16string ToUpper(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) c = ToUpper(c);
  return out;
}

std::u16string ToLower(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) c = ToLower(c);
  return out;
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Identical units skip the case mapping, which outside ASCII costs a locale call.
    if (a[i] != b[i] && ToUpper(a[i]) != ToUpper(b[i])) return false;
  }
  return true;
}

// Skips leading white space, takes one optional sign and stops at the first non-digit, so " -12ab"
// gives -12. Text without digits gives 0, and values beyond int are clamped to its ends.
int ParseDecimal(std::u16string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  // The magnitude stops growing one past INT_MAX: enough to tell both ends.
  constexpr int64_t kCap = int64_t{INT_MAX} + 1;
  int64_t value = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    // Capping at each digit keeps the product far inside 64 bits, however long the number is.
    value = std::min(value * 10 + (text[i] - u'0'), kCap);
  }
  if (negative) value = -value;
  // The cap 2147483648 negated is exactly INT_MIN and passes; left positive, it is cut to INT_MAX.
  return static_cast<int>(std::min<int64_t>(value, INT_MAX));
}

}  // namespace platform
