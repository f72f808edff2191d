/*
 * Converts between calendar fields, 100 ns file times and Unix seconds by arithmetic alone, with
 * no shared state. Calendar conversions pass through a day number counted from 1970, shifted by
 * the days between the 1601 and 1970 epochs. The Unix conversions need only an offset and a scale.
 */
#include "platform/clock.h"

namespace platform {
namespace {

// Days since 1970-01-01 for a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is taken to start in March, which puts the leap day last; January and February count
  // to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March: 0 for 1 March itself, 306 for 1 January.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Division truncates toward zero, so a negative day is shifted first: -1 gives era -1, not 0.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

constexpr int64_t kDaysFrom1601To1970 = 134774;

}  // namespace

FileTime SystemTimeToFileTime(const SystemTime& t) {
  int64_t days = DaysFromCivil(t.year, t.month, t.day) + kDaysFrom1601To1970;
  int64_t secs = days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
  return static_cast<FileTime>(secs) * kFileTimePerSecond +
         static_cast<FileTime>(t.milliseconds) * 10000;
}

SystemTime FileTimeToSystemTime(FileTime ft) {
  uint64_t secs = ft / kFileTimePerSecond;
  int64_t days = static_cast<int64_t>(secs / 86400) - kDaysFrom1601To1970;
  uint64_t rem = secs % 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  SystemTime t;
  t.year = static_cast<uint16_t>(y);
  t.month = static_cast<uint16_t>(m);
  t.day = static_cast<uint16_t>(d);
  // 1970-01-01 was a Thursday.
  t.dayOfWeek = static_cast<uint16_t>(((days % 7) + 11) % 7);
  t.hour = static_cast<uint16_t>(rem / 3600);
  t.minute = static_cast<uint16_t>(rem / 60 % 60);
  t.second = static_cast<uint16_t>(rem % 60);
  // Anything finer than a millisecond is dropped, so a round trip can lose up to 9999 units.
  t.milliseconds = static_cast<uint16_t>(ft % kFileTimePerSecond / 10000);
  return t;
}

FileTime UnixSecondsToFileTime(int64_t seconds) {
  return static_cast<FileTime>(seconds * static_cast<int64_t>(kFileTimePerSecond) +
                               static_cast<int64_t>(kUnixEpochAsFileTime));
}

int64_t FileTimeToUnixSeconds(FileTime ft) {
  // Truncates toward zero: half a second before 1970 gives 0, not -1.
  return (static_cast<int64_t>(ft) - static_cast<int64_t>(kUnixEpochAsFileTime)) /
         static_cast<int64_t>(kFileTimePerSecond);
}

}  // namespace platform
