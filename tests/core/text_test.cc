/*
 * Checks the text conversions between 8-bit, UTF-8 and UTF-16 strings, case handling, and the
 * conversions between calendar, Unix and file times. Expected values are mostly fixed literals, so
 * a fault shared by both directions of a conversion cannot hide.
 */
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
