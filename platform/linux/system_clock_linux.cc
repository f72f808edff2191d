/*
 * Sets the machine's real-time clock from a calendar date through a setter object that a test can
 * replace. SystemTimeToTimespec checks and converts the fields, and the real setter calls
 * clock_settime only when that succeeded. CurrentClockSetter reads one atomic pointer, in which
 * null stands for the real setter.
 */
#include <time.h>

#include <atomic>

#include "platform/system_clock.h"

namespace platform {
namespace {

bool IsLeapYear(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(unsigned y, unsigned m) {
  static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

class RealClockSetter : public SystemClockSetter {
 public:
  bool SetSystemTime(const SystemTime& t) override {
    timespec ts{};
    return SystemTimeToTimespec(t, &ts) && clock_settime(CLOCK_REALTIME, &ts) == 0;
  }
};

RealClockSetter gRealSetter;
std::atomic<SystemClockSetter*> gSetter{nullptr};

}  // namespace

bool SystemTimeToTimespec(const SystemTime& t, timespec* out) {
  // The month is checked before DaysInMonth uses it as an array index, so month 0 or 13 never gets
  // there.
  if (t.year < 1601 || t.year > 30827 || t.month < 1 || t.month > 12 || t.day < 1 ||
      t.day > DaysInMonth(t.year, t.month) || t.hour > 23 || t.minute > 59 || t.second > 59 ||
      t.milliseconds > 999) {
    return false;
  }
  FileTime ft = SystemTimeToFileTime(t);
  int64_t rel = static_cast<int64_t>(ft) - static_cast<int64_t>(kUnixEpochAsFileTime);
  int64_t secs = rel / static_cast<int64_t>(kFileTimePerSecond);
  int64_t rest = rel % static_cast<int64_t>(kFileTimePerSecond);
  // Division rounds toward zero: half a second before 1970 gives secs 0 and rest -5,000,000. The
  // shift makes that -1 and 5,000,000, as tv_nsec may not be negative.
  if (rest < 0) {
    rest += kFileTimePerSecond;
    --secs;
  }
  out->tv_sec = static_cast<time_t>(secs);
  out->tv_nsec = static_cast<long>(rest * 100);
  return true;
}

SystemClockSetter& CurrentClockSetter() {
  SystemClockSetter* s = gSetter.load(std::memory_order_acquire);
  return s != nullptr ? *s : gRealSetter;
}

void SetClockSetterForTesting(SystemClockSetter* setter) {
  gSetter.store(setter, std::memory_order_release);
}

}  // namespace platform
