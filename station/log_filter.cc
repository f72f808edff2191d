/*
 * Turns what a user types for time bounds and priorities into numbers, and tests records against
 * the filter made of them. A time text is tried as a word, then as a signed offset, then as a date
 * or clock reading. Day words and absolute readings are worked out as wall-clock seconds and pass
 * through LocalToUnix before they become file times, while offsets are applied to now directly.
 * The parsers share no state and report failure by returning false.
 */
#include "station/log_filter.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kTicksPerMicro = 10;

struct Unit {
  std::string_view name;
  int64_t micros;
};

// ParseRelative compares these with a lower-cased unit, and only an exact match counts, so "m" is
// minutes and there is no unit for months.
constexpr Unit kUnits[] = {
    {"us", 1},
    {"usec", 1},
    {"ms", 1000},
    {"msec", 1000},
    {"s", 1000000},
    {"sec", 1000000},
    {"second", 1000000},
    {"seconds", 1000000},
    {"m", 60000000},
    {"min", 60000000},
    {"minute", 60000000},
    {"minutes", 60000000},
    {"h", 3600000000},
    {"hr", 3600000000},
    {"hour", 3600000000},
    {"hours", 3600000000},
    {"d", 86400000000},
    {"day", 86400000000},
    {"days", 86400000000},
    {"w", 604800000000},
    {"week", 604800000000},
    {"weeks", 604800000000},
};

constexpr std::array<std::string_view, 8> kPriorities = {"emerg",   "alert",  "crit", "err",
                                                         "warning", "notice", "info", "debug"};

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

int64_t UnixOf(platform::FileTime time) { return platform::FileTimeToUnixSeconds(time); }

// A file time counts steps of 100 ns, so each microsecond adds 10.
platform::FileTime FileTimeOf(int64_t unixSeconds, int64_t micros = 0) {
  return platform::UnixSecondsToFileTime(unixSeconds) +
         static_cast<platform::FileTime>(micros * kTicksPerMicro);
}

// The zone's wall clock at now, in seconds counted as if it were UTC.
int64_t LocalNow(platform::FileTime now, const LogTimeZone& zone) {
  int64_t unix = UnixOf(now);
  return unix + zone.OffsetAt(unix);
}

// "-1h30min", "+2d": the signed sum in microseconds.
bool ParseRelative(std::string_view text, int64_t& micros) {
  // The one leading sign holds for the whole sum: "-1h30min" is -(3600000000 + 1800000000) =
  // -5400000000 microseconds, not an hour back and half an hour forward. The caller makes sure
  // that text starts with a sign.
  int sign = text.front() == '-' ? -1 : 1;
  text.remove_prefix(1);
  int64_t total = 0;
  bool any = false;
  while (!(text = Trim(text)).empty()) {
    size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) {
      ++digits;
    }
    // At most nine digits keep the number far inside the range of std::stoll, which would throw on
    // one it cannot hold.
    if (digits == 0 || digits > 9) return false;
    int64_t number = std::stoll(std::string(text.substr(0, digits)));
    text.remove_prefix(digits);
    text = Trim(text);
    size_t letters = 0;
    while (letters < text.size() && std::isalpha(static_cast<unsigned char>(text[letters]))) {
      ++letters;
    }
    std::string unit = Lower(text.substr(0, letters));
    text.remove_prefix(letters);
    int64_t scale = 0;
    // A bare number is seconds, as journalctl takes it.
    if (unit.empty()) scale = 1000000;
    for (const Unit& u : kUnits) {
      if (u.name == unit) scale = u.micros;
    }
    // The scale is still 0 when no table entry matched, which marks an unknown unit.
    if (scale == 0) return false;
    total += number * scale;
    any = true;
  }
  micros = sign * total;
  // A sign with nothing after it never enters the loop and is refused here.
  return any;
}

