// The plain text record that LogText makes (one UTF-16 text field, no other),
// kept as a compact entry instead of a record object: its head values, the
// line the log file gets, and the text itself for where an object is needed
// (a viewer of the online log, a caller that reads the buffer).
//
// The line is byte for byte what CLogRec::AppendText writes for the record
// that MakeRecord gives, so a file cannot tell which way a record went.
#ifndef ORVELATAMRIXLOG_LOG_TEXT_ENTRY_H_
#define ORVELATAMRIXLOG_LOG_TEXT_ENTRY_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clock.h"

class CLogRec;
class SpentRecords;

// Everything of the record but its text: version 1, kind 'L', sink 0, and
// the field's flags 0 are implied.
struct LogTextHead {
  platform::FileTime time = 0;
  uint32_t host = 0;
  uint32_t processId = 0;
  uint32_t thread = 0;
  uint8_t module = 0;
  uint8_t level = 0;
  uint16_t fieldId = 0;
};

struct LogTextEntry {
  LogTextHead head;
  std::string_view line;  // CR LF included
  // The text: its UTF-16 units, or, for a text that the line shows unchanged
  // (printable ASCII only), nothing here and the line's bytes in ascii.
  std::u16string_view text;
  std::string_view ascii;

  // The text as units, made in scratch for an ASCII one.
  std::u16string_view Text(std::u16string& scratch) const;
  // The record the entry stands for; a spent record of the calling thread is
  // renewed for it when spent has one.
  std::unique_ptr<CLogRec> MakeRecord(SpentRecords* spent = nullptr) const;
};

// The part of a text the record keeps: a text field holds at most 65534 units.
std::u16string_view LogTextKept(std::u16string_view text);
// Appends the record's line: the head, TAB, the field id in 4 hex digits,
// TAB, the text in the ANSI code page up to an inner zero with tabs as '|'
// and line breaks as '~', CR LF. text must be kept (LogTextKept) already.
// True when the line shows the text unchanged, one printable ASCII byte per
// unit before the CR LF.
bool AppendLogTextLine(std::string& out, const LogTextHead& head, std::u16string_view text);

#endif  // ORVELATAMRIXLOG_LOG_TEXT_ENTRY_H_
