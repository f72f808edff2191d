// The times, priorities and windows a station's log commands take, as
// journalctl users type them.
#include <gtest/gtest.h>

#include <string>

#include "station/log_filter.h"

namespace {

// Builds a time from UTC fields, with the month counted from 1. A FileTime counts steps of 100 ns,
// so each microsecond adds 10: `micros` = 5 adds 50.
platform::FileTime Utc(int year, int month, int day, int hour, int minute, int second = 0,
                       int micros = 0) {
  platform::SystemTime t;
  t.year = static_cast<uint16_t>(year);
  t.month = static_cast<uint16_t>(month);
  t.day = static_cast<uint16_t>(day);
  t.hour = static_cast<uint16_t>(hour);
  t.minute = static_cast<uint16_t>(minute);
  t.second = static_cast<uint16_t>(second);
  return platform::SystemTimeToFileTime(t) + platform::FileTime(micros) * 10;
}

// The same offset at any time, in seconds east of UTC; a negative one lies west.
class FixedZone : public LogTimeZone {
 public:
  explicit FixedZone(int32_t offset) : offset_(offset) {}
  int32_t OffsetAt(int64_t) const override { return offset_; }

 private:
  int32_t offset_;
};

// A zone one hour east of UTC that goes to two hours at 2026-03-29 01:00 UTC.
class SummerZone : public LogTimeZone {
 public:
  // The argument is in Unix seconds, so the change is compared in UTC. The second of the change
  // itself already has 7200, and the zone never goes back to 3600, not even in December.
  int32_t OffsetAt(int64_t unix) const override {
    return unix >= platform::FileTimeToUnixSeconds(Utc(2026, 3, 29, 1, 0)) ? 7200 : 3600;
  }
};

TEST(LogTimeSpec, RelativeAbsoluteAndNamedDaysInTheZone) {
  // One hour east of UTC, so a typed clock time lands an hour earlier in UTC: 15:00 becomes 14:00.
  const FixedZone cet(3600);
  // The odd 5 microseconds show that relative times keep the fraction of `now`, while named days
  // and typed times drop it.
  const platform::FileTime now = Utc(2026, 12, 18, 15, 27, 30, 5);
  struct Case {
    const char* text;
    platform::FileTime expected;
  };
  // Parts of a relative time add up: -1h30min takes 90 minutes from 15:27:30 and gives 13:57:30.
  // Both "m" and "min" are minutes. A named day starts at the zone's midnight, so "today" is 23:00
  // UTC of the 17th. A trailing Z or UTC overrides the zone.
  const Case cases[] = {
      {"now", now},
      {"-1h", Utc(2026, 12, 18, 14, 27, 30, 5)},
      {"-1h30min", Utc(2026, 12, 18, 13, 57, 30, 5)},
      {"-1h 30m", Utc(2026, 12, 18, 13, 57, 30, 5)},
      {"-90s", Utc(2026, 12, 18, 15, 26, 0, 5)},
      {"-2 days", Utc(2026, 12, 16, 15, 27, 30, 5)},
      {"+1w", Utc(2026, 12, 25, 15, 27, 30, 5)},
      {"-500ms", Utc(2026, 12, 18, 15, 27, 29, 500005)},
      {"today", Utc(2026, 12, 17, 23, 0)},
      {"Yesterday", Utc(2026, 12, 16, 23, 0)},
      {"tomorrow", Utc(2026, 12, 18, 23, 0)},
      {"2026-12-18", Utc(2026, 12, 17, 23, 0)},
      {"2026-12-18 15:00", Utc(2026, 12, 18, 14, 0)},
      {"2026-12-18T15:00:05", Utc(2026, 12, 18, 14, 0, 5)},
      {"2026-12-18 15:00:05.25", Utc(2026, 12, 18, 14, 0, 5, 250000)},
      {"2026-12-18 15:00:05.000001", Utc(2026, 12, 18, 14, 0, 5, 1)},
      {"15:00", Utc(2026, 12, 18, 14, 0)},
      {"09:30:15", Utc(2026, 12, 18, 8, 30, 15)},
      {"2026-12-18 15:00Z", Utc(2026, 12, 18, 15, 0)},
      {"2026-12-18T15:00:00Z", Utc(2026, 12, 18, 15, 0)},
      {"2026-12-18 15:00 UTC", Utc(2026, 12, 18, 15, 0)},
      {"2024-02-29", Utc(2024, 2, 28, 23, 0)},
  };
  for (const Case& c : cases) {
    platform::FileTime out = 0;
    std::string error;
    ASSERT_TRUE(ParseTimeSpec(c.text, now, cet, out, error)) << c.text << ": " << error;
    EXPECT_EQ(out, c.expected) << c.text;
  }
}

TEST(LogTimeSpec, TodayIsTheZonesDayNotUtcs) {
  // 23:30 UTC is already tomorrow one hour east, and still today in UTC.
  const platform::FileTime late = Utc(2026, 12, 18, 23, 30);
  platform::FileTime out = 0;
  std::string error;
  // At +1 h the local time is 00:30 on the 19th, and that day began at 23:00 UTC on the 18th.
  ASSERT_TRUE(ParseTimeSpec("today", late, FixedZone(3600), out, error));
  EXPECT_EQ(out, Utc(2026, 12, 18, 23, 0));
  ASSERT_TRUE(ParseTimeSpec("today", late, UtcZone(), out, error));
  EXPECT_EQ(out, Utc(2026, 12, 18, 0, 0));
  // Five hours west it is 18:30 on the 18th, so a bare 10:00 belongs to that day and is 15:00 UTC.
  ASSERT_TRUE(ParseTimeSpec("10:00", late, FixedZone(-5 * 3600), out, error));
  EXPECT_EQ(out, Utc(2026, 12, 18, 15, 0));
  // Across the change to summer time the offset of the typed time counts.
  ASSERT_TRUE(ParseTimeSpec("2026-03-29 12:00", late, SummerZone(), out, error));
  EXPECT_EQ(out, Utc(2026, 3, 29, 10, 0));
  // The zone's offset at `late` is 7200, which would give 10:00. The expected 11:00 comes from the
  // 3600 in force on the typed day.
  ASSERT_TRUE(ParseTimeSpec("2026-03-28 12:00", late, SummerZone(), out, error));
  EXPECT_EQ(out, Utc(2026, 3, 28, 11, 0));
}

TEST(LogTimeSpec, WhatIsNoTimeIsRefusedWithAHint) {
  const platform::FileTime now = Utc(2026, 12, 18, 15, 27);
  // Near misses of the accepted forms: a relative time without a sign, an hour without minutes, a
  // seventh decimal, a day the month does not have. The huge hour count would overflow 64 bits in
  // 100 ns steps, and 1969-12-31 lies before the Unix epoch.
  for (const char* text : {"",
                           " ",
                           "-",
                           "+",
                           "-1x",
                           "-h",
                           "1h",
                           "-1h-",
                           "2026-02-30",
                           "2026-13-01",
                           "2026-12-18 25:00",
                           "2026-12-18 15",
                           "2026-12-18 15:60",
                           "2026-12-18X15:00",
                           "15:00:61",
                           "15:00:05.1234567",
                           "yesterdays",
                           "12/18/2026",
                           "-9999999999h",
                           "1969-12-31"}) {
    platform::FileTime out = 0;
    std::string error;
    EXPECT_FALSE(ParseTimeSpec(text, now, UtcZone(), out, error)) << '"' << text << '"';
    // The message has to show a form that works, here -1h.
    EXPECT_NE(error.find("-1h"), std::string::npos) << text;
  }
}

// Priorities run from 0, the most severe, to 7. A single one means everything from 0 up to it, so
// "err" gives 0 to 3. A range sets both ends and may be typed either way round: "info..err" also
// gives 3 to 6.
TEST(LogPriority, NamesDigitsAndRanges) {
  struct Case {
    const char* text;
    int most;
    int least;
  };
  const Case cases[] = {
      {"err", 0, 3},       {"error", 0, 3},     {"warning", 0, 4}, {"WARN", 0, 4},
      {"info", 0, 6},      {"debug", 0, 7},     {"0", 0, 0},       {"4", 0, 4},
      {"err..info", 3, 6}, {"info..err", 3, 6}, {"3..3", 3, 3},    {"emerg", 0, 0},
  };
  for (const Case& c : cases) {
    // Start outside the valid range, so that an end the parser leaves unset fails the comparison.
    int most = -1, least = -1;
    std::string error;
    ASSERT_TRUE(ParsePriority(c.text, most, least, error)) << c.text << ": " << error;
    EXPECT_EQ(most, c.most) << c.text;
    EXPECT_EQ(least, c.least) << c.text;
  }
  // Both ends of a range are required, names must match in full, and numbers stop at 7.
  for (const char* text : {"", "8", "-1", "loud", "err..", "..info", "err...info", "infos"}) {
    int most = 0, least = 7;
    std::string error;
    EXPECT_FALSE(ParsePriority(text, most, least, error)) << text;
    EXPECT_NE(error.find("warning"), std::string::npos) << text;
  }
}

TEST(LogFilterWindow, TimesAreInclusiveAndHeaderImagesHiddenUnlessAsked) {
  LogFilter filter;
  filter.since = Utc(2026, 12, 18, 15, 0);
  filter.until = Utc(2026, 12, 18, 16, 0);
  filter.leastSevere = 4;  // -p warning
  auto record = [](platform::FileTime time, uint8_t level, char kind = 'L') {
    LogRecordView r;
    r.time = time;
    r.level = level;
    r.kind = kind;
    return r;
  };
  const platform::FileTime inside = Utc(2026, 12, 18, 15, 30);
  struct Case {
    const char* what;
    LogRecordView record;
    bool shown;
  };
  // Level 0xFF counts as info as a whole, although its bits include that of an error. For 0x81 the
  // more severe bit decides. The 'A' record is hidden at a level that would pass, and an 'M'
  // record is shown or hidden by its level. The steps of 10 are one microsecond past either limit.
  const Case cases[] = {
      {"error inside", record(inside, 0x01), true},
      {"warning inside", record(inside, 0x02), true},
      {"text is info", record(inside, 0xFF), false},
      {"event is debug", record(inside, 0x80), false},
      {"error and event is an error", record(inside, 0x81), true},
      {"at since", record(*filter.since, 0x01), true},
      {"just before since", record(*filter.since - 10, 0x01), false},
      {"at until", record(*filter.until, 0x01), true},
      {"just after until", record(*filter.until + 10, 0x01), false},
      {"header image", record(inside, 0x01, 'A'), false},
      {"module-name image", record(inside, 0x00, 'M'), false},
      {"server's own M record", record(inside, 0x01, 'M'), true},
  };
  for (const Case& c : cases) EXPECT_EQ(filter.Accepts(c.record), c.shown) << c.what;
  // With no times and no priority set, even a debug event passes; `headers` is what lets the 'A'
  // record through.
  LogFilter all;
  all.headers = true;
  EXPECT_TRUE(all.Accepts(record(inside, 0x00, 'A')));
  EXPECT_TRUE(all.Accepts(record(inside, 0x80)));
}

}  // namespace
