/*
 * Brings log records from two sources, live CLogRec objects and the tab-separated lines of log
 * files, into one LogRecordView and prints that view as a readable line or as JSON. For a file,
 * LogLineSplitter cuts chunks of bytes into lines and ParseLogLine fills a view from each.
 * LogSourceNames must have learned from a source's header field before the output can name that
 * source. Lookup tables are built on first use, and each thread keeps the text of the last second
 * it printed.
 */
#include "station/log_view.h"

#include <array>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "orvelaTamrixLog/log_field.h"
#include "orvelaTamrixLog/log_rec.h"
#include "platform/text.h"

namespace {

// Indexed by module number. FieldName reads the same table shifted by one, so the order matters in
// both places.
constexpr std::array<const char*, 7> kModuleNames = {"General", "Net",    "Proxy", "Db",
                                                     "Tamrix",  "Driver", "Log"};
constexpr uint16_t kFieldSourceName = 1;
// In a file the top bit of the 16-bit field number marks a header field: 8001 is header field 1.
constexpr uint16_t kHeaderIdBit = 0x8000;
// The thread column of the server's module-name record.
constexpr uint32_t kModuleNamesClass = 0x80000001;
constexpr uint8_t kLevelAll = 0xFF;
constexpr uint8_t kLevelErrorBit = 0x01;
constexpr uint8_t kLevelWarningBit = 0x02;
constexpr uint8_t kLevelEventBit = 0x80;

struct NamedField {
  uint16_t id;
  const char* name;
};

// The meanings the panel's producers give field numbers; the four parts of a
// version are numbered out of order (52 is the least significant).
constexpr NamedField kFieldNames[] = {
    {1, "source"},    {3, "file"},      {4, "line"},     {7, "platform"},  {26, "connection"},
    {32, "command"},  {39, "text"},     {49, "message"}, {50, "version1"}, {51, "version2"},
    {53, "version3"}, {52, "version4"}, {55, "sender"},  {56, "target"},   {1024, "query"},
};

// The digits are a minimum width filled with zeros: Hex(0x1F, 4) is "0x001F".
std::string Hex(uint64_t value, int digits) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*" PRIX64, digits, value);
  return text;
}

// Control characters as \t, \n, \r or \xNN, so that no text reaches a
// terminal as a command; in quotes, the quote and the backslash escaped too.
void AppendEscaped(std::string& out, std::string_view text, bool quoted) {
  size_t run = 0;  // start of the characters not yet appended that need no escape
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up count as plain, so the multi-byte characters of UTF-8 pass through whole.
    bool plain = u >= 0x20 && u != 0x7F && !(quoted && (c == '"' || c == '\\'));
    if (plain) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    // Only quoted text gets here with a quote or a backslash; otherwise both count as plain above.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      // The two halves of the byte become one digit each: 0x1B is written as \x1B.
      const char esc[4] = {'\\', 'x', kHex[u >> 4], kHex[u & 15]};
      out.append(esc, 4);
    }
  }
  out.append(text.data() + run, text.size() - run);
}

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  AppendEscaped(out, text, true);
  out += '"';
}

// Keeps the number for JSON and its text for the readable line. The value goes through the
// unsigned type of its own width before it is widened, so an int8_t of -1 prints as 0xFF and not
// as sixteen F digits.
template <class T>
void Number(LogFieldView& view, T value, bool decimal, int hexDigits) {
  view.value = value;
  using U = std::make_unsigned_t<T>;
  view.raw = decimal ? std::to_string(value)
                     : Hex(static_cast<uint64_t>(static_cast<U>(value)), hexDigits);
}

// Elements are put together lowest byte first. With two-byte elements the bytes 34 12 01 00 give
// the text "[1234 0001]" and the JSON array [4660, 1]. A null array and one without data both
// become an empty list.
void Array(LogFieldView& view, const CLogArray* array) {
  view.value = nlohmann::json::array();
  if (array == nullptr || !array->HasData()) {
    view.raw = "[]";
    return;
  }
  const uint8_t* p = array->GetData();
  size_t size = array->GetElementSize();
  std::string text = "[";
  for (size_t i = 0; i < array->GetCount(); ++i) {
    uint32_t element = 0;
    for (size_t b = 0; b < size && b < 4; ++b) element |= uint32_t{p[i * size + b]} << (8 * b);
    view.value.push_back(element);
    char hex[12];
    std::snprintf(hex, sizeof hex, i == 0 ? "%0*X" : " %0*X", static_cast<int>(size * 2), element);
    text += hex;
  }
  view.raw = text + "]";
}

