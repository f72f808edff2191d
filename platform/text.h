// Text inside the system is UTF-16 (std::u16string), as on the panel. 8-bit text
// that arrives from peers or files is in the panel's ANSI code page (Windows-1252);
// the host's own text (paths, terminal) is UTF-8. Every conversion goes through here.
#ifndef PLATFORM_TEXT_H_
#define PLATFORM_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Windows-1252 to UTF-16. Every byte has a character: the five bytes the code
// page leaves undefined map to the C1 control with the same number.
std::u16string AnsiToWide(std::string_view ansi);
// Appends the conversion of `ansi` to `out` (no allocation when out has room).
void AppendAnsiToWide(std::string_view ansi, std::u16string& out);
char16_t AnsiCharToWide(unsigned char c);

// UTF-16 to Windows-1252; a character the code page cannot hold becomes "?"
// (one "?" per code point, so a surrogate pair gives one).
std::string WideToAnsi(std::u16string_view wide);
// Appends the conversion of `wide` to `out` (no allocation when out has room).
void AppendWideToAnsi(std::u16string_view wide, std::string& out);
// One UTF-16 unit on its own: a byte of the code page, or '?' for a unit it
// cannot hold (each half of a surrogate pair among them).
char WideUnitToAnsi(char16_t unit);
// n units to n bytes, each as WideUnitToAnsi converts it.
void WideUnitsToAnsi(const char16_t* units, size_t n, char* out);

// UTF-8 <-> UTF-16 for the host side. Malformed input becomes U+FFFD.
std::u16string Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::u16string_view wide);
// Appends the conversion of `wide` to `out` (no allocation when out has room).
void AppendWideToUtf8(std::u16string_view wide, std::string& out);

// Upper case as the panel's character functions give it (full BMP case mapping).
char16_t ToUpper(char16_t c);
std::u16string ToUpper(std::u16string_view text);
char16_t ToLower(char16_t c);
std::u16string ToLower(std::u16string_view text);
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);

// A signed decimal number as the panel converts one (profile entries,
// connection strings): leading blanks (space, tab to carriage return), one
// optional sign, digits up to the first other character, none giving 0. A
// value beyond the range of int saturates at INT_MIN or INT_MAX.
int ParseDecimal(std::u16string_view text);

}  // namespace platform

#endif  // PLATFORM_TEXT_H_
