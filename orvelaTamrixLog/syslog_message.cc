/*
 * Turns log records into syslog messages in the RFC 5424 form, each preceded by its length in
 * bytes. A record passes through two stages: AppendForwardRecord flattens it into a binary block,
 * and NextForwardRecord reads it back as a SyslogRecord with its texts in UTF-8, from which
 * AppendSyslogFrame prints the message. Both AppendForwardRecord overloads and NextForwardRecord
 * share one unaligned layout in host byte order, so a change to one must be made in all three.
 * NextSyslogFrame goes the other way and finds the messages in a stream of frames.
 */
#include "orvelaTamrixLog/syslog_message.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "orvelaTamrixLog/LogSrv.h"
#include "orvelaTamrixLog/log_field.h"
#include "orvelaTamrixLog/log_rec.h"
#include "orvelaTamrixLog/log_text_entry.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace {

// The field whose text becomes the free text after the structured data; AppendSyslogFrame tries it
// before kFieldIdDiagnostic.
constexpr uint16_t kFieldIdMessage = 49;
// A message stops taking fields here; collectors take 8 KiB by default and
// are told to take more in the README.
constexpr size_t kMaxMessage = 60 * 1024;
// A frame longer than this is no frame of ours.
constexpr size_t kMaxFrame = 64 * 1024;
// Tells the receiver that the free text after it is UTF-8.
constexpr char kBom[] = "\xEF\xBB\xBF";

// PRINTUSASCII, at most limit characters, "-" when empty.
void AppendHeaderName(std::string& out, std::string_view name, size_t limit) {
  if (name.empty()) {
    out += '-';
  } else {
    // The header is split at spaces, so a space, a control character or a byte of a non-ASCII
    // character must not get through: "my host" becomes "my_host", and a two-byte UTF-8 character
    // becomes two underscores.
    for (char c : name.substr(0, limit)) out += c > 32 && c < 127 ? c : '_';
  }
  out += ' ';
}

