// Time as the panel keeps it: UTC calendar fields with milliseconds, 64-bit file
// times (100 ns units since 1601-01-01 UTC) and a millisecond tick count.
// Code asks the current Clock, so tests can put a fake one in its place.
#ifndef PLATFORM_CLOCK_H_
#define PLATFORM_CLOCK_H_

#include <cstdint>

namespace platform {

struct SystemTime {
  uint16_t year = 1601;
  uint16_t month = 1;      // 1..12
  uint16_t dayOfWeek = 1;  // 0 = Sunday
  uint16_t day = 1;        // 1..31
  uint16_t hour = 0;
  uint16_t minute = 0;
  uint16_t second = 0;
  uint16_t milliseconds = 0;
};

using FileTime = uint64_t;

constexpr FileTime kFileTimePerSecond = 10'000'000;
// File time of 1970-01-01 00:00 UTC.
constexpr FileTime kUnixEpochAsFileTime = 116'444'736'000'000'000ULL;

FileTime SystemTimeToFileTime(const SystemTime& t);
SystemTime FileTimeToSystemTime(FileTime ft);
FileTime UnixSecondsToFileTime(int64_t seconds);
int64_t FileTimeToUnixSeconds(FileTime ft);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime UtcNow() const = 0;
  // UtcNow as a file time (whole milliseconds), without the calendar fields.
  virtual FileTime UtcNowFileTime() const { return SystemTimeToFileTime(UtcNow()); }
  // Milliseconds since an arbitrary start; wraps after 49.7 days like the panel's.
  virtual uint32_t TickCount() const = 0;
  // Waits `ms` milliseconds. A test's clock moves its own time instead, so
  // pauses in the logic cost a test nothing and show up in the clock's time.
  virtual void Sleep(uint32_t ms) const = 0;
};

// The clock in force: the real one unless a test installed another.
const Clock& CurrentClock();
// Installs `clock` (not owned; must outlive its use); nullptr restores the real clock.
void SetClockForTesting(const Clock* clock);

inline SystemTime UtcNow() { return CurrentClock().UtcNow(); }
inline FileTime UtcNowFileTime() { return CurrentClock().UtcNowFileTime(); }
inline uint32_t TickCount() { return CurrentClock().TickCount(); }
inline void Sleep(uint32_t ms) { CurrentClock().Sleep(ms); }

}  // namespace platform

#endif  // PLATFORM_CLOCK_H_
