// Log records as a station shows them: one readable line per record
//
//   2024-03-05T15:07:09.123456+01:00 10.0.0.5 Plant[C8:2] Net error: text="valve 0" line=17
//   time (local, or UTC with Z)      host     source      module level: fields (name=value)
//
// (the kind follows the level as "kind=M" when it is not 'L'), or one JSON
// object per record, its time always in UTC. A record comes either from the
// panel's online log (typed fields) or from a line of a log file (fields as
// the file wrote them: 8-bit text in the ANSI code page).
//
// Levels are bit masks; the bits the system names are shown by name (0x01
// error, 0x02 warning, 0x80 event; 0xFF, a general text, is "text"; 0x00 a
// header image record), other bits as numbers. Field numbers the system
// gives a meaning are shown by name, others as numbers.
//
// The source is named by the latest text of its header field 1 that the
// viewer has seen (LogSourceNames), and shown as process id and sink id in hex.
#ifndef STATION_LOG_VIEW_H_
#define STATION_LOG_VIEW_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock.h"

class CLogRec;

struct LogFieldView {
  uint16_t id = 0;
  bool header = false;
  // The value as the readable line shows it: UTF-8, in quotes when quoted.
  std::string raw;
  bool quoted = false;
  // The typed value of an online record (number, bool, string, array or
  // null); a file line has none and gives raw as a string instead.
  nlohmann::json value;
};

struct LogRecordView {
  platform::FileTime time = 0;  // UTC
  uint32_t host = 0;            // IPv4, host byte order
  uint32_t processId = 0;
  uint32_t sinkId = 0;
  uint32_t thread = 0;
  char kind = 'L';
  uint8_t level = 0;
  uint8_t module = 0;
  bool fromFile = false;
  std::vector<LogFieldView> fields;
};

LogRecordView ViewOfRecord(const CLogRec& record);

// One line of a log file without its CR LF into view (whose buffers are
// reused); false with the reason when it is not a record line.
bool ParseLogLine(std::string_view line, LogRecordView& view, std::string* reason = nullptr);
std::optional<LogRecordView> ParseLogLine(std::string_view line);

// Cuts a log file's bytes, given in pieces of any size, into lines (LF ends
// a line, a CR before it is dropped). A line longer than kMaxLine is never
// held: it is reported as too long and skipped to its end.
class LogLineSplitter {
 public:
  static constexpr size_t kMaxLine = 1 << 20;
  // line(text, number), number counting from 1; tooLong(number).
  using LineFn = std::function<void(std::string_view, uint64_t)>;
  using TooLongFn = std::function<void(uint64_t)>;

  LogLineSplitter(LineFn line, TooLongFn tooLong)
      : line_(std::move(line)), tooLong_(std::move(tooLong)) {}
  void Feed(std::string_view bytes);
  // The last line, when the bytes did not end with a line end.
  void Finish();

 private:
  void Emit(std::string_view line);

  LineFn line_;
  TooLongFn tooLong_;
  std::string partial_;
  bool skipping_ = false;
  uint64_t number_ = 0;
};

// The record lines of a log file's bytes, in order; other lines are left out
// and counted in skipped when given.
std::vector<LogRecordView> ParseLogFile(std::string_view bytes, uint64_t* skipped = nullptr);

// The creation time (UTC) a log file's name "LOGyyMMddhhmmss.TXT" carries.
std::optional<platform::FileTime> LogFileNameTime(std::string_view name);

// The panel's module names for 0 to 6; other numbers in decimal.
std::string ModuleName(uint8_t module);
// "error", "warning", "event", "text", "header", or named bits joined by "+"
// with unnamed ones as 0xNN.
std::string LevelName(uint8_t level);
// The level on journalctl's scale (0 emerg to 7 debug): text 6 (info), a
// level with the error bit 3 (err), else with the warning bit 4 (warning),
// anything else 7 (debug).
int LevelPriority(uint8_t level);
// The field's name, or empty when the system gives the number no meaning.
std::string_view FieldName(const LogRecordView& record, uint16_t id);
// A header image record: the panel repeats the sources' header fields at the
// start of a file and of an online log; they describe sources, not events.
bool IsHeaderImage(const LogRecordView& record);

// How times are shown and how typed times are read: UTC or a zone's offset.
class LogTimeZone {
 public:
  virtual ~LogTimeZone() = default;
  // Seconds east of UTC at that UTC instant.
  virtual int32_t OffsetAt(int64_t unixSeconds) const = 0;
  virtual bool IsUtc() const { return false; }
};

class UtcZone : public LogTimeZone {
 public:
  int32_t OffsetAt(int64_t) const override { return 0; }
  bool IsUtc() const override { return true; }
};

class LogSourceNames {
 public:
  static constexpr size_t kMaxSources = 65536;

  // Takes the source's name from a non-empty header field 1.
  void Learn(const LogRecordView& record);
  // Empty when the source has not been named.
  const std::string& NameOf(const LogRecordView& record) const;

 private:
  std::map<std::pair<uint32_t, uint64_t>, std::string> names_;
};

// The field's value as the readable line shows it.
std::string ValueText(const LogFieldView& field);
// Appends the readable line (without line end) to out; zone null is UTC.
void AppendReadableLine(std::string& out, const LogRecordView& record, const LogSourceNames& names,
                        const LogTimeZone* zone = nullptr);
std::string ReadableLine(const LogRecordView& record, const LogSourceNames& names,
                         const LogTimeZone* zone = nullptr);
nlohmann::json JsonRecord(const LogRecordView& record, const LogSourceNames& names);

#endif  // STATION_LOG_VIEW_H_
