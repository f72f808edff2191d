// The digit writers and the record head against snprintf, and the formatter.
#include "orvelaTamrixLog/log_format.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <climits>
#include <cstdio>

#include "orvelaTamrixLog/log_rec.h"
#include "platform/clock.h"

namespace {

// Fields are parted by tabs: version, kind as one character, host in eight hex digits, then
// process, sink and thread without padding. The time follows as twelve decimal digits, a comma and
// six digits of microseconds, then level and module in two hex digits each. The arguments of
// Printf must keep this order and these types.
constexpr const char* kHeadFormat =
    "%02X\t%c\t%08X\t%X\t%X\t%X\t%02hu%02hu%02hu%02hu%02hu%02hu,%06u\t%02X\t%02X";

// Output has to stay below 512 characters, because snprintf returns the length it wanted, not the
// length it stored.
std::string Printf(const char* format, auto... args) {
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, format, args...);
  // Building the string from a length keeps embedded NUL bytes, which the head case with kind 0
  // needs.
  return std::string(buf, static_cast<size_t>(n));
}

TEST(LogDigits, MatchSnprintf) {
  // The values sit on both sides of a new digit (9 and 10, 15 and 16, 255 and 256) and at the
  // 32-bit and 64-bit limits.
  const uint64_t values[] = {
      0,         1,          9,          10,         15,         16,         255,
      256,       999999,     0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 1ULL << 32, 0x123456789ABCDEF0ULL,
      INT64_MAX, 1ULL << 63, UINT64_MAX};
  for (uint64_t v : values) {
    // The width is a minimum: 255 in hex gives FF at width 1 and 00FF at width 4.
    for (int width : {1, 2, 4, 6, 8, 16}) {
      std::string hex, dec;
      logtext::AppendHex(hex, v, width);
      logtext::AppendDec(dec, v, width);
      EXPECT_EQ(hex, Printf("%0*" PRIX64, width, v)) << v << " width " << width;
      EXPECT_EQ(dec, Printf("%0*" PRIu64, width, v)) << v << " width " << width;
    }
    std::string sdec;
    logtext::AppendSignedDec(sdec, static_cast<int64_t>(v));
    EXPECT_EQ(sdec, Printf("%" PRId64, static_cast<int64_t>(v))) << v;
  }
  // INT64_MIN is the edge here: its magnitude does not fit int64_t, so plain negation would
  // overflow.
  for (int64_t v : {int64_t{-1}, int64_t{-128}, int64_t{INT32_MIN}, int64_t{INT64_MIN}}) {
    std::string sdec;
    logtext::AppendSignedDec(sdec, v);
    EXPECT_EQ(sdec, Printf("%" PRId64, v));
  }
}

struct HeadCase {
  uint8_t version;
  uint32_t kind, host, process, sink, thread;
  platform::FileTime time;
  uint8_t level, module;
};

TEST(LogRecordHead, MatchesSnprintfWithTheLineFormat) {
  const platform::FileTime y2024 = platform::SystemTimeToFileTime({2024, 3, 2, 5, 14, 7, 9, 123});
  // Times count units of 100 ns. y2024 ends in 123 ms, so adding 4560 units prints 123456 after
  // the comma, and adding 9999999 carries into second 10 and prints 122999. A time of 9999999 is
  // still in the first second of 1601 and prints 010101000000,999999.
  const HeadCase cases[] = {
      {0, 0, 0, 0, 0, 0, 0, 0, 0},
      {1, 'L', 0x0A000001, 0x1A2B, 0, 0x3C, y2024 + 4560, 0x80, 6},
      {0xFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, y2024 + 9999999, 0xFF,
       0xFF},
      {1, 'M', 0xC0A80001, 1, 0x80000001, 0x80000002, y2024, 0, 31},
      {1, 'D', 0x7F000001, 0x10, 0x100, 0x1000, 9999999, 0x20, 0},
      // The largest time a peer can send: year 60056.
      {2, 'A', 1, 2, 3, 4, UINT64_MAX, 1, 2},
  };
  for (const HeadCase& c : cases) {
    platform::SystemTime t = platform::FileTimeToSystemTime(c.time);
    // %c writes the low byte of its argument, so kind 0xFFFFFFFF is expected as the single byte
    // FF. The year is cut to two digits: 60056 gives 56.
    std::string expected = Printf(
        kHeadFormat, c.version, static_cast<int>(c.kind), c.host, c.process, c.sink, c.thread,
        static_cast<unsigned short>(t.year % 100), t.month, t.day, t.hour, t.minute, t.second,
        static_cast<unsigned>(c.time % 10000000 / 10), c.level, c.module);
    std::string line;
    AppendRecordHead(line, c.version, c.kind, c.host, c.process, c.sink, c.thread, c.time, c.level,
                     c.module);
    EXPECT_EQ(line, expected) << "host " << c.host << " time " << c.time;
  }
}