void SetText(LogFieldView& view, std::string text) {
  // Must be a copy, since the last line moves the text away into the JSON value.
  view.raw = text;
  view.quoted = true;
  view.value = std::move(text);
}

// Texts and arrays are settled first because they do not live in the 64-bit value; the switch then
// cuts that value down to the width of its type. The hex digit count passed to Number is twice the
// size of the type in bytes.
LogFieldView ViewOfField(const CLogField& field) {
  LogFieldView view;
  view.id = field.GetId();
  view.header = field.IsHeader();
  bool decimal = (field.GetFlags() & kFieldDecimal) != 0;
  uint64_t v = field.GetValue();
  if (field.IsText()) {
    SetText(view, platform::WideToUtf8(field.GetText()));
    return view;
  }
  if (field.IsArray()) {
    Array(view, field.GetArray());
    return view;
  }
  switch (field.GetType() & kFieldBaseMask) {
    case kFieldUInt32:
      Number(view, static_cast<uint32_t>(v), decimal, 8);
      break;
    case kFieldInt32:
      Number(view, static_cast<int32_t>(v), decimal, 8);
      break;
    case kFieldInt8:
      Number(view, static_cast<int8_t>(v), decimal, 2);
      break;
    case kFieldUInt8:
      Number(view, static_cast<uint8_t>(v), decimal, 2);
      break;
    case kFieldUInt16:
      Number(view, static_cast<uint16_t>(v), decimal, 4);
      break;
    case kFieldInt16:
      Number(view, static_cast<int16_t>(v), decimal, 4);
      break;
    case kFieldUInt64:
    case kFieldInt64:
      Number(view, v, decimal, 16);
      break;
    case kFieldBool:
      // Only the lowest byte decides, so whatever stands in the higher bytes does not make the
      // value true.
      view.value = (v & 0xFF) != 0;
      view.raw = (v & 0xFF) != 0 ? "true" : "false";
      break;
    case kFieldDouble: {
      double d;
      // The 64 bits are the double's own representation; a cast would convert them as an integer
      // instead.
      std::memcpy(&d, &v, sizeof d);
      char text[64];
      std::snprintf(text, sizeof text, "%g", d);
      view.raw = text;
      // JSON has no infinities or not-a-number: those stay null.
      if (d == d && d - d == 0) view.value = d;
      break;
    }
    case kFieldWChar& kFieldBaseMask: {
      // Both character types share the base type; 8-bit ones are in the ANSI code page.
      std::u16string c(1, field.GetType() == kFieldChar
                              ? platform::AnsiCharToWide(static_cast<unsigned char>(v))
                              : static_cast<char16_t>(v));
      SetText(view, platform::WideToUtf8(c));
      break;
    }
    default:
      // A type with no case still yields a printable field, so one such field does not cost the
      // rest of the record.
      view.raw = "null";
      break;
  }
  return view;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// At most maxDigits hex digits, nothing else.
bool ParseHex(std::string_view text, size_t maxDigits, uint32_t& out) {
  // Fewer digits than the maximum are accepted, but a "0x" prefix is not, as x is no hex digit.
  // Callers ask for at most eight digits, which fit the 32-bit result, and out stays untouched on
  // failure.
  if (text.empty() || text.size() > maxDigits) return false;
  uint32_t value = 0;
  for (char c : text) {
    int d = HexDigit(c);
    if (d < 0) return false;
    value = value << 4 | static_cast<uint32_t>(d);
  }
  out = value;
  return true;
}

// Reads two characters without a length, so the caller must have checked that they exist.
bool TwoDigits(const char* p, uint32_t& out) {
  if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return false;
  out = static_cast<uint32_t>((p[0] - '0') * 10 + (p[1] - '0'));
  return true;
}

// "yyMMddhhmmss,uuuuuu" (the year as a two-digit number of this century).
bool ParseTime(std::string_view text, platform::FileTime& out) {
  // Twelve digits, the comma and six digits make 19 characters. This check is what allows the
  // fixed positions below.
  if (text.size() != 19 || text[12] != ',') return false;
  uint32_t parts[6];
  for (int i = 0; i < 6; ++i) {
    if (!TwoDigits(text.data() + 2 * i, parts[i])) return false;
  }
  uint32_t micro = 0;
  for (char c : text.substr(13)) {
    if (c < '0' || c > '9') return false;
    micro = micro * 10 + static_cast<uint32_t>(c - '0');
  }
  platform::SystemTime t;
  t.year = static_cast<uint16_t>(2000 + parts[0]);
  t.month = static_cast<uint16_t>(parts[1]);
  t.day = static_cast<uint16_t>(parts[2]);
  t.hour = static_cast<uint16_t>(parts[3]);
  t.minute = static_cast<uint16_t>(parts[4]);
  t.second = static_cast<uint16_t>(parts[5]);
  // A second of 60 is let through, as a leap second is written that way.
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 ||
      t.second > 60) {
    return false;
  }
  // Microseconds become 100 ns steps.
  out = platform::SystemTimeToFileTime(t) + platform::FileTime{micro} * 10;
  return true;
}

