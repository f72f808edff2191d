// A log record as a syslog message of RFC 5424, framed by octet counting
// (RFC 6587, and RFC 5425 over TLS) for the forwarder's queue and streams:
//
//   FRAME      := MSG-LEN SP SYSLOG-MSG             -- MSG-LEN: decimal octets
//   SYSLOG-MSG := "<" PRI ">1" SP TIMESTAMP SP HOSTNAME SP APP-NAME SP PROCID
//                 SP MSGID SP SD [SP BOM MSG]
//   PRI        := facility * 8 + severity
//   TIMESTAMP  := YYYY-MM-DD "T" hh:mm:ss "." mmm "Z"   -- the record's UTC time
//   HOSTNAME   := the panel's station name; APP-NAME := the source's program;
//   PROCID     := the source's process id; MSGID := the module's name
//   SD         := "[" kSyslogSdId SP "host=" Q SP "sink=" Q SP "thread=" Q
//                 SP "level=" Q [SP "kind=" Q] *(SP "f" field-id "=" Q) "]"
//   Q          := '"' value with '"', '\' and ']' escaped by '\' '"'
//   MSG        := UTF-8 text of field 49, else of field 39 (that field is
//                 then left out of SD); absent when the record has neither
//
// Header names keep the printable US-ASCII the RFC allows ('_' for others,
// "-" for an empty one) and their length limits.
//
// Severity of a record's level (a bit mask; the first row that matches):
//   0xFF (general texts, the server's own records) -> 6 informational
//   0x00 (no level)                                -> 7 debug
//   bit 0x01 (errors with their source)           -> 3 error
//   bit 0x02                                       -> 4 warning
//   bit 0x80 (events of the log commands)          -> 5 notice
//   bit 0x04                                       -> 5 notice
//   bit 0x08                                       -> 6 informational
//   bits 0x10, 0x20, 0x40                          -> 7 debug
#ifndef ORVELATAMRIXLOG_SYSLOG_MESSAGE_H_
#define ORVELATAMRIXLOG_SYSLOG_MESSAGE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class CLogRec;
struct LogTextEntry;

// Our own structured-data id, in the form of a private enterprise number's.
inline constexpr char kSyslogSdId[] = "orvela@32473";

// A field value longer than this is cut (at a character's start).
constexpr size_t kSyslogMaxValue = 2048;

struct SyslogHead {
  uint8_t facility = 16;  // local0
  std::string_view hostName;
  std::string_view appName;
};

uint8_t SyslogSeverity(uint8_t level);

// A record as the writer hands it to the forwarder: flat bytes appended to
// one block per batch, so that no object crosses the threads and the
// forwarder's thread allocates and frees only its own memory. Texts keep
// their raw units (the writer converts nothing); other values carry the text
// form the log file shows. In host byte order, never stored:
//
//   RECORD := size:u32 kind:u32 host:u32 sourceId:u64 thread:u32 time:u64
//             level:u8 module:u8 count:u16 *FIELD      -- size: bytes after it
//   FIELD  := id:u16 flags:u8 unit:u8 n:u32 bytes[n]   -- flags: 1 header,
//             2 text; unit: 1 or 2 for texts (up to the first zero), else 0
void AppendForwardRecord(std::string& block, const CLogRec& record);
// The same bytes for the record a text entry stands for, without the object.
void AppendForwardRecord(std::string& block, const LogTextEntry& entry);

// A record read back from the block; values are UTF-8 in `values`.
struct SyslogRecord {
  struct Field {
    uint16_t id = 0;
    bool header = false;
    bool text = false;
    size_t at = 0, size = 0;  // in values
  };
  uint32_t kind = 0, host = 0, thread = 0;
  uint64_t sourceId = 0, time = 0;
  uint8_t level = 0, module = 0;
  std::vector<Field> fields;
  std::string values;

  uint32_t ProcessId() const { return static_cast<uint32_t>(sourceId >> 32); }
  uint32_t SinkId() const { return static_cast<uint32_t>(sourceId); }
  std::string_view Value(const Field& f) const {
    return std::string_view(values).substr(f.at, f.size);
  }
  // The first field with that id, or null.
  const Field* Find(uint16_t id) const;
};

// Reads the record at *at of the block into record (its buffers reused) and
// moves *at past it; false at the block's end or on a malformed record.
bool NextForwardRecord(std::string_view block, size_t* at, SyslogRecord& record);

// Appends the record's frame. The record is not changed (its texts are read
// through a copy where the text form would change them).
void AppendSyslogFrame(std::string& out, const CLogRec& record, const SyslogHead& head);
void AppendSyslogFrame(std::string& out, const SyslogRecord& record, const SyslogHead& head);

// Appends a frame of the program's own about records it dropped (a notice
// of module "Log" at the given time).
void AppendDroppedFrame(std::string& out, uint64_t dropped, uint64_t fileTime, uint32_t processId,
                        const SyslogHead& head);

// Where the next frame of bytes begins after at, or 0 when bytes[at..] holds
// no whole frame; *message is the SYSLOG-MSG. A malformed length gives -1.
long NextSyslogFrame(std::string_view bytes, size_t at, std::string_view* message);

#endif  // ORVELATAMRIXLOG_SYSLOG_MESSAGE_H_
