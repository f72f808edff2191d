// Setting the device clock. The service sets it only on a station's request;
// tests put a recording setter in place of the real one, because the real one
// changes the clock of the whole machine.
#ifndef PLATFORM_SYSTEM_CLOCK_H_
#define PLATFORM_SYSTEM_CLOCK_H_

#include <ctime>

#include "platform/clock.h"

namespace platform {

class SystemClockSetter {
 public:
  virtual ~SystemClockSetter() = default;
  // Sets the clock to the UTC time `t`; false for a time that is no valid date
  // or when the system refuses (for example without the right to set it).
  virtual bool SetSystemTime(const SystemTime& t) = 0;
};

// The setter in force: the real one unless a test installed another.
SystemClockSetter& CurrentClockSetter();
// Installs `setter` (not owned; must outlive its use); nullptr restores the real one.
void SetClockSetterForTesting(SystemClockSetter* setter);

// The instant `t` stands for, or false when a field is out of its range
// (year 1601..30827, month, day of that month, hour, minute, second, ms).
// The day of the week is not looked at, as on the panel.
bool SystemTimeToTimespec(const SystemTime& t, timespec* out);

}  // namespace platform

#endif  // PLATFORM_SYSTEM_CLOCK_H_