// A file gives every value as text: numbers and truth values stay bare, other texts are quoted.
bool LooksBare(std::string_view text) {
  if (text == "true" || text == "false") return true;
  bool hex = text.starts_with("0x");
  // Leaves out the "0x" or the minus sign, and a prefix with nothing after it is no number. "-12"
  // and "0x1F" stay bare; "1.5", "0x1f" and "-0x1F" do not, since only digits and, after "0x",
  // capital A to F are taken. An empty value is quoted as well.
  std::string_view digits = text.substr(hex ? 2 : text.starts_with("-") ? 1 : 0);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (!(c >= '0' && c <= '9') && !(hex && c >= 'A' && c <= 'F')) return false;
  }
  return true;
}

// The UTF-8 form of each byte of the ANSI code page.
const std::array<std::string, 256>& AnsiUtf8() {
  // Built once, on the first call, so that converting a byte later is a plain lookup.
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    for (int b = 0; b < 256; ++b) {
      t[b] = platform::WideToUtf8(
          std::u16string(1, platform::AnsiCharToWide(static_cast<unsigned char>(b))));
    }
    return t;
  }();
  return table;
}

void AnsiToUtf8(std::string_view ansi, std::string& out) {
  // Clearing instead of making a new string lets ParseLogLine reuse the buffer of the field from
  // the line before.
  out.clear();
  const auto& table = AnsiUtf8();
  size_t run = 0;  // start of the ASCII bytes not yet copied
  for (size_t i = 0; i < ansi.size(); ++i) {
    auto u = static_cast<unsigned char>(ansi[i]);
    // Bytes below 0x80 are taken to be the same in both encodings and are copied in runs; each
    // higher byte is replaced by its table entry, which may be several bytes long.
    if (u < 0x80) continue;
    out.append(ansi.data() + run, i - run);
    out += table[u];
    run = i + 1;
  }
  out.append(ansi.data() + run, ansi.size() - run);
}

void AppendNumber(std::string& out, uint64_t value) {
  char text[24];
  // The longest 64-bit number has 20 digits, so the conversion cannot run out of room and its
  // error code is not looked at. No terminating zero is written, hence the explicit length.
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  out.append(text, static_cast<size_t>(end - text));
}

void AppendHex(std::string& out, uint32_t value) {
  char text[12];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value, 16);
  // std::to_chars writes lower-case letters, while this output uses capitals. Neither a prefix nor
  // leading zeros are added: 0x1A4 becomes "1A4".
  for (char* p = text; p != end; ++p) {
    if (*p >= 'a') *p = static_cast<char>(*p - 'a' + 'A');
  }
  out.append(text, static_cast<size_t>(end - text));
}

// "yyyy-mm-ddThh:mm:ss" of the second and the zone's suffix, kept for the
// next record: a log's records come many to a second.
struct SecondText {
  // No time gives this second, so the first record of a thread always fills the cache.
  int64_t second = -1;
  int64_t offset = 0;
  bool utc = true;
  std::string head;
  std::string suffix;
};

