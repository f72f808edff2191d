#include "platform/text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>

namespace platform {
namespace {

// Characters of bytes 0x80..0x9F; the rest of the code page is Latin-1.
constexpr std::array<char16_t, 32> kHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The reverse of the code page as a table: one 256-byte page for every high
// byte of a character. Only five high bytes hold characters of the code page;
// every other one shares the page of '?'. Built at compile time from the
// forward mapping, so the two directions cannot disagree.
constexpr unsigned char kUnheld = '?';
struct WidePages {
  std::array<uint8_t, 256> index{};                 // high byte -> page
  std::array<std::array<uint8_t, 256>, 6> pages{};  // 0: every character '?'
};

constexpr WidePages MakeWidePages() {
  WidePages t;
  for (auto& page : t.pages) page.fill(kUnheld);
  uint8_t used = 1;
  for (unsigned b = 0; b < 256; ++b) {
    char16_t c = b >= 0x80 && b <= 0x9F ? kHighControls[b - 0x80] : static_cast<char16_t>(b);
    unsigned high = c >> 8;
    if (t.index[high] == 0) t.index[high] = used++;
    t.pages[t.index[high]][c & 0xFF] = static_cast<uint8_t>(b);
  }
  return t;
}

constexpr WidePages kWidePages = MakeWidePages();
static_assert(kWidePages.pages[kWidePages.index[0x20]][0xAC] == 0x80, "euro sign");
static_assert(kWidePages.pages[kWidePages.index[0x00]][0x80] == kUnheld, "an unused C1 control");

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

char WideUnitToAnsi(char16_t c) {
  return static_cast<char>(kWidePages.pages[kWidePages.index[c >> 8]][c & 0xFF]);
}

void WideUnitsToAnsi(const char16_t* units, size_t n, char* out) {
  size_t i = 0;
  // Runs of ASCII, the bulk of every log text, four units per step.
  for (; i + 4 <= n; i += 4) {
    uint64_t four;
    std::memcpy(&four, units + i, sizeof four);
    if ((four & 0xFF80FF80FF80FF80ull) != 0) break;
    out[i] = static_cast<char>(units[i]);
    out[i + 1] = static_cast<char>(units[i + 1]);
    out[i + 2] = static_cast<char>(units[i + 2]);
    out[i + 3] = static_cast<char>(units[i + 3]);
  }
  for (; i < n; ++i) out[i] = WideUnitToAnsi(units[i]);
}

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
  size_t at = out.size();
  out.resize(at + wide.size());
  char* dst = out.data() + at;
  size_t written = 0;
  for (size_t i = 0; i < wide.size();) {
    // Up to the next high surrogate, one byte per unit.
    size_t run = i;
    while (run < wide.size() && !IsHighSurrogate(wide[run])) ++run;
    WideUnitsToAnsi(wide.data() + i, run - i, dst + written);
    written += run - i;
    if (run == wide.size()) break;
    // A surrogate pair is one character, which the code page cannot hold.
    dst[written++] = static_cast<char>(kUnheld);
    i = run + (run + 1 < wide.size() && IsLowSurrogate(wide[run + 1]) ? 2 : 1);
  }
  out.resize(at + written);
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
  AppendWideToUtf8(w, out);
  return out;
}

void AppendWideToUtf8(std::u16string_view w, std::string& out) {
  for (size_t i = 0; i < w.size(); ++i) {
    char32_t cp = w[i];
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
      continue;
    }
    if (IsHighSurrogate(w[i]) && i + 1 < w.size() && IsLowSurrogate(w[i + 1])) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (w[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x800) {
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