// Fixed-width decimal digits.
bool Digits(std::string_view text, size_t width, uint32_t& out) {
  // Looks at the first width characters only and ignores what follows, so each caller has to check
  // the separators and the length itself.
  if (text.size() < width) return false;
  out = 0;
  for (size_t i = 0; i < width; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    out = out * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  return true;
}

// "HH:MM[:SS[.ffffff]]" into seconds of the day and microseconds.
bool ParseClock(std::string_view text, int64_t& seconds, int64_t& micros) {
  uint32_t h, m, s = 0;
  if (!Digits(text, 2, h) || text.size() < 5 || text[2] != ':' || !Digits(text.substr(3), 2, m)) {
    return false;
  }
  text.remove_prefix(5);
  micros = 0;
  if (!text.empty()) {
    if (text[0] != ':' || !Digits(text.substr(1), 2, s)) return false;
    text.remove_prefix(3);
    if (!text.empty()) {
      if (text[0] != '.' || text.size() < 2 || text.size() > 7) return false;
      uint32_t f = 0;
      if (!Digits(text.substr(1), text.size() - 1, f)) return false;
      micros = f;
      // Scales the fraction to six places: ".25" gives 25, and with two digits read the loop
      // multiplies by ten four times, to 250000.
      for (size_t i = text.size() - 1; i < 6; ++i) micros *= 10;
    }
  }
  if (h > 23 || m > 59 || s > 59) return false;
  seconds = h * 3600 + m * 60 + s;
  return true;
}

// "YYYY-MM-DD" as days since 1970 (wall clock), checked against the calendar.
bool ParseDate(std::string_view text, int64_t& days) {
  uint32_t y, mo, d;
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !Digits(text, 4, y) ||
      !Digits(text.substr(5), 2, mo) || !Digits(text.substr(8), 2, d)) {
    return false;
  }
  if (y < 1970 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > 31) return false;
  platform::SystemTime t;
  t.year = static_cast<uint16_t>(y);
  t.month = static_cast<uint16_t>(mo);
  t.day = static_cast<uint16_t>(d);
  platform::FileTime ft = platform::SystemTimeToFileTime(t);
  // 2026-02-30 comes back as another day: not a date.
  platform::SystemTime back = platform::FileTimeToSystemTime(ft);
  // The plain range check lets day 31 through for every month; comparing the fields after the
  // round trip catches the shorter months and February.
  if (back.month != mo || back.day != d) return false;
  days = UnixOf(ft) / kSecondsPerDay;
  return true;
}

}  // namespace

int64_t LocalToUnix(int64_t localSeconds, const LogTimeZone& zone) {
  // The offset depends on the UTC instant, which is not known yet, so a first guess finds the
  // offset for the second step. If a zone goes from +3600 to +7200 at UTC 1000000, local 1003000
  // first takes 7200 and gives 995800; the offset there is 3600, so the result is 999400. One step
  // alone would land an hour early.
  int64_t guess = localSeconds - zone.OffsetAt(localSeconds);
  return localSeconds - zone.OffsetAt(guess);
}