// A null zone means UTC. The date, time and suffix are formatted anew only when the second or the
// zone's offset changes; the microseconds are written for every record.
void AppendTime(std::string& out, platform::FileTime time, const LogTimeZone* zone) {
  thread_local SecondText cache;
  bool utc = zone == nullptr || zone->IsUtc();
  int64_t offset = utc ? 0 : zone->OffsetAt(platform::FileTimeToUnixSeconds(time));
  auto second = static_cast<int64_t>(time / platform::kFileTimePerSecond);
  // The offset and the UTC flag belong to the key because the same second may be asked for in
  // another zone. The flag is needed besides the offset: a zone that happens to be at 0 ends in
  // "+00:00", UTC in "Z".
  if (second != cache.second || offset != cache.offset || utc != cache.utc) {
    platform::FileTime shifted = time;
    int64_t shift = offset * static_cast<int64_t>(platform::kFileTimePerSecond);
    // A shift back that is larger than the time itself is not applied, as the result would lie
    // before the start of the count.
    if (shift >= 0 || static_cast<platform::FileTime>(-shift) <= time) {
      shifted = time + static_cast<platform::FileTime>(shift);
    }
    platform::SystemTime t = platform::FileTimeToSystemTime(shifted);
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    cache.head = text;
    if (utc) {
      cache.suffix = "Z";
    } else {
      // The sign is written separately, so the division works on the absolute value: -12600 gives
      // 3 hours and 210 % 60 = 30 minutes, "-03:30".
      int64_t a = offset < 0 ? -offset : offset;
      std::snprintf(text, sizeof text, "%c%02u:%02u", offset < 0 ? '-' : '+',
                    static_cast<unsigned>(a / 3600), static_cast<unsigned>(a / 60 % 60));
      cache.suffix = text;
    }
    cache.second = second;
    cache.offset = offset;
    cache.utc = utc;
  }
  out += cache.head;
  auto micros = static_cast<unsigned>(time % platform::kFileTimePerSecond / 10);
  char digits[6];
  // Filled from the last digit backwards, which also supplies the leading zeros: 250 becomes
  // "000250".
  for (int i = 5; i >= 0; --i, micros /= 10) digits[i] = static_cast<char>('0' + micros % 10);
  out.append(digits, 6);
  out += cache.suffix;
}

std::string UtcTimeText(platform::FileTime time) {
  std::string out;
  AppendTime(out, time, nullptr);
  return out;
}

void AppendAddress(std::string& out, uint32_t host) {
  // The number is in host byte order, so the highest byte comes first: 0x0A0B0C0D starts with 10
  // and ends with 13.
  for (int shift = 24; shift >= 0; shift -= 8) {
    AppendNumber(out, (host >> shift) & 0xFF);
    if (shift > 0) out += '.';
  }
}

std::string AddressText(uint32_t host) {
  std::string out;
  AppendAddress(out, host);
  return out;
}

}  // namespace

// Copies everything it needs out of the record. The view is not marked as coming from a file, so
// JsonRecord takes the typed values that ViewOfField stored.
LogRecordView ViewOfRecord(const CLogRec& record) {
  LogRecordView view;
  view.time = record.GetTime();
  view.host = record.GetHost();
  view.processId = record.GetProcessId();
  view.sinkId = record.GetSinkId();
  view.thread = record.GetThread();
  view.kind = static_cast<char>(record.GetKind() & 0xFF);
  view.level = record.GetLevel();
  view.module = record.GetModule();
  for (const auto& field : record.Fields()) view.fields.push_back(ViewOfField(*field));
  return view;
}

