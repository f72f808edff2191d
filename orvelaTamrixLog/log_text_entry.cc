#include "orvelaTamrixLog/log_text_entry.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "orvelaTamrixLog/log_array.h"
#include "orvelaTamrixLog/log_format.h"
#include "orvelaTamrixLog/log_rec.h"
#include "orvelaTamrixLog/spent_records.h"
#include "platform/text.h"

namespace {

// ASCII as the line shows it: a tab or a line break inside a value would
// split the line. 0 marks the end of the text, as in a record's string.
constexpr std::array<char, 128> MakeAsciiLine() {
  std::array<char, 128> t{};
  for (unsigned c = 0; c < 128; ++c) t[c] = static_cast<char>(c);
  t['\t'] = '|';
  t['\n'] = '~';
  t['\r'] = '~';
  return t;
}
constexpr std::array<char, 128> kAsciiLine = MakeAsciiLine();

// Four units, each printable ASCII (0x20..0x7F): no zero, tab or line break
// among them and nothing to look up.
bool PlainAscii(uint64_t four) {
  constexpr uint64_t kHigh = 0xFF80FF80FF80FF80ull;
  constexpr uint64_t kBit7 = 0x0080008000800080ull;
  // Below 0x80 each unit plus 0x60 reaches bit 7 exactly when it is 0x20 or more.
  return (four & kHigh) == 0 && ((four + 0x0060006000600060ull) & kBit7) == kBit7;
}

// Writes the units' line text at dst (room for n bytes); returns its length.
// *plain: every unit was printable ASCII.
size_t PutLineText(const char16_t* units, size_t n, char* dst, bool* plain) {
  size_t i = 0;
  *plain = true;
  for (;;) {
    for (; i + 4 <= n; i += 4) {
      uint64_t four;
      std::memcpy(&four, units + i, sizeof four);
      if (!PlainAscii(four)) break;
      dst[i] = static_cast<char>(units[i]);
      dst[i + 1] = static_cast<char>(units[i + 1]);
      dst[i + 2] = static_cast<char>(units[i + 2]);
      dst[i + 3] = static_cast<char>(units[i + 3]);
    }
    // Up to four units one by one, then the fast steps again.
    size_t stop = std::min(n, i + 4);
    for (; i < stop; ++i) {
      char16_t c = units[i];
      if (c < 0x20 || c >= 0x80) *plain = false;
      if (c == 0) return i;
      dst[i] = c < 0x80 ? kAsciiLine[c] : platform::WideUnitToAnsi(c);
    }
    if (i == n) return n;
  }
}

}  // namespace

std::u16string_view LogTextKept(std::u16string_view text) {
  return text.substr(0, std::min(text.size(), kMaxLogArrayCount - 1));
}

bool AppendLogTextLine(std::string& out, const LogTextHead& head, std::u16string_view text) {
  AppendRecordHead(out, 1, kRecordLog, head.host, head.processId, 0, head.thread, head.time,
                   head.level, head.module);
  const size_t start = out.size();
  out.resize(start + 6 + text.size() + 2);
  char* p = out.data() + start;
  p[0] = '\t';
  logtext::PutHex(p + 1, head.fieldId, 4);
  p[5] = '\t';
  p += 6;
  bool plain = false;
  p += PutLineText(text.data(), text.size(), p, &plain);
  *p++ = '\r';
  *p++ = '\n';
  out.resize(static_cast<size_t>(p - out.data()));
  return plain;
}

std::u16string_view LogTextEntry::Text(std::u16string& scratch) const {
  if (ascii.empty()) return text;
  scratch.resize(ascii.size());
  for (size_t i = 0; i < ascii.size(); ++i) scratch[i] = static_cast<unsigned char>(ascii[i]);
  return scratch;
}

std::unique_ptr<CLogRec> LogTextEntry::MakeRecord(SpentRecords* spent) const {
  const LogOrigin origin{head.host, head.processId};
  thread_local std::u16string scratch;
  const std::u16string_view text = Text(scratch);
  std::unique_ptr<CLogRec> record = spent != nullptr ? spent->TakeOne() : nullptr;
  // Only a plain record: another class would serialize as itself.
  if (record != nullptr && record->GetRuntimeClass() == RuntimeClassOf<CLogRec>()) {
    record->RenewAsText(origin, head.module, head.level, head.fieldId, text);
  } else {
    record = std::make_unique<CLogRec>(origin, head.module, head.level);
    record->AddField(CLogField::Make(head.fieldId, text));
  }
  record->SetThread(head.thread);
  record->SetTime(head.time);
  return record;
}
