#include "platform/text.h"

#include <gtest/gtest.h>

#include "platform/clock.h"

using namespace platform;

TEST(AnsiCodePage, BothWays) {
  // Byte 0x81 has no character in the code page and maps to the control of the same value. The
  // last case passes its length, because a plain literal would end at the embedded zero.
  const std::pair<std::string, std::u16string> cases[] = {
      {"abc", u"abc"},
      {"\x80", u"\u20AC"},
      {"\x9F", u"\u0178"},
      {"\x81", u"\u0081"},
      {"\xC4\xD6\xDC\xDF\xE4\xF6\xFC", u"\u00C4\u00D6\u00DC\u00DF\u00E4\u00F6\u00FC"},
      {std::string("\0x", 2), std::u16string(u"\0x", 2)},
  };
  for (const auto& [ansi, wide] : cases) {
    EXPECT_EQ(AnsiToWide(ansi), wide) << ansi;
    EXPECT_EQ(WideToAnsi(wide), ansi) << ansi;
  }
}

TEST(AnsiCodePage, UnmappableBecomesQuestionMark) {
  EXPECT_EQ(WideToAnsi(u"a\u0416b"), "a?b");
  EXPECT_EQ(WideToAnsi(u"\U0001F600"), "?");  // a surrogate pair is one character
  EXPECT_EQ(WideToAnsi(u"\xD800x"), "?x");    // a lone surrogate
}

TEST(Utf8, RoundTripAndMalformedInput) {
  std::u16string text = u"Zähler € \U0001F600";
  EXPECT_EQ(Utf8ToWide(WideToUtf8(text)), text);
  EXPECT_EQ(Utf8ToWide("\xC0\x80"), u"\uFFFD\uFFFD");  // overlong
  // A euro sign cut off after two of its three bytes gives one U+FFFD for each byte left.
  EXPECT_EQ(Utf8ToWide("a\xE2\x82"), u"a\uFFFD\uFFFD");
}

TEST(Case, UpperAndCompare) {
  EXPECT_EQ(ToUpper(u"pc1:äöü"), u"PC1:ÄÖÜ");
  EXPECT_TRUE(EqualsNoCase(u"Prj\\a.zpp", u"PRJ\\A.ZPP"));
  EXPECT_FALSE(EqualsNoCase(u"a", u"ab"));
}

TEST(FileTimes, CalendarConversions) {
  SystemTime epoch1601;
  EXPECT_EQ(SystemTimeToFileTime(epoch1601), 0u);
  EXPECT_EQ(UnixSecondsToFileTime(0), kUnixEpochAsFileTime);
  // The day of the week goes in as 0 and comes back as 2, so it must be computed from the date.
  SystemTime t{2024, 3, 0, 5, 14, 7, 9, 123};
  FileTime ft = SystemTimeToFileTime(t);
  SystemTime back = FileTimeToSystemTime(ft);
  EXPECT_EQ(back.year, 2024);
  EXPECT_EQ(back.month, 3);
  EXPECT_EQ(back.day, 5);
  EXPECT_EQ(back.dayOfWeek, 2);  // a Tuesday
  EXPECT_EQ(back.hour, 14);
  EXPECT_EQ(back.minute, 7);
  EXPECT_EQ(back.second, 9);
  EXPECT_EQ(back.milliseconds, 123);
  EXPECT_EQ(FileTimeToUnixSeconds(ft), 1709647629);
}