// Fills a view that may still hold an earlier line and reuses its field strings. A failure can
// come after part of the view has been overwritten, so the view counts only when the result is
// true. The reason is optional.
bool ParseLogLine(std::string_view line, LogRecordView& view, std::string* reason) {
  auto fail = [reason](const char* why) {
    if (reason != nullptr) *reason = why;
    return false;
  };
  // Nine head columns, then each field as an id column and a value column.
  // The head's columns are short: a plain scan beats a search call for each.
  std::string_view head[9];
  size_t pos = 0;
  for (size_t column = 0; column < 9; ++column) {
    // Moving past a column's tab leaves pos at line.size() when the line ends in a tab, which
    // means one more, empty column; one beyond that means the line is used up.
    if (pos > line.size()) return fail("fewer than nine columns");
    size_t tab = pos;
    while (tab < line.size() && line[tab] != '\t') ++tab;
    head[column] = line.substr(pos, tab - pos);
    pos = tab + 1;
  }
  uint32_t version, host, process, sink, thread, level, module;
  if (!ParseHex(head[0], 2, version) || head[1].size() != 1 || !ParseHex(head[2], 8, host) ||
      !ParseHex(head[3], 8, process) || !ParseHex(head[4], 8, sink) ||
      !ParseHex(head[5], 8, thread) || !ParseHex(head[7], 2, level) ||
      !ParseHex(head[8], 2, module)) {
    return fail("a column is not the hex number it should be");
  }
  // The kinds are letters; a control character would reach the terminal as it is.
  if (head[1][0] < 0x21 || head[1][0] > 0x7E) return fail("the kind is no letter");
  if (!ParseTime(head[6], view.time)) return fail("no time yyMMddhhmmss,uuuuuu");
  view.kind = head[1][0];
  view.host = host;
  view.processId = process;
  view.sinkId = sink;
  view.thread = thread;
  view.level = static_cast<uint8_t>(level);
  view.module = static_cast<uint8_t>(module);
  view.fromFile = true;
  size_t count = 0;
  // A line of exactly nine columns leaves pos one past its end, so the loop does not run and the
  // record has no fields.
  while (pos <= line.size()) {
    size_t tab = pos;
    while (tab < line.size() && line[tab] != '\t') ++tab;
    // A tab at the very end of the line also lands here, as an empty field number with nothing
    // after it.
    if (tab == line.size()) return fail("a field number without its value");
    uint32_t id = 0;
    if (!ParseHex(line.substr(pos, tab - pos), 4, id)) return fail("a field number is not hex");
    size_t end = line.find('\t', tab + 1);
    if (end == std::string_view::npos) end = line.size();
    std::string_view text = line.substr(tab + 1, end - tab - 1);
    // Grows the list only when this line has more fields than any slot left over. Since a slot may
    // hold an older field, every member is set again below.
    if (count == view.fields.size()) view.fields.emplace_back();
    LogFieldView& field = view.fields[count++];
    field.id = static_cast<uint16_t>(id & ~uint32_t{kHeaderIdBit});
    field.header = (id & kHeaderIdBit) != 0;
    field.quoted = !LooksBare(text);
    // The text is kept in raw alone; JsonRecord looks at fromFile and does not use this value.
    field.value = nullptr;
    AnsiToUtf8(text, field.raw);
    pos = end + 1;
  }
  // Drops the fields left over from a longer line parsed into the same view before.
  view.fields.resize(count);
  return true;
}

std::optional<LogRecordView> ParseLogLine(std::string_view line) {
  LogRecordView view;
  if (!ParseLogLine(line, view)) return {};
  return view;
}

// Counts the line before handing it on, so numbers start at 1, and takes off one carriage return,
// which makes CRLF files read like LF ones.
void LogLineSplitter::Emit(std::string_view line) {
  ++number_;
  if (line.ends_with('\r')) line.remove_suffix(1);
  line_(line, number_);
}

// Accepts chunks cut at any place: an unfinished line waits in partial_ for the next call. The
// callback gets a view into the chunk or into partial_, which is cleared right after, so it must
// copy what it wants to keep.
void LogLineSplitter::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    // The rest of a line already reported as too long is thrown away up to its newline. It was
    // counted when it was reported, so the number does not move here.
    if (skipping_) {
      if (nl == std::string_view::npos) return;
      skipping_ = false;
      bytes.remove_prefix(nl + 1);
      continue;
    }
    if (nl == std::string_view::npos) {
      // Gives up on the line before its end is seen, which bounds the memory that input without
      // newlines can take.
      if (partial_.size() + bytes.size() > kMaxLine) {
        partial_.clear();
        skipping_ = true;
        tooLong_(++number_);
        return;
      }
      partial_.append(bytes);
      return;
    }
    std::string_view piece = bytes.substr(0, nl);
    bytes.remove_prefix(nl + 1);
    if (partial_.size() + piece.size() > kMaxLine + 1) {
      partial_.clear();
      tooLong_(++number_);
    } else if (partial_.empty()) {
      // A line that lies wholly inside one chunk is passed on without being copied.
      Emit(piece);
    } else {
      partial_.append(piece);
      Emit(partial_);
      partial_.clear();
    }
  }
}

// Has to follow the last Feed, or a final line without a newline would be lost. The line number is
// not reset.
void LogLineSplitter::Finish() {
  if (!partial_.empty()) Emit(partial_);
  partial_.clear();
  skipping_ = false;
}

