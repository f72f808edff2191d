#include "orvelaTamrixLog/syslog_message.h"

#include <cstdio>
#include <memory>

#include "orvelaTamrixLog/LogSrv.h"
#include "orvelaTamrixLog/log_field.h"
#include "orvelaTamrixLog/log_rec.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace {

constexpr uint16_t kFieldIdMessage = 49;
// A message stops taking fields here; collectors take 8 KiB by default and
// are told to take more in the README.
constexpr size_t kMaxMessage = 60 * 1024;
// A frame longer than this is no frame of ours.
constexpr size_t kMaxFrame = 64 * 1024;
constexpr char kBom[] = "\xEF\xBB\xBF";

// PRINTUSASCII, at most limit characters, "-" when empty.
void AppendHeaderName(std::string& out, std::string_view name, size_t limit) {
  if (name.empty()) {
    out += '-';
  } else {
    for (char c : name.substr(0, limit)) out += c > 32 && c < 127 ? c : '_';
  }
  out += ' ';
}

// Cuts text to at most limit bytes, at the start of a UTF-8 character.
std::string_view CutUtf8(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

void AppendParam(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  for (char c : CutUtf8(value, kSyslogMaxValue)) {
    if (c == '"' || c == '\\' || c == ']') out += '\\';
    out += c;
  }
  out += '"';
}

// "0x" and digits upper-case hex digits.
std::string_view Hex(char (&buffer)[16], uint32_t value, int digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  buffer[0] = '0';
  buffer[1] = 'x';
  for (int i = 0; i < digits; ++i) buffer[2 + i] = kDigits[value >> (4 * (digits - 1 - i)) & 0xF];
  return std::string_view(buffer, static_cast<size_t>(2 + digits));
}

std::string_view Decimal(char (&buffer)[16], uint64_t value) {
  char* end = buffer + sizeof buffer;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return std::string_view(p, static_cast<size_t>(end - p));
}

// The module names as MSGIDs, made once.
const std::string& MsgIdOf(uint8_t module) {
  static const auto* names = [] {
    auto* table = new std::string[256];
    for (unsigned m = 0; m < 256; ++m) {
      std::u16string_view name = LogServer::ModuleName(m);
      table[m] = name.empty() ? "M" + std::to_string(m) : platform::WideToUtf8(name);
    }
    return table;
  }();
  return names[module];
}

// The value of a field as UTF-8: texts exactly, numbers and arrays as the
// log file shows them.
std::string FieldValue(const CLogField& field) {
  if (field.IsText()) return platform::WideToUtf8(field.GetText());
  std::string text;
  CLogField copy;
  copy.Assign(field);
  copy.AppendText(text);
  // The text form begins with TAB, four digits of the id and TAB.
  return text.size() >= 6 ? text.substr(6) : std::string();
}

const CLogField* MessageField(const CLogRec& record) {
  for (uint16_t id : {kFieldIdMessage, kFieldIdDiagnostic}) {
    const CLogField* f = record.FindField(id);
    if (f != nullptr && f->IsText()) return f;
  }
  return nullptr;
}

void AppendHead(std::string& out, uint8_t severity, uint64_t fileTime, uint32_t processId,
                std::string_view msgId, const SyslogHead& head) {
  platform::SystemTime t = platform::FileTimeToSystemTime(fileTime);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "<%u>1 %04u-%02u-%02uT%02u:%02u:%02u.%03uZ ",
                unsigned{head.facility} * 8u + severity, unsigned{t.year} % 10000u,
                unsigned{t.month}, unsigned{t.day}, unsigned{t.hour}, unsigned{t.minute},
                unsigned{t.second}, unsigned{t.milliseconds});
  out += buffer;
  AppendHeaderName(out, head.hostName, 255);
  AppendHeaderName(out, head.appName, 48);
  char digits[16];
  AppendHeaderName(out, Decimal(digits, processId), 128);
  AppendHeaderName(out, msgId, 32);
}

