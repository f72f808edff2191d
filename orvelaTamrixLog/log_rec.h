// One log record: who produced it (host, process, sink, thread), when (UTC file
// time), module and level, and its typed fields.
//
//   CLogRec := word 1, version:byte, kind:dword, host:dword, sinkId:dword,
//              processId:dword, thread:dword, time:qword, level:byte, module:byte,
//              fields:collection of CLogField
//
// Text form, one line per record (the fields' texts follow the head, then CR LF):
//   "%02X\t%c\t%08X\t%X\t%X\t%X\t%02hu%02hu%02hu%02hu%02hu%02hu,%06u\t%02X\t%02X"
//   version, kind, host, process id, sink id, thread, yy MM dd hh mm ss, microseconds,
//   level, module
//
// A record is used by one thread at a time: its producer, then the log server.
#ifndef ORVELATAMRIXLOG_LOG_REC_H_
#define ORVELATAMRIXLOG_LOG_REC_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/object.h"
#include "orvelaTamrixLog/log_collections.h"
#include "orvelaTamrixLog/log_field.h"
#include "platform/clock.h"

class CFile;
// Where the program's own records come from: the device's address (host
// byte order) and the program's process id.
struct LogOrigin {
  uint32_t address = 0;
  uint32_t processId = 0;
};

// Record kinds (the low byte of the kind member).
constexpr uint32_t kRecordLog = 'L';
constexpr uint32_t kRecordHeaderImage = 'A';
constexpr uint32_t kRecordServerInfo = 'M';
constexpr uint32_t kRecordSourceEnded = 'D';

// Thread member of the server's information and header image records.
constexpr uint32_t kHeaderClassModuleNames = 0x80000001;
constexpr uint32_t kHeaderClassServerParam = 0x80000002;
constexpr uint32_t kHeaderClassOther = 0x80000003;

class CLogRec : public CObject {
  ORV_DECLARE_CLASS(CLogRec)
 public:
  // Version 1, kind 'L', thread 0xFFFFFFFF, level 0x20, everything else 0.
  CLogRec() = default;
  // A record of another producer: the calling thread, time now.
  CLogRec(uint32_t host, uint64_t sourceId, uint8_t module, uint8_t level,
          uint32_t kind = kRecordLog);
  // A record the program makes about itself: the server's address and process,
  // sink 0, the calling thread, time now from the clock (milliseconds included).
  CLogRec(LogOrigin origin, uint8_t module, uint8_t level, uint32_t kind = kRecordLog);
  CLogRec(const CLogRec& other);
  CLogRec& operator=(const CLogRec&) = delete;
  ~CLogRec() override;

  void Serialize(Archive& ar) override;
  // Makes this a deep copy of other.
  virtual void Assign(const CLogRec& other);
  // Appends the record's line (CR LF included). 8-bit text fields get their
  // tabs and line breaks replaced in place.
  virtual void AppendText(std::string& out);
  // Writes the line to file in one write.
  void WriteText(CFile& file);

  // Makes this record what CLogRec(origin, module, level) with the one field
  // CLogField::Make(fieldId, text) makes, keeping the first field's text
  // buffer when it has room: a written record is reused for the next text the
  // program logs, and the memory it spans is not given back and taken anew.
  void RenewAsText(LogOrigin origin, uint8_t module, uint8_t level, uint16_t fieldId,
                   std::u16string_view text);

  // Takes the field over; a null field is ignored.
  void AddField(CLogField::Ptr field) { fields_.Add(std::move(field)); }
  // The first field with that id, or null.
  CLogField* FindField(uint16_t id) const;
  // Deletes the first field with that id; false if there is none.
  bool RemoveField(uint16_t id);
  CLogFieldArray& Fields() { return fields_; }
  const CLogFieldArray& Fields() const { return fields_; }

  uint8_t GetVersion() const { return version_; }
  void SetVersion(uint8_t v) { version_ = v; }
  uint32_t GetKind() const { return kind_; }
  uint32_t GetHost() const { return host_; }
  uint64_t GetSourceId() const { return sourceId_; }
  uint32_t GetProcessId() const { return static_cast<uint32_t>(sourceId_ >> 32); }
  uint32_t GetSinkId() const { return static_cast<uint32_t>(sourceId_); }
  uint32_t GetThread() const { return thread_; }
  void SetThread(uint32_t t) { thread_ = t; }
  platform::FileTime GetTime() const { return time_; }
  void SetTime(platform::FileTime t) { time_ = t; }
  uint8_t GetLevel() const { return level_; }
  uint8_t GetModule() const { return module_; }

 private:
  // The head CLogRec(origin, module, level, kind) gives.
  void SetOwnHead(LogOrigin origin, uint8_t module, uint8_t level, uint32_t kind);

  uint8_t version_ = 1;
  uint32_t kind_ = kRecordLog;
  uint32_t host_ = 0;      // IPv4, host byte order
  uint64_t sourceId_ = 0;  // process id << 32 | sink id
  uint32_t thread_ = 0xFFFFFFFF;
  platform::FileTime time_ = 0;
  uint8_t level_ = 0x20;
  uint8_t module_ = 0;
  CLogFieldArray fields_;
};

// The time a record made now gets: whole milliseconds, all of it from the
// clock, so that a later record never shows an earlier time (viewers sort and
// filter by it).
platform::FileTime LogRecordNow();

// Appends the record line head (no fields, no line end) exactly as
// snprintf with the format above would.
void AppendRecordHead(std::string& out, uint8_t version, uint32_t kind, uint32_t host,
                      uint32_t processId, uint32_t sinkId, uint32_t thread, platform::FileTime time,
                      uint8_t level, uint8_t module);

#endif  // ORVELATAMRIXLOG_LOG_REC_H_
