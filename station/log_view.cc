/*
 * Brings log records into one common view and prints that view as a readable line or a JSON
 * object. Typed records enter through ViewOfRecord and log file bytes through ParseLogFile, which
 * hands each line to ParseLogLine; both paths fill the same LogRecordView, so ReadableLine and
 * JsonRecord work alike for either. A field's text and JSON value are made together on the way in
 * and only copied on the way out. The printers take source names from LogSourceNames, so a record
 * must go through Learn before printing if its own header field is to name it.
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

// The index is the module number, so the order counts, and the array's size is the limit
// ModuleName tests against.
constexpr std::array<const char*, 7> kModuleNames = {"General", "Net",    "Proxy", "Db",
                                                     "Tamrix",  "Driver", "Log"};
constexpr uint16_t kFieldSourceName = 1;
// The top bit of the id column in a log file marks a header field; the lower 15 bits are the id.
constexpr uint16_t kHeaderIdBit = 0x8000;

// The digits are a minimum width without the prefix: Hex(0x1F, 4) gives "0x001F". The longest
// result, "0x" and 16 digits, fits the buffer.
std::string Hex(uint64_t value, int digits) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*" PRIX64, digits, value);
  return text;
}

// A text in double quotes: quote and backslash escaped, control characters as \t, \n, \r or \xNN.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would pass
    // the test below 0x20; unsigned, they are copied unchanged.
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", u);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The JSON value keeps the type T and so its sign, whichever form the text takes.
template <class T>
void Number(LogFieldView& view, T value, bool decimal, int hexDigits) {
  view.value = value;
  using U = std::make_unsigned_t<T>;
  // The step through the unsigned type of the same width prevents sign extension: an int8_t of -1
  // gives 0xFF, not sixteen F digits.
  view.text = decimal ? std::to_string(value)
                      : Hex(static_cast<uint64_t>(static_cast<U>(value)), hexDigits);
}

// A null array and one without data both end as an empty JSON array and "[]".
void Array(LogFieldView& view, const CLogArray* array) {
  view.value = nlohmann::json::array();
  if (array == nullptr || !array->HasData()) {
    view.text = "[]";
    return;
  }
  const uint8_t* p = array->GetData();
  size_t size = array->GetElementSize();
  std::string text = "[";
  for (size_t i = 0; i < array->GetCount(); ++i) {
    uint32_t element = 0;
    // The lowest byte comes first: the bytes 34 12 of a two-byte element give 0x1234, printed as
    // "1234".
    for (size_t b = 0; b < size && b < 4; ++b) element |= uint32_t{p[i * size + b]} << (8 * b);
    view.value.push_back(element);
    char hex[12];
    std::snprintf(hex, sizeof hex, i == 0 ? "%0*X" : " %0*X", static_cast<int>(size * 2), element);
    text += hex;
  }
  view.text = text + "]";
}

// Texts and arrays are settled before the switch, which handles single values held in the 64-bit
// number.
LogFieldView ViewOfField(const CLogField& field) {
  LogFieldView view;
  view.id = field.GetId();
  view.header = field.IsHeader();
  bool decimal = (field.GetFlags() & kFieldDecimal) != 0;
  uint64_t v = field.GetValue();
  if (field.IsText()) {
    std::string text = platform::WideToUtf8(field.GetText());
    view.text = Quoted(text);
    view.value = std::move(text);
    return view;
  }
  if (field.IsArray()) {
    Array(view, field.GetArray());
    return view;
  }
  // Each integer case first narrows the raw value to the field's own width, so higher bits don't
  // count and the sign comes out right: 0xFE as an Int8 is -2.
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
    // Only the low byte decides, so bits above it cannot make the value true.
    case kFieldBool:
      view.value = (v & 0xFF) != 0;
      view.text = (v & 0xFF) != 0 ? "true" : "false";
      break;
    case kFieldDouble: {
      double d;
      // The 64 bits are the double's own pattern; a cast would convert the integer's value
      // instead.
      std::memcpy(&d, &v, sizeof d);
      char text[64];
      std::snprintf(text, sizeof text, "%g", d);
      view.text = text;
      // JSON has no infinities or not-a-number: those stay null.
      if (d == d && d - d == 0) view.value = d;
      break;
    }
    case kFieldWChar& kFieldBaseMask: {
      // Both character types share the base type; 8-bit ones are in the ANSI code page.
      std::u16string c(1, field.GetType() == kFieldChar
                              ? platform::AnsiCharToWide(static_cast<unsigned char>(v))
                              : static_cast<char16_t>(v));
      std::string text = platform::WideToUtf8(c);
      view.text = Quoted(text);
      view.value = std::move(text);
      break;
    }
    // The JSON value keeps its initial null here, in agreement with the text.
    default:
      view.text = "null";
      break;
  }
  return view;
}

// The whole text must be hex digits: an empty text, a "0x" prefix, a sign or trailing characters
// fail, as does a value above max. Use out only after true, because it may be written before the
// limit is tested.
bool ParseHex(std::string_view text, uint64_t max, uint64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size() && out <= max;
}

bool ParseDigits(std::string_view text, uint32_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 10);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// "yyMMddhhmmss,uuuuuu" (the year as a two-digit number of this century).
bool ParseTime(std::string_view text, platform::FileTime& out) {
  // Twelve digits, the comma and six digits make 19; this check keeps the substr calls below
  // within the text.
  if (text.size() != 19 || text[12] != ',') return false;
  uint32_t parts[6];
  for (int i = 0; i < 6; ++i) {
    // "240305140709,123456" gives 24, 3, 5, 14, 7, 9 here and 123456 as micro.
    if (!ParseDigits(text.substr(2 * i, 2), parts[i])) return false;
  }
  uint32_t micro = 0;
  if (!ParseDigits(text.substr(13), micro)) return false;
  platform::SystemTime t;
  t.year = static_cast<uint16_t>(2000 + parts[0]);
  t.month = static_cast<uint16_t>(parts[1]);
  t.day = static_cast<uint16_t>(parts[2]);
  t.hour = static_cast<uint16_t>(parts[3]);
  t.minute = static_cast<uint16_t>(parts[4]);
  t.second = static_cast<uint16_t>(parts[5]);
  // Two digits can hold 0 to 99, so the ranges are tested before the conversion; second 60 is let
  // through.
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 ||
      t.second > 60) {
    return false;
  }
  // FileTime counts steps of 100 ns, ten to a microsecond: 123456 adds 1234560.
  out = platform::SystemTimeToFileTime(t) + platform::FileTime{micro} * 10;
  return true;
}

// A file gives every value as text: numbers and truth values stay bare, other texts are quoted.
bool LooksBare(std::string_view text) {
  if (text == "true" || text == "false") return true;
  // "-12" and "0x1F" are bare. "0x1f" is quoted because only capital hex digits count, and "-" or
  // "0x" alone because no digits remain.
  std::string_view digits = text.substr(text.starts_with("0x") ? 2 : text.starts_with("-") ? 1 : 0);
  return !digits.empty() &&
         digits.find_first_not_of(text.starts_with("0x") ? "0123456789ABCDEF" : "0123456789") ==
             std::string_view::npos;
}

// Empty columns are kept, so n tabs give n + 1 parts and an empty value still has its place. The
// parts point into the line's memory and must not outlive it.
std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t tab = line.find('\t');
    parts.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return parts;
    line.remove_prefix(tab + 1);
  }
}

std::string TimeText(platform::FileTime time) {
  platform::SystemTime t = platform::FileTimeToSystemTime(time);
  char text[80];
  // The remainder within the second, divided by ten, gives microseconds; a last odd 100 ns step is
  // cut off.
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%06uZ", t.year, t.month, t.day,
                t.hour, t.minute, t.second,
                static_cast<unsigned>(time % platform::kFileTimePerSecond / 10));
  return text;
}

std::string AddressText(uint32_t host) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", host >> 24, (host >> 16) & 0xFF,
                (host >> 8) & 0xFF, host & 0xFF);
  return text;
}

}  // namespace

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

std::optional<LogRecordView> ParseLogLine(std::string_view line) {
  std::vector<std::string_view> parts = SplitTabs(line);
  // After the nine head columns the rest must come in pairs: 9, 11 or 13 columns pass, 10 do not.
  // The kind is exactly one byte.
  if (parts.size() < 9 || (parts.size() - 9) % 2 != 0 || parts[1].size() != 1) return {};
  uint64_t version, host, process, sink, thread, level, module;
  LogRecordView view;
  // The limits ensure that the casts below lose nothing. The version is only checked for form and
  // not kept.
  if (!ParseHex(parts[0], 0xFF, version) || !ParseHex(parts[2], UINT32_MAX, host) ||
      !ParseHex(parts[3], UINT32_MAX, process) || !ParseHex(parts[4], UINT32_MAX, sink) ||
      !ParseHex(parts[5], UINT32_MAX, thread) || !ParseTime(parts[6], view.time) ||
      !ParseHex(parts[7], 0xFF, level) || !ParseHex(parts[8], 0xFF, module)) {
    return {};
  }
  view.kind = parts[1][0];
  view.host = static_cast<uint32_t>(host);
  view.processId = static_cast<uint32_t>(process);
  view.sinkId = static_cast<uint32_t>(sink);
  view.thread = static_cast<uint32_t>(thread);
  view.level = static_cast<uint8_t>(level);
  view.module = static_cast<uint8_t>(module);
  // Nine head columns, then each field as an id column and a value column.
  for (size_t i = 9; i < parts.size(); i += 2) {
    uint64_t id = 0;
    // One bad id rejects the whole record, including the fields already read.
    if (!ParseHex(parts[i], 0xFFFF, id)) return {};
    LogFieldView field;
    // 0x8027 becomes id 39 with header true; 0x0027 is the same id in the body.
    field.id = static_cast<uint16_t>(id & ~uint64_t{kHeaderIdBit});
    field.header = (id & kHeaderIdBit) != 0;
    std::string_view text = parts[i + 1];
    // The file's bytes are in the ANSI code page, while JSON strings must be UTF-8.
    std::string utf8 = platform::WideToUtf8(platform::AnsiToWide(text));
    // This must come before the move below, which empties utf8. The JSON value stays a string even
    // for a bare 17.
    field.text = LooksBare(text) ? utf8 : Quoted(utf8);
    field.value = std::move(utf8);
    view.fields.push_back(std::move(field));
  }
  return view;
}

std::vector<LogRecordView> ParseLogFile(std::string_view bytes) {
  std::vector<LogRecordView> records;
  while (!bytes.empty()) {
    size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    // Without a final newline the rest is dropped explicitly: npos + 1 wraps to 0, nothing would
    // be removed and the loop would not end.
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    // A CR left in place would join the last column and, in a record without fields, make the
    // module number unreadable.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto view = ParseLogLine(line)) records.push_back(std::move(*view));
  }
  return records;
}

std::string ModuleName(uint8_t module) {
  return module < kModuleNames.size() ? kModuleNames[module] : std::to_string(module);
}

void LogSourceNames::Learn(const LogRecordView& record) {
  for (const LogFieldView& f : record.fields) {
    // A body field may also have id 1, so the header flag is needed. The string test guards
    // get_ref, which throws on another type.
    if (f.id != kFieldSourceName || !f.header || !f.value.is_string()) continue;
    const auto& name = f.value.get_ref<const std::string&>();
    if (!name.empty()) {
      // The process id fills the upper half of the key: process C8 and sink 2 give 0xC800000002.
      // It is widened before the shift to keep its bits, and a later name replaces the earlier
      // one. NameOf must build the same key.
      names_[{record.host, uint64_t{record.processId} << 32 | record.sinkId}] = name;
    }
  }
}

std::string LogSourceNames::NameOf(const LogRecordView& record) const {
  auto it = names_.find({record.host, uint64_t{record.processId} << 32 | record.sinkId});
  return it != names_.end() ? it->second : std::string();
}

std::string ReadableLine(const LogRecordView& record, const LogSourceNames& names) {
  char source[32];
  std::snprintf(source, sizeof source, "[%X:%X]", record.processId, record.sinkId);
  char level[8];
  std::snprintf(level, sizeof level, "%02X", record.level);
  // The name stands directly before the bracket, so an unnamed source shows as "[C8:2]" alone.
  std::string line = TimeText(record.time) + " " + AddressText(record.host) + " " +
                     names.NameOf(record) + source + " " + ModuleName(record.module) + " " + level;
  if (record.kind != 'L') line += std::string(" kind=") + record.kind;
  for (const LogFieldView& f : record.fields) line += " " + std::to_string(f.id) + "=" + f.text;
  return line;
}

nlohmann::json JsonRecord(const LogRecordView& record, const LogSourceNames& names) {
  nlohmann::json fields = nlohmann::json::array();
  for (const LogFieldView& f : record.fields) {
    fields.push_back({{"id", f.id}, {"header", f.header}, {"value", f.value}});
  }
  // The kind is wrapped in a string below because a bare char would become a JSON number.
  return {{"time", TimeText(record.time)},
          {"host", AddressText(record.host)},
          {"processId", record.processId},
          {"sinkId", record.sinkId},
          {"source", names.NameOf(record)},
          {"thread", record.thread},
          {"kind", std::string(1, record.kind)},
          {"module", record.module},
          {"moduleName", ModuleName(record.module)},
          {"level", record.level},
          {"fields", std::move(fields)}};
}