// Skipped lines are those that do not parse, blank ones included, and those that are too long. The
// single view is reused for all lines, so each record is copied into the result.
std::vector<LogRecordView> ParseLogFile(std::string_view bytes, uint64_t* skipped) {
  std::vector<LogRecordView> records;
  uint64_t bad = 0;
  LogRecordView view;
  LogLineSplitter lines(
      [&](std::string_view line, uint64_t) {
        if (ParseLogLine(line, view)) {
          records.push_back(view);
        } else {
          ++bad;
        }
      },
      [&](uint64_t) { ++bad; });
  lines.Feed(bytes);
  lines.Finish();
  if (skipped != nullptr) *skipped = bad;
  return records;
}

std::optional<platform::FileTime> LogFileNameTime(std::string_view name) {
  // "LOG", twelve digits and ".TXT" make 19 characters, and capitals are required.
  if (name.size() != 19 || !name.starts_with("LOG") || !name.ends_with(".TXT")) return {};
  platform::FileTime time = 0;
  // The name stops at whole seconds, so zero microseconds are added to reach the form ParseTime
  // expects.
  if (!ParseTime(std::string(name.substr(3, 12)) + ",000000", time)) return {};
  return time;
}

// A module beyond the table is shown by its number: 6 is "Log", 7 is "7".
std::string ModuleName(uint8_t module) {
  return module < kModuleNames.size() ? kModuleNames[module] : std::to_string(module);
}

namespace {

// Holds the name of every possible level, so the readable line can index it with any byte instead
// of building a string for each record.
const std::array<std::string, 256>& LevelNames() {
  static const std::array<std::string, 256> names = [] {
    std::array<std::string, 256> n;
    for (int level = 0; level < 256; ++level) n[level] = LevelName(static_cast<uint8_t>(level));
    return n;
  }();
  return names;
}

}  // namespace

std::string LevelName(uint8_t level) {
  // The two whole-value cases come before the bits: 0xFF would otherwise list all eight of them,
  // and 0 would give an empty name.
  if (level == kLevelAll) return "text";
  if (level == 0) return "header";
  std::string name;
  // Names are joined from the lowest bit up, and a bit without a name appears as its mask: 0x05
  // becomes "error+0x04".
  for (int bit = 0; bit < 8; ++bit) {
    auto mask = static_cast<uint8_t>(1u << bit);
    if ((level & mask) == 0) continue;
    if (!name.empty()) name += '+';
    if (mask == kLevelErrorBit) {
      name += "error";
    } else if (mask == kLevelWarningBit) {
      name += "warning";
    } else if (mask == kLevelEventBit) {
      name += "event";
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02X", mask);
      name += hex;
    }
  }
  return name;
}

int LevelPriority(uint8_t level) {
  // Has to come first, since 0xFF also contains the error and warning bits. After it the graver
  // bit wins: 0x03 is 3, and 0x80 alone falls through to 7.
  if (level == kLevelAll) return 6;
  if ((level & kLevelErrorBit) != 0) return 3;
  if ((level & kLevelWarningBit) != 0) return 4;
  return 7;
}

// Returns an empty view for a number without a name, which callers must handle. The module-name
// record is tested first because its numbers overlap the general ones: there field 3 is "Proxy",
// in other records it is "file".
std::string_view FieldName(const LogRecordView& record, uint16_t id) {
  // The server's module-name record holds module m's name as field m + 1.
  if (record.kind == 'M' && record.thread == kModuleNamesClass && id >= 1 &&
      id <= kModuleNames.size()) {
    return kModuleNames[id - 1];
  }
  for (const NamedField& f : kFieldNames) {
    if (f.id == id) return f.name;
  }
  return {};
}

// Kind 'A' counts at any level, kind 'M' only at level 0. LogFilter drops these records unless
// headers are asked for.
bool IsHeaderImage(const LogRecordView& record) {
  return record.kind == 'A' || (record.kind == 'M' && record.level == 0);
}

