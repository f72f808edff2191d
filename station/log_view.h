// Log records as a station shows them: one readable line per record
//
//   2024-03-05T14:07:09.123456Z 10.0.0.5 Plant[C8:2] Net FF 39="valve 0" 4=17
//   time (UTC)                  host     source      module level fields (id=value)
//
// (the kind follows the level as "kind=M" when it is not 'L'), or one JSON
// object per record. A record comes either from the panel's online log (typed
// fields) or from a line of a log file (fields as the file wrote them).
//
// The source is named by the latest text of its header field 1 that the
// viewer has seen (LogSourceNames), and shown as process id and sink id in hex.
#ifndef STATION_LOG_VIEW_H_
#define STATION_LOG_VIEW_H_

#include <cstdint>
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
  nlohmann::json value;  // number, bool, string, array of numbers or null
  std::string text;      // the value in the readable line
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
  std::vector<LogFieldView> fields;
};

LogRecordView ViewOfRecord(const CLogRec& record);
// One line of a log file without its CR LF; nothing when it is not a record line.
std::optional<LogRecordView> ParseLogLine(std::string_view line);

// The record lines of a log file's bytes, in order; other lines are left out.
std::vector<LogRecordView> ParseLogFile(std::string_view bytes);

// The panel's module names for 0 to 6; other numbers in decimal.
std::string ModuleName(uint8_t module);

class LogSourceNames {
 public:
  // Takes the source's name from a non-empty header field 1.
  void Learn(const LogRecordView& record);
  // Empty when the source has not been named.
  std::string NameOf(const LogRecordView& record) const;

 private:
  std::map<std::pair<uint32_t, uint64_t>, std::string> names_;
};

std::string ReadableLine(const LogRecordView& record, const LogSourceNames& names);
nlohmann::json JsonRecord(const LogRecordView& record, const LogSourceNames& names);

#endif  // STATION_LOG_VIEW_H_