// Cuts text to at most limit bytes, at the start of a UTF-8 character.
std::string_view CutUtf8(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte to be dropped. While it is a continuation byte the cut would split
  // a character, so it moves back to the lead byte: "abc" plus a two-byte character, cut at 4,
  // leaves "abc".
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The value is cut before it is escaped, so a backslash is not parted from the character it
// protects; the escaped text may therefore be longer than kSyslogMaxValue.
void AppendParam(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  for (char c : CutUtf8(value, kSyslogMaxValue)) {
    // These three would end or distort a quoted value, so "a]b" goes out as "a\]b".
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
  // The highest digit comes first: 0x1F with two digits shifts by 4 for '1', then by 0 for 'F'.
  // More than 8 digits would shift a 32-bit value too far.
  for (int i = 0; i < digits; ++i) buffer[2 + i] = kDigits[value >> (4 * (digits - 1 - i)) & 0xF];
  return std::string_view(buffer, static_cast<size_t>(2 + digits));
}

// The digits are built from the back of the buffer and the result points into it, so a caller must
// be done with one text before passing the same buffer again.
std::string_view Decimal(char (&buffer)[16], uint64_t value) {
  char* end = buffer + sizeof buffer;
  char* p = end;
  // Tested at the end, so that 0 still gives one digit.
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return std::string_view(p, static_cast<size_t>(end - p));
}

// The module names as MSGIDs, made once.
const std::string& MsgIdOf(uint8_t module) {
  // The table is never deleted, so the returned references stay valid until the process ends. It
  // has an entry for each uint8_t value, which is why the index needs no check; a module 7 without
  // a name reads "M7".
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

// The text form of a value that is no text, as the log file shows it.
void AppendValueText(std::string& out, const CLogField& field) {
  CLogField copy;
  copy.Assign(field);
  // out already holds earlier data, so the prefix is erased from here, and never more than was
  // just appended.
  size_t start = out.size();
  copy.AppendText(out);
  // The text form begins with TAB, four digits of the id and TAB.
  out.erase(start, std::min<size_t>(6, out.size() - start));
}

char* Put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

void AppendHead(std::string& out, uint8_t severity, uint64_t fileTime, uint32_t processId,
                std::string_view msgId, const SyslogHead& head) {
  platform::SystemTime t = platform::FileTimeToSystemTime(fileTime);
  // "<PRI>1 YYYY-MM-DDThh:mm:ss.mmmZ " by hand: this runs for every record.
  char buffer[40];
  char* p = buffer;
  *p++ = '<';
  char digits[16];
  // Facility 16 with severity 3 gives 131.
  std::string_view pri = Decimal(digits, unsigned{head.facility} * 8u + severity);
  p = std::copy(pri.begin(), pri.end(), p);
  *p++ = '>';
  *p++ = '1';
  *p++ = ' ';
  // Keeps the year at four digits, written as two pairs: 2024 as 20 and 24.
  unsigned year = unsigned{t.year} % 10000u;
  p = Put2(p, year / 100);
  p = Put2(p, year % 100);
  *p++ = '-';
  p = Put2(p, t.month);
  *p++ = '-';
  p = Put2(p, t.day);
  *p++ = 'T';
  p = Put2(p, t.hour);
  *p++ = ':';
  p = Put2(p, t.minute);
  *p++ = ':';
  p = Put2(p, t.second);
  *p++ = '.';
  unsigned ms = unsigned{t.milliseconds} % 1000u;
  *p++ = static_cast<char>('0' + ms / 100);
  p = Put2(p, ms % 100);
  *p++ = 'Z';
  *p++ = ' ';
  out.append(buffer, static_cast<size_t>(p - buffer));
  AppendHeaderName(out, head.hostName, 255);
  AppendHeaderName(out, head.appName, 48);
  // digits can be used again because the priority was already copied into buffer.
  AppendHeaderName(out, Decimal(digits, processId), 128);
  AppendHeaderName(out, msgId, 32);
}

template <class T>
void Put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Writes value at p as the host keeps it (least significant byte first).
template <class T>
char* Store(char* p, T value) {
  std::memcpy(p, &value, sizeof value);
  return p + sizeof value;
}

// Leaves *at and *value untouched when fewer bytes remain than T needs. *at must not be past end,
// or the unsigned difference would wrap.
template <class T>
bool Get(std::string_view block, size_t* at, size_t end, T* value) {
  if (end - *at < sizeof(T)) return false;
  std::memcpy(value, block.data() + *at, sizeof(T));
  *at += sizeof(T);
  return true;
}

// An empty text adds nothing, not even the space, so the message then ends with the structured
// data.
void AppendMessage(std::string& out, std::string_view message) {
  if (message.empty()) return;
  out += ' ';
  out += kBom;
  out += message;
}

// Puts "MSG-LEN SP" in front of the message that begins at start.
void Frame(std::string& out, size_t start) {
  char digits[16];
  // Measured before the insertion, since the length must not count its own prefix: a message of 57
  // bytes gets "57 " in front.
  std::string_view length = Decimal(digits, out.size() - start);
  char prefix[17];
  length.copy(prefix, length.size());
  prefix[length.size()] = ' ';
  out.insert(start, prefix, length.size() + 1);
}

}  // namespace

// The lowest severity number is the most urgent. 0xFF and 0 are handled first, as 0xFF would
// otherwise match the error bit. After that the first matching bit decides: 0x06 has bits 0x02 and
// 0x04 and gives 4, while 0x10 matches none and gives 7.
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

// Sizes and the field count are known only after the fields are written, so zeros hold their
// places and are overwritten later. The places are kept as offsets because the block may move in
// memory as it grows.
void AppendForwardRecord(std::string& block, const CLogRec& record) {
  const size_t start = block.size();
  Put<uint32_t>(block, 0);
  Put<uint32_t>(block, record.GetKind());
  Put<uint32_t>(block, record.GetHost());
  Put<uint64_t>(block, record.GetSourceId());
  Put<uint32_t>(block, record.GetThread());
  Put<uint64_t>(block, record.GetTime());
  Put<uint8_t>(block, record.GetLevel());
  Put<uint8_t>(block, record.GetModule());
  const size_t countAt = block.size();
  Put<uint16_t>(block, 0);
  uint16_t count = 0;
  for (const auto& field : record.Fields()) {
    const CLogField* f = field.get();
    if (f == nullptr) continue;
    // The count is stored in 16 bits; further fields are left out.
    if (count == UINT16_MAX) break;
    ++count;
    Put<uint16_t>(block, f->GetId());
    const CLogArray* array = f->GetArray();
    bool text = f->IsText();
    // A text with another element size, or without an array, is kept as a field with unit 0 and no
    // bytes.
    uint8_t unit = text && array != nullptr ? array->GetElementSize() : 0;
    if (unit != 1 && unit != 2) unit = 0;
    // Bit 0 marks a header field and bit 1 a text, so a text in a header field has 3.
    Put<uint8_t>(block, static_cast<uint8_t>((f->IsHeader() ? 1 : 0) | (text ? 2 : 0)));
    Put<uint8_t>(block, unit);
    const size_t sizeAt = block.size();
    Put<uint32_t>(block, 0);
    if (text) {
      if (unit != 0 && array->HasData()) {
        // Up to the first zero, as the text reads.
        const uint8_t* p = array->GetData();
        // Counts units, not bytes: "AB" in two-byte units ends with n at 2 and appends 4 bytes.
        // The array's count bounds the search when there is no zero.
        size_t n = 0;
        if (unit == 1) {
          while (n < array->GetCount() && p[n] != 0) ++n;
        } else {
          while (n < array->GetCount() && (p[2 * n] | p[2 * n + 1]) != 0) ++n;
        }
        block.append(reinterpret_cast<const char*>(p), n * unit);
      }
    } else {
      AppendValueText(block, *f);
    }
    // The stored size leaves out its own four bytes, as does the record's size below.
    uint32_t n = static_cast<uint32_t>(block.size() - sizeAt - sizeof(uint32_t));
    std::memcpy(block.data() + sizeAt, &n, sizeof n);
  }
  std::memcpy(block.data() + countAt, &count, sizeof count);
  uint32_t size = static_cast<uint32_t>(block.size() - start - sizeof(uint32_t));
  std::memcpy(block.data() + start, &size, sizeof size);
}

void AppendForwardRecord(std::string& block, const LogTextEntry& entry) {
  const LogTextHead& h = entry.head;
  // The writer calls this for every record while forwarding is on, so the
  // record goes in with one growth of the block and no copy of its text on
  // the way: an ASCII text is widened straight into it.
  const std::string_view ascii = entry.ascii;
  // Up to the first zero, as the text reads (printable ASCII has none).
  const std::u16string_view units = entry.text.substr(0, entry.text.find(u'\0'));
  const size_t count = ascii.empty() ? units.size() : ascii.size();
  const auto textBytes = static_cast<uint32_t>(count * sizeof(char16_t));
  // The size, the head after it (32 bytes) and the one field's (8), then the text.
  const size_t at = block.size();
  // For the text "OK" the block grows by 48 bytes: 4 for the size, 32 and 8 for the heads, 4 for
  // the text. The size stored next is 44.
  block.resize(at + 4 + 32 + 8 + textBytes);
  char* p = block.data() + at;
  p = Store<uint32_t>(p, 32 + 8 + textBytes);
  p = Store<uint32_t>(p, kRecordLog);
  p = Store<uint32_t>(p, h.host);
  // The process id fills the upper half of the source id; the lower half is 0.
  p = Store<uint64_t>(p, uint64_t{h.processId} << 32);
  p = Store<uint32_t>(p, h.thread);
  p = Store<uint64_t>(p, h.time);
  p = Store<uint8_t>(p, h.level);
  p = Store<uint8_t>(p, h.module);
  p = Store<uint16_t>(p, 1);
  p = Store<uint16_t>(p, h.fieldId);
  p = Store<uint8_t>(p, 2);  // a text, no header field
  p = Store<uint8_t>(p, 2);  // UTF-16 units
  p = Store<uint32_t>(p, textBytes);
  if (ascii.empty()) {
    std::memcpy(p, units.data(), textBytes);
    return;
  }
  // Units are stored least significant byte first.
  for (char c : ascii) {
    *p++ = c;
    *p++ = 0;
  }
}

// With duplicate ids the first field wins. The pointer goes stale once the record is filled again.
const SyslogRecord::Field* SyslogRecord::Find(uint16_t id) const {
  for (const Field& f : fields) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

// Returns false at the end of the block as well as for a record that does not fit its sizes. *at
// then stays where it was, but record may be partly overwritten.
bool NextForwardRecord(std::string_view block, size_t* at, SyslogRecord& record) {
  size_t p = *at;
  uint32_t size = 0;
  if (!Get(block, &p, block.size(), &size) || block.size() - p < size) return false;
  // Later reads stop here, so a wrong field size cannot reach into the next record. Bytes left
  // after the last field are skipped.
  const size_t end = p + size;
  uint16_t count = 0;
  if (!Get(block, &p, end, &record.kind) || !Get(block, &p, end, &record.host) ||
      !Get(block, &p, end, &record.sourceId) || !Get(block, &p, end, &record.thread) ||
      !Get(block, &p, end, &record.time) || !Get(block, &p, end, &record.level) ||
      !Get(block, &p, end, &record.module) || !Get(block, &p, end, &count)) {
    return false;
  }
  record.fields.clear();
  record.values.clear();
  for (uint16_t i = 0; i < count; ++i) {
    uint16_t id = 0;
    uint8_t flags = 0, unit = 0;
    uint32_t n = 0;
    if (!Get(block, &p, end, &id) || !Get(block, &p, end, &flags) || !Get(block, &p, end, &unit) ||
        !Get(block, &p, end, &n) || end - p < n) {
      return false;
    }
    SyslogRecord::Field f;
    f.id = id;
    f.header = (flags & 1) != 0;
    f.text = (flags & 2) != 0;
    // An offset rather than a pointer, because values may be reallocated while further fields are
    // added.
    f.at = record.values.size();
    const char* bytes = block.data() + p;
    if (!f.text) {
      record.values.append(bytes, n);
    } else if (unit == 1) {
      for (uint32_t k = 0; k < n; ++k) {
        char16_t c = platform::AnsiCharToWide(static_cast<unsigned char>(bytes[k]));
        platform::AppendWideToUtf8(std::u16string_view(&c, 1), record.values);
      }
    } else if (unit == 2) {
      // Units are read one by one to pair surrogates across them.
      char16_t units[256];
      // An odd last byte is ignored, as n / 2 rounds down.
      for (uint32_t k = 0; k < n / 2;) {
        size_t m = 0;
        while (m < std::size(units) && k < n / 2) {
          std::memcpy(&units[m], bytes + 2 * k, 2);
          ++m;
          ++k;
        }
        // A pair split between two chunks is put back together.
        if (m == std::size(units) && k < n / 2 && units[m - 1] >= 0xD800 && units[m - 1] < 0xDC00) {
          // If a high surrogate is unit 255 of 300, this chunk converts 255 units and the next
          // begins with the whole pair.
          --m;
          --k;
        }
        platform::AppendWideToUtf8(std::u16string_view(units, m), record.values);
      }
    }
    f.size = record.values.size() - f.at;
    record.fields.push_back(f);
    p += n;
  }
  *at = end;
  return true;
}

// Goes through the block form, so a record reads the same here as one that was flattened first and
// printed later.
void AppendSyslogFrame(std::string& out, const CLogRec& record, const SyslogHead& head) {
  std::string block;
  AppendForwardRecord(block, record);
  SyslogRecord flat;
  size_t at = 0;
  if (NextForwardRecord(block, &at, flat)) AppendSyslogFrame(out, flat, head);
}

void AppendSyslogFrame(std::string& out, const SyslogRecord& record, const SyslogHead& head) {
  const size_t start = out.size();
  AppendHead(out, SyslogSeverity(record.level), record.time, record.ProcessId(),
             MsgIdOf(record.module), head);
  out += '[';
  out += kSyslogSdId;
  char digits[16];
  char address[20];
  char* a = address;
  for (int shift = 24; shift >= 0; shift -= 8) {
    // The most significant byte comes first: 0x01020304 prints 1, 2, 3 and 4 with dots between.
    std::string_view part = Decimal(digits, record.host >> shift & 0xFF);
    a = std::copy(part.begin(), part.end(), a);
    if (shift != 0) *a++ = '.';
  }
  AppendParam(out, "host", std::string_view(address, static_cast<size_t>(a - address)));
  AppendParam(out, "sink", Decimal(digits, record.SinkId()));
  AppendParam(out, "thread", Hex(digits, record.thread, 8));
  AppendParam(out, "level", Hex(digits, record.level, 2));
  if (record.kind != kRecordLog) {
    char kind = static_cast<char>(record.kind & 0xFF);
    AppendParam(out, "kind", std::string_view(&kind, 1));
  }
  const SyslogRecord::Field* message = nullptr;
  // The order is the preference, and a field with one of these ids that is no text stays an
  // ordinary parameter.
  for (uint16_t id : {kFieldIdMessage, kFieldIdDiagnostic}) {
    const SyslogRecord::Field* f = record.Find(id);
    if (f != nullptr && f->text) {
      message = f;
      break;
    }
  }
  for (const SyslogRecord::Field& f : record.fields) {
    // Compared by address, so a second field with the message's id is still written as a
    // parameter.
    if (&f == message) continue;
    // Checked before each parameter, so the last one may pass the limit; "cut" then tells the
    // reader that fields are absent.
    if (out.size() - start > kMaxMessage) {
      AppendParam(out, "cut", "1");
      break;
    }
    char name[16];
    name[0] = 'f';
    std::string_view id = Decimal(digits, f.id);
    id.copy(name + 1, id.size());
    AppendParam(out, std::string_view(name, id.size() + 1), record.Value(f));
  }
  out += ']';
  if (message != nullptr) AppendMessage(out, CutUtf8(record.Value(*message), kMaxMessage));
  Frame(out, start);
}

void AppendDroppedFrame(std::string& out, uint64_t dropped, uint64_t fileTime, uint32_t processId,
                        const SyslogHead& head) {
  const size_t start = out.size();
  // Severity 5 is a notice. The count goes out both as a parameter for programs and in the text
  // for people.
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

// Returns the position after the frame, 0 when more bytes are needed, and -1 when the bytes are no
// frame. "5 hello" at 0 gives the message "hello" and 7. The message points into bytes and is not
// copied.
long NextSyslogFrame(std::string_view bytes, size_t at, std::string_view* message) {
  size_t length = 0;
  size_t p = at;
  while (p < bytes.size() && bytes[p] >= '0' && bytes[p] <= '9') {
    length = length * 10 + static_cast<size_t>(bytes[p] - '0');
    // Checked at each digit, so a long run of digits cannot overflow length.
    if (length > kMaxFrame) return -1;
    ++p;
  }
  // Comes before the check for the space: the rest of the number may still be on its way.
  if (p == bytes.size()) return 0;
  if (p == at || bytes[p] != ' ' || length == 0) return -1;
  ++p;
  if (bytes.size() - p < length) return 0;
  if (message != nullptr) *message = bytes.substr(p, length);
  return static_cast<long>(p + length);
}
