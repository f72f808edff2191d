// Which records a station shows, in journalctl's terms: a time window
// (--since, --until) and a priority range (-p) on the scale of LevelPriority.
//
// Times the user types:
//   now, today, yesterday, tomorrow          (midnight of that day)
//   -1h, +30min, -2d, -1h30min               relative to now; units us, ms,
//                                            s, sec, m, min, h, hour, d, day,
//                                            w, week (plurals too)
//   2026-12-18, 2026-12-18 15:00, 2026-12-18T15:00:05.25, 15:00, 15:00:05
//                                            a date alone is its midnight, a
//                                            time alone is today's
// in the given zone (local unless --utc); an absolute time with a trailing
// "Z" or " UTC" is UTC whatever the zone.
// Priorities: emerg 0, alert 1, crit 2, err 3, warning 4, notice 5, info 6,
// debug 7, or the digit; "X" is 0 to X, "X..Y" X to Y.
#ifndef STATION_LOG_FILTER_H_
#define STATION_LOG_FILTER_H_

#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "station/log_view.h"

struct LogFilter {
  std::optional<platform::FileTime> since;  // inclusive
  std::optional<platform::FileTime> until;  // inclusive
  int mostSevere = 0;
  int leastSevere = 7;
  bool headers = false;  // show header image records

  bool Accepts(const LogRecordView& record) const;
  bool HasTimeOrPriority() const { return since || until || mostSevere != 0 || leastSevere != 7; }
};

// Local seconds (wall-clock fields counted as if they were UTC) to the UTC
// instant they name in zone.
int64_t LocalToUnix(int64_t localSeconds, const LogTimeZone& zone);

// False with error when text is no time; now is UTC.
bool ParseTimeSpec(std::string_view text, platform::FileTime now, const LogTimeZone& zone,
                   platform::FileTime& out, std::string& error);
// False with error when text is no priority or range.
bool ParsePriority(std::string_view text, int& mostSevere, int& leastSevere, std::string& error);

#endif  // STATION_LOG_FILTER_H_
