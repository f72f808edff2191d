/*
 * Checks the conversion of calendar fields to seconds and nanoseconds since 1970 in UTC, and the
 * refusal of fields out of range. The rows give year, month, day of week, day, hour, minute,
 * second and milliseconds.
 */
#include "platform/system_clock.h"

#include <gtest/gtest.h>

using namespace platform;

namespace {

TEST(SystemClock, ValidTimesBecomeInstants) {
  // Nanoseconds count forward even before 1970: half a second before the epoch is second -1 plus
  // 500000000.
  struct Case {
    SystemTime t;
    time_t seconds;
    long nanoseconds;
  } cases[] = {
      {{1970, 1, 4, 1, 0, 0, 0, 0}, 0, 0},
      {{2024, 2, 4, 29, 23, 59, 59, 999}, 1709251199, 999000000},
      {{1969, 12, 3, 31, 23, 59, 59, 500}, -1, 500000000},
      {{1601, 1, 1, 1, 0, 0, 0, 0}, -11644473600, 0},
  };
  for (const auto& c : cases) {
    timespec ts{};
    ASSERT_TRUE(SystemTimeToTimespec(c.t, &ts)) << c.t.year;
    EXPECT_EQ(ts.tv_sec, c.seconds) << c.t.year;
    EXPECT_EQ(ts.tv_nsec, c.nanoseconds) << c.t.year;
  }
}

TEST(SystemClock, InvalidFieldsAreRefusedBeforeTheSystemIsAsked) {
  // Row 4, 29 February in a common year, is also picked by index below, so keep its place.
  const SystemTime bad[] = {
      {1600, 12, 0, 31, 0, 0, 0, 0}, {30828, 1, 0, 1, 0, 0, 0, 0}, {2023, 0, 0, 1, 0, 0, 0, 0},
      {2023, 13, 0, 1, 0, 0, 0, 0},  {2023, 2, 0, 29, 0, 0, 0, 0}, {2100, 2, 0, 29, 0, 0, 0, 0},
      {2023, 4, 0, 31, 0, 0, 0, 0},  {2023, 1, 0, 0, 0, 0, 0, 0},  {2023, 1, 0, 1, 24, 0, 0, 0},
      {2023, 1, 0, 1, 0, 60, 0, 0},  {2023, 1, 0, 1, 0, 0, 60, 0}, {2023, 1, 0, 1, 0, 0, 0, 1000},
  };
  for (const auto& t : bad) {
    timespec ts{};
    EXPECT_FALSE(SystemTimeToTimespec(t, &ts)) << t.year << "-" << t.month << "-" << t.day;
  }
  // The real setter refuses them too, without touching the machine's clock.
  EXPECT_FALSE(CurrentClockSetter().SetSystemTime(bad[4]));
}

}  // namespace