TEST(FileTimes, TheRealClockGivesTheSameInstantAsFileTimeOrAsCalendar) {
  // Whole milliseconds either way, and between two calendar readings.
  FileTime before = SystemTimeToFileTime(UtcNow());
  FileTime now = UtcNowFileTime();
  FileTime after = SystemTimeToFileTime(UtcNow());
  // The calendar readings drop everything below a millisecond. If this one kept 5.7 ms while the
  // later reading gave 5, the last check would fail.
  EXPECT_EQ(now % (kFileTimePerSecond / 1000), 0u);
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

// Windows-1252 above ASCII, written out by hand from the code page chart:
// bytes 0x80..0x9F, where the code page departs from Latin-1. The five bytes
// the chart leaves empty stand for the C1 control of the same number.
struct CodePageEntry {
  char16_t character;
  unsigned char byte;
};
constexpr CodePageEntry kCodePageHigh[] = {
    {0x20AC, 0x80}, {0x0081, 0x81}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85},
    {0x2020, 0x86}, {0x2021, 0x87}, {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A}, {0x2039, 0x8B},
    {0x0152, 0x8C}, {0x008D, 0x8D}, {0x017D, 0x8E}, {0x008F, 0x8F}, {0x0090, 0x90}, {0x2018, 0x91},
    {0x2019, 0x92}, {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95}, {0x2013, 0x96}, {0x2014, 0x97},
    {0x02DC, 0x98}, {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B}, {0x0153, 0x9C}, {0x009D, 0x9D},
    {0x017E, 0x9E}, {0x0178, 0x9F},
};

// Every one of the 65536 units against the chart: ASCII and 0xA0..0xFF are
// their own byte, the 32 characters above are theirs, everything else ('?'
// itself aside) is a character the code page cannot hold.
TEST(AnsiCodePage, EveryUnitAgainstTheChart) {
  for (uint32_t u = 0; u <= 0xFFFF; ++u) {
    const auto c = static_cast<char16_t>(u);
    int expected = '?';
    if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) expected = static_cast<int>(u);
    for (const CodePageEntry& e : kCodePageHigh) {
      if (e.character == c) expected = e.byte;
    }
    ASSERT_EQ(static_cast<unsigned char>(WideUnitToAnsi(c)), expected) << std::hex << u;
    ASSERT_EQ(static_cast<unsigned char>(WideToAnsi(std::u16string(1, c))[0]), expected)
        << std::hex << u;
  }
}

TEST(AnsiCodePage, TextsWithCharactersTheCodePageCannotHold) {
  const std::pair<std::u16string, std::string> cases[] = {
      {u"", ""},
      {u"Tamrix Client:PC1", "Tamrix Client:PC1"},
      // Runs longer than the four-unit steps, with the odd unit at each position.
      {u"abcdefgh\u00E4ijk", "abcdefgh\xE4ijk"},
      {u"\u20ACabcdefg",
       "\x80"
       "abcdefg"},
      {u"abc\u0416efghij", "abc?efghij"},
      {u"\u0080\u0081\u009F\u00A0\u00FF\u0100", "?\x81?\xA0\xFF?"},
      {u"\u2122 \u0178 \u0152", "\x99 \x9F \x8C"},
      {u"\u4E2D\u6587", "??"},
      {u"\uFFFD\uFFFF", "??"},
      // A pair is one character: one '?'; a lone half is one too.
      {u"a\U0001F600b", "a?b"},
      {u"\U0001F600\U0001F600", "??"},
      {u"x\xDC00y", "x?y"},
      {u"x\xD800", "x?"},
      {u"\xD800\xD800\xDC00", "??"},
      {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [wide, ansi] : cases) {
    EXPECT_EQ(WideToAnsi(wide), ansi) << WideToUtf8(wide);
    std::string appended = "head:";
    AppendWideToAnsi(wide, appended);
    EXPECT_EQ(appended, "head:" + ansi) << WideToUtf8(wide);
  }
}

// The unit-by-unit form, used for log file text, gives each half of a pair
// its own '?', so the text keeps one byte per unit.
TEST(AnsiCodePage, UnitByUnitKeepsTheCount) {
  const std::u16string wide = u"ab\U0001F600c\u20ACdefghij\u0416";
  std::string out(wide.size(), '\0');
  WideUnitsToAnsi(wide.data(), wide.size(), out.data());
  EXPECT_EQ(out,
            "ab??c\x80"
            "defghij?");
}