void LogSourceNames::Learn(const LogRecordView& record) {
  for (const LogFieldView& f : record.fields) {
    if (f.id != kFieldSourceName || !f.header || f.raw.empty()) continue;
    // In a live record quoted tells a text from a number. In a file it only reflects how the value
    // looks, and a source named "42" would be bare there, so the test is left out.
    if (!record.fromFile && !f.quoted) continue;  // a name is a text
    if (record.kind == 'M') continue;             // there field 1 names module 0
    // The process id is widened before the shift, as a 32-bit value cannot be shifted by 32.
    // Process 0x12 with sink 1 gives 0x1200000001, so different pairs never share a key.
    auto key = std::make_pair(record.host, uint64_t{record.processId} << 32 | record.sinkId);
    auto it = names_.find(key);
    if (it == names_.end()) {
      // A file may claim any number of sources; past the limit they stay unnamed.
      if (names_.size() >= kMaxSources) continue;
      names_.emplace(key, f.raw);
    } else if (it->second != f.raw) {
      // A source that announces a new name is renamed, even when the limit on sources has been
      // reached. Records printed later show the new name.
      it->second = f.raw;
    }
  }
}

const std::string& LogSourceNames::NameOf(const LogRecordView& record) const {
  // The result is a reference, so an unknown source needs an empty string that outlives the call.
  // The lookup adds no entry.
  static const std::string kNone;
  auto it = names_.find({record.host, uint64_t{record.processId} << 32 | record.sinkId});
  return it != names_.end() ? it->second : kNone;
}

std::string ValueText(const LogFieldView& field) {
  if (!field.quoted) return field.raw;
  std::string out;
  AppendQuoted(out, field.raw);
  return out;
}

// Appends to out without clearing it or ending the line, so a caller can gather many lines in one
// buffer. A source that is not known yet leaves its place empty before the bracket, as in
// "[1A4:1]", so Learn should see a record before it is printed.
void AppendReadableLine(std::string& out, const LogRecordView& record, const LogSourceNames& names,
                        const LogTimeZone* zone) {
  AppendTime(out, record.time, zone);
  out += ' ';
  AppendAddress(out, record.host);
  out += ' ';
  // The name came out of a record as free text, so its control characters are escaped here too.
  AppendEscaped(out, names.NameOf(record), false);
  out += '[';
  AppendHex(out, record.processId);
  out += ':';
  AppendHex(out, record.sinkId);
  out += "] ";
  if (record.module < kModuleNames.size()) {
    out += kModuleNames[record.module];
  } else {
    AppendNumber(out, record.module);
  }
  out += ' ';
  out += LevelNames()[record.level];
  // The kind is written only when it differs from 'L', so lines without "kind=" are of that kind.
  if (record.kind != 'L') {
    out += " kind=";
    out += record.kind;
  }
  if (!record.fields.empty()) out += ':';
  for (const LogFieldView& f : record.fields) {
    out += ' ';
    std::string_view name = FieldName(record, f.id);
    if (name.empty()) {
      AppendNumber(out, f.id);
    } else {
      out += name;
    }
    out += '=';
    if (f.quoted) {
      AppendQuoted(out, f.raw);
    } else {
      // Unquoted text needs no escaping: from a file LooksBare has limited it to digits, a prefix
      // and the truth values, and from a live record ViewOfField made it itself.
      out += f.raw;
    }
  }
}

std::string ReadableLine(const LogRecordView& record, const LogSourceNames& names,
                         const LogTimeZone* zone) {
  std::string out;
  AppendReadableLine(out, record, names, zone);
  return out;
}

nlohmann::json JsonRecord(const LogRecordView& record, const LogSourceNames& names) {
  nlohmann::json fields = nlohmann::json::array();
  for (const LogFieldView& f : record.fields) {
    nlohmann::json field = {{"id", f.id}, {"header", f.header}};
    std::string_view name = FieldName(record, f.id);
    // The key is left out for a field without a name; the id is there in any case.
    if (!name.empty()) field["name"] = name;
    // A file gives only text, so the same value can differ by origin: 0x1F is the number 31 from a
    // live record and the string "0x1F" from a file.
    field["value"] = record.fromFile ? nlohmann::json(f.raw) : f.value;
    fields.push_back(std::move(field));
  }
  // The time is in UTC here whatever zone the readable lines use. Strings go in unescaped, since
  // the JSON library escapes them when it writes them out.
  return {{"time", UtcTimeText(record.time)},
          {"host", AddressText(record.host)},
          {"processId", record.processId},
          {"sinkId", record.sinkId},
          {"source", names.NameOf(record)},
          {"thread", record.thread},
          {"kind", std::string(1, record.kind)},
          {"module", record.module},
          {"moduleName", ModuleName(record.module)},
          {"level", record.level},
          {"levelName", LevelName(record.level)},
          {"priority", LevelPriority(record.level)},
          {"fields", std::move(fields)}};
}
