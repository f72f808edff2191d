#include "orvelaTamrixLog/log_rec.h"

#include "core/archive.h"
#include "core/memfile.h"
#include "orvelaTamrixLog/log_format.h"
#include "platform/process_info.h"

ORV_IMPLEMENT_CLASS(CLogRec, CObject, 0)

namespace {

// A line buffer grown by one huge record is released again.
constexpr size_t kKeptLineCapacity = 64 * 1024;

// Calendar fields of the whole second of a time; records of one writer pass
// mostly share their second, so the last result is kept.
const platform::SystemTime& CalendarOf(platform::FileTime time) {
  thread_local uint64_t lastSecond = ~uint64_t{0};
  thread_local platform::SystemTime fields;
  uint64_t second = time / platform::kFileTimePerSecond;
  if (second != lastSecond) {
    fields = platform::FileTimeToSystemTime(second * platform::kFileTimePerSecond);
    lastSecond = second;
  }
  return fields;
}

}  // namespace

// Computed on the file time: calendar fields would cost more than the rest of
// a record.
platform::FileTime LogRecordNow() {
  constexpr platform::FileTime kPerMs = platform::kFileTimePerSecond / 1000;
  platform::FileTime t = platform::UtcNowFileTime();
  return t - t % kPerMs;
}

void AppendRecordHead(std::string& out, uint8_t version, uint32_t kind, uint32_t host,
                      uint32_t processId, uint32_t sinkId, uint32_t thread, platform::FileTime time,
                      uint8_t level, uint8_t module) {
  using logtext::PutDec2;
  using logtext::PutDec6;
  using logtext::PutHex;
  // Every calendar field is below 100, so two digits are exactly "%02hu".
  const platform::SystemTime& t = CalendarOf(time);
  char buf[96];  // the longest head is 66 bytes
  char* p = PutHex(buf, version, 2);
  *p++ = '\t';
  *p++ = static_cast<char>(kind & 0xFF);
  *p++ = '\t';
  p = PutHex(p, host, 8);
  *p++ = '\t';
  p = PutHex(p, processId, 1);
  *p++ = '\t';
  p = PutHex(p, sinkId, 1);
  *p++ = '\t';
  p = PutHex(p, thread, 1);
  *p++ = '\t';
  p = PutDec2(p, t.year % 100);
  p = PutDec2(p, t.month);
  p = PutDec2(p, t.day);
  p = PutDec2(p, t.hour);
  p = PutDec2(p, t.minute);
  p = PutDec2(p, t.second);
  *p++ = ',';
  p = PutDec6(p, static_cast<unsigned>(time % platform::kFileTimePerSecond / 10));
  *p++ = '\t';
  p = PutHex(p, level, 2);
  *p++ = '\t';
  p = PutHex(p, module, 2);
  out.append(buf, static_cast<size_t>(p - buf));
}

CLogRec::CLogRec(uint32_t host, uint64_t sourceId, uint8_t module, uint8_t level, uint32_t kind)
    : kind_(kind),
      host_(host),
      sourceId_(sourceId),
      thread_(platform::CurrentThreadId()),
      time_(LogRecordNow()),
      level_(level),
      module_(module) {}

CLogRec::CLogRec(LogOrigin origin, uint8_t module, uint8_t level, uint32_t kind) {
  SetOwnHead(origin, module, level, kind);
}

void CLogRec::SetOwnHead(LogOrigin origin, uint8_t module, uint8_t level, uint32_t kind) {
  version_ = 1;
  kind_ = kind;
  host_ = origin.address;
  sourceId_ = uint64_t{origin.processId} << 32;
  thread_ = platform::CurrentThreadId();
  time_ = LogRecordNow();
  level_ = level;
  module_ = module;
}

void CLogRec::RenewAsText(LogOrigin origin, uint8_t module, uint8_t level, uint16_t fieldId,
                          std::u16string_view text) {
  SetOwnHead(origin, module, level, kRecordLog);
  if (!fields_.IsEmpty() && fields_.GetAt(0)->ReuseAsText(fieldId, text, 0)) {
    while (fields_.GetCount() > 1) fields_.RemoveAt(fields_.GetCount() - 1);
    return;
  }
  fields_.RemoveAll();
  AddField(CLogField::Make(fieldId, text));
}

CLogRec::CLogRec(const CLogRec& other) : CObject(other) { Assign(other); }

CLogRec::~CLogRec() = default;

void CLogRec::Assign(const CLogRec& other) {
  if (&other == this) return;
  version_ = other.version_;
  kind_ = other.kind_;
  host_ = other.host_;
  sourceId_ = other.sourceId_;
  thread_ = other.thread_;
  time_ = other.time_;
  level_ = other.level_;
  module_ = other.module_;
  fields_ = other.fields_;
}

CLogField* CLogRec::FindField(uint16_t id) const {
  for (const auto& f : fields_) {
    if (f->GetId() == id) return f.get();
  }
  return nullptr;
}

bool CLogRec::RemoveField(uint16_t id) {
  for (size_t i = 0; i < fields_.GetCount(); ++i) {
    if (fields_.GetAt(i)->GetId() == id) {
      fields_.RemoveAt(i);
      return true;
    }
  }
  return false;
}

void CLogRec::Serialize(Archive& ar) {
  CObject::Serialize(ar);
  if (ar.IsStoring()) {
    ar.WriteWord(1);
    ar.WriteByte(version_);
    ar.WriteDWord(kind_);
    ar.WriteDWord(host_);
    ar.WriteDWord(GetSinkId());
    ar.WriteDWord(GetProcessId());
    ar.WriteDWord(thread_);
    ar.WriteQWord(time_);
    ar.WriteByte(level_);
    ar.WriteByte(module_);
  } else {
    ar.ReadWord();  // layout version
    version_ = ar.ReadByte();
    kind_ = ar.ReadDWord();
    host_ = ar.ReadDWord();
    uint32_t sink = ar.ReadDWord();
    uint32_t process = ar.ReadDWord();
    sourceId_ = uint64_t{process} << 32 | sink;
    thread_ = ar.ReadDWord();
    time_ = ar.ReadQWord();
    level_ = ar.ReadByte();
    module_ = ar.ReadByte();
  }
  fields_.Serialize(ar);
}

void CLogRec::AppendText(std::string& out) {
  AppendRecordHead(out, version_, kind_, host_, GetProcessId(), GetSinkId(), thread_, time_, level_,
                   module_);
  for (const auto& f : fields_) f->AppendText(out);
  out += "\r\n";
}

void CLogRec::WriteText(CFile& file) {
  // One line buffer per thread: the writer formats thousands of records per pass.
  thread_local std::string line;
  line.clear();
  AppendText(line);
  file.Write(line.data(), line.size());
  if (line.capacity() > kKeptLineCapacity) std::string().swap(line);
}