bool ParseTimeSpec(std::string_view input, platform::FileTime now, const LogTimeZone& zone,
                   platform::FileTime& out, std::string& error) {
  std::string_view text = Trim(input);
  // Filled in before any parsing so that each failing return below can leave at once; error
  // therefore means something only when the result is false.
  error =
      "not a time: \"" + std::string(input) + "\" (try -1h, today, 2026-12-18 15:00 or 15:00:05)";
  if (text.empty()) return false;
  std::string word = Lower(text);
  // 2 stands for "none of the day words".
  int dayShift = word == "today" ? 0 : word == "yesterday" ? -1 : word == "tomorrow" ? 1 : 2;
  if (word == "now") {
    out = now;
    return true;
  }
  if (dayShift != 2) {
    int64_t local = LocalNow(now, zone);
    // Dividing whole seconds by a day drops the time of day. At local second 107200 the day number
    // is 1 and today's midnight is 86400; in a zone two hours ahead that is UTC second 79200.
    int64_t midnight = (local / kSecondsPerDay + dayShift) * kSecondsPerDay;
    out = FileTimeOf(LocalToUnix(midnight, zone));
    return true;
  }
  if (text.front() == '-' || text.front() == '+') {
    int64_t micros = 0;
    if (!ParseRelative(text, micros)) return false;
    int64_t ticks = micros * kTicksPerMicro;
    // A step back that reaches past the start of the file-time count is refused, so the sum below
    // cannot go under zero.
    if (ticks < 0 && static_cast<platform::FileTime>(-ticks) > now) return false;
    out = now + static_cast<platform::FileTime>(ticks);
    return true;
  }
  bool utc = false;
  if (word.ends_with(" utc")) {
    text.remove_suffix(4);
    utc = true;
  } else if (word.ends_with('z')) {
    text.remove_suffix(1);
    utc = true;
  }
  const LogTimeZone& in = utc ? static_cast<const LogTimeZone&>(UtcZone()) : zone;
  int64_t days = 0;
  int64_t seconds = 0;
  int64_t micros = 0;
  // The length is tested first so that reading text[4] stays inside the text. A clock reading with
  // a long fraction can also have ten characters, but it has no '-' in that place.
  if (text.size() >= 10 && text[4] == '-') {
    if (!ParseDate(text.substr(0, 10), days)) return false;
    text.remove_prefix(10);
    if (!text.empty()) {
      if (text[0] != ' ' && text[0] != 'T') return false;
      if (!ParseClock(Trim(text.substr(1)), seconds, micros)) return false;
    }
  } else {
    if (!ParseClock(text, seconds, micros)) return false;
    // A time alone takes its day from the zone it is read in, so with a UTC suffix "today" is the
    // current UTC day, which may differ from the local one.
    days = LocalNow(now, in) / kSecondsPerDay;
  }
  // The microseconds stay out of the zone conversion, which works in whole seconds, and are added
  // afterwards.
  out = FileTimeOf(LocalToUnix(days * kSecondsPerDay + seconds, in), micros);
  return true;
}

// Lower numbers are more severe. "warning" alone gives 0 to 4, "2..4" gives 2 to 4, and "4..2"
// gives the same because the ends are sorted. Both ends of a range must be present: "..4" fails on
// its empty left part.
bool ParsePriority(std::string_view text, int& mostSevere, int& leastSevere, std::string& error) {
  auto one = [](std::string_view t, int& p) {
    std::string w = Lower(Trim(t));
    if (w.size() == 1 && w[0] >= '0' && w[0] <= '7') {
      p = w[0] - '0';
      return true;
    }
    // These two spellings are mapped to the names in the table; the digit test above has already
    // dealt with 0 to 7.
    if (w == "error") w = "err";
    if (w == "warn") w = "warning";
    for (size_t i = 0; i < kPriorities.size(); ++i) {
      if (kPriorities[i] == w) {
        p = static_cast<int>(i);
        return true;
      }
    }
    return false;
  };
  error = "not a priority: \"" + std::string(text) +
          "\" (emerg, alert, crit, err, warning, notice, info, debug, 0 to 7, or FROM..TO)";
  size_t dots = text.find("..");
  if (dots == std::string_view::npos) {
    mostSevere = 0;
    return one(text, leastSevere);
  }
  int a = 0, b = 0;
  if (!one(text.substr(0, dots), a) || !one(text.substr(dots + 2), b)) return false;
  mostSevere = std::min(a, b);
  leastSevere = std::max(a, b);
  return true;
}

// A record must pass every test, and a bound that is not set lets all times through. With the
// range 0 to 4, level 0x01 (priority 3) is shown and level 0xFF (priority 6) is not.
bool LogFilter::Accepts(const LogRecordView& record) const {
  if (!headers && IsHeaderImage(record)) return false;
  if (since && record.time < *since) return false;
  if (until && record.time > *until) return false;
  int p = LevelPriority(record.level);
  return p >= mostSevere && p <= leastSevere;
}