TEST(FormatText, NarrowConversions) {
  struct Case {
    std::string got, want;
  };
  // The argument's own type decides how it prints: int16_t{-1} under %x gives ffff, not ffffffff,
  // and text under %d stays text. A missing argument prints nothing, an unknown conversion loses
  // its percent sign, and 2.25 with one decimal is an exact tie that goes to the even 2.2.
  const Case cases[] = {
      {FormatText("%d|%i", -5, 7), "-5|7"},
      {FormatText("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {FormatText("%+d % d", 3, 3), "+3  3"},
      {FormatText("%x %X %#x %o", 255, 255, 255, 8), "ff FF 0xff 10"},
      {FormatText("%u %x", -1, int16_t{-1}), "4294967295 ffff"},
      {FormatText("%d", 0xFFFFFFFFu), "-1"},
      // Narrower than int, an unsigned value is promoted with its value kept.
      {FormatText("%d|%i|%5d", uint16_t{54642}, uint8_t{200}, uint16_t{65535}), "54642|200|65535"},
      {FormatText("%d|%d", int16_t{-2}, int8_t{-128}), "-2|-128"},
      {FormatText("%lld %llu", INT64_MIN, UINT64_MAX), "-9223372036854775808 18446744073709551615"},
      {FormatText("%I64X", uint64_t{0x1234567890ABCDEF}), "1234567890ABCDEF"},
      {FormatText("%f %.2f %8.3f", 1.5, 3.14159, -2.0), "1.500000 3.14   -2.000"},
      {FormatText("%c%c%hc", 'A', 0x42, 'C'), "ABC"},
      {FormatText("%s %hs %s", "a", std::string("b"), std::string_view("c")), "a b c"},
      {FormatText("%ls/%s", u"wide", std::u16string(u"w2")), "wide/w2"},
      {FormatText("[%6s][%-6s][%.2s]", "ab", "ab", "abcdef"), "[    ab][ab    ][ab]"},
      {FormatText("%*d|%-*d|%.*f", 4, 7, 3, 1, 1, 2.25), "   7|1  |2.2"},
      {FormatText("100%% %d%%", 5), "100% 5%"},
      {FormatText("%s", static_cast<const char*>(nullptr)), "(null)"},
      {FormatText("missing %d and %s.", 1), "missing 1 and ."},
      {FormatText("%d", "text"), "text"},
      {FormatText("%s", 12), "12"},
      {FormatText("%y"), "y"},
      {FormatText("trailing %"), "trailing "},
      {FormatText("%s", true), "1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatText, NarrowResultIsAnsi) {
  // UTF-16 arguments are converted; what the code page lacks becomes "?".
  EXPECT_EQ(FormatText("%ls|%s|%s", u"d\u00e9f", u"\u20ac", u"\u4e2d"),
            "d\xe9"
            "f|\x80|?");
  EXPECT_EQ(FormatText("%c", u'\u00e9'), "\xe9");
  // 8-bit arguments are taken as ANSI already.
  EXPECT_EQ(FormatText("%hs", "\xe9"), "\xe9");
}

TEST(FormatText, WideForm) {
  EXPECT_EQ(FormatText(u"Tamrix Client:%s in List Insert", u"PLC_1"),
            u"Tamrix Client:PLC_1 in List Insert");
  // In the wide form 8-bit arguments are widened through the code page, so byte 80 becomes the
  // euro sign and not U+0080.
  EXPECT_EQ(FormatText(u"%hs|%ls|%s", "\xe9\x80", u"\u4e2d", std::u16string(u"x")),
            u"\u00e9\u20ac|\u4e2d|x");
  EXPECT_EQ(FormatText(u"%d-%04X-%c-%c", -1, 0xBEEFu, u'\u4e2d', 'a'), u"-1-BEEF-\u4e2d-a");
  EXPECT_EQ(FormatText(u":%d", uint16_t{54642}), u":54642");
  EXPECT_EQ(FormatText(u"%5.1f|%-4s|", 2.25, u"ab"), u"  2.2|ab  |");
}

}  // namespace