void AppendMessage(std::string& out, std::string_view message) {
  if (message.empty()) return;
  out += ' ';
  out += kBom;
  out += message;
}

// Puts "MSG-LEN SP" in front of the message that begins at start.
void Frame(std::string& out, size_t start) {
  char digits[16];
  std::string_view length = Decimal(digits, out.size() - start);
  char prefix[17];
  length.copy(prefix, length.size());
  prefix[length.size()] = ' ';
  out.insert(start, prefix, length.size() + 1);
}

}  // namespace

uint8_t SyslogSeverity(uint8_t level) {
  if (level == 0xFF) return 6;
  if (level == 0x00) return 7;
  if (level & 0x01) return 3;
  if (level & 0x02) return 4;
  if (level & 0x80) return 5;
  if (level & 0x04) return 5;
  if (level & 0x08) return 6;
  return 7;
}

void AppendSyslogFrame(std::string& out, const CLogRec& record, const SyslogHead& head) {
  const size_t start = out.size();
  AppendHead(out, SyslogSeverity(record.GetLevel()), record.GetTime(), record.GetProcessId(),
             MsgIdOf(record.GetModule()), head);
  out += '[';
  out += kSyslogSdId;
  uint32_t host = record.GetHost();
  char address[20];
  int n = std::snprintf(address, sizeof address, "%u.%u.%u.%u", host >> 24, host >> 16 & 0xFF,
                        host >> 8 & 0xFF, host & 0xFF);
  AppendParam(out, "host", std::string_view(address, static_cast<size_t>(n)));
  char digits[16];
  AppendParam(out, "sink", Decimal(digits, record.GetSinkId()));
  AppendParam(out, "thread", Hex(digits, record.GetThread(), 8));
  AppendParam(out, "level", Hex(digits, record.GetLevel(), 2));
  if (record.GetKind() != kRecordLog) {
    AppendParam(out, "kind", std::string(1, static_cast<char>(record.GetKind() & 0xFF)));
  }
  const CLogField* message = MessageField(record);
  for (const auto& field : record.Fields()) {
    const CLogField* f = field.get();
    if (f == nullptr || f == message) continue;
    if (out.size() - start > kMaxMessage) {
      AppendParam(out, "cut", "1");
      break;
    }
    char name[16];
    name[0] = 'f';
    std::string_view id = Decimal(digits, f->GetId());
    id.copy(name + 1, id.size());
    AppendParam(out, std::string_view(name, id.size() + 1), FieldValue(*f));
  }
  out += ']';
  if (message != nullptr) {
    AppendMessage(out, CutUtf8(platform::WideToUtf8(message->GetText()), kMaxMessage));
  }
  Frame(out, start);
}

void AppendDroppedFrame(std::string& out, uint64_t dropped, uint64_t fileTime, uint32_t processId,
                        const SyslogHead& head) {
  const size_t start = out.size();
  AppendHead(out, 5, fileTime, processId, "Log", head);
  out += '[';
  out += kSyslogSdId;
  char digits[16];
  AppendParam(out, "dropped", Decimal(digits, dropped));
  out += ']';
  AppendMessage(out, "Forwarder: " + std::to_string(dropped) +
                         " records dropped while waiting for the collector");
  Frame(out, start);
}

long NextSyslogFrame(std::string_view bytes, size_t at, std::string_view* message) {
  size_t length = 0;
  size_t p = at;
  while (p < bytes.size() && bytes[p] >= '0' && bytes[p] <= '9') {
    length = length * 10 + static_cast<size_t>(bytes[p] - '0');
    if (length > kMaxFrame) return -1;
    ++p;
  }
  if (p == bytes.size()) return 0;
  if (p == at || bytes[p] != ' ' || length == 0) return -1;
  ++p;
  if (bytes.size() - p < length) return 0;
  if (message != nullptr) *message = bytes.substr(p, length);
  return static_cast<long>(p + length);
}
