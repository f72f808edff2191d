// What `station logs show` makes of a hostile log file.
//
//   input := piece:byte file
//   piece: the file is handed to the line splitter in pieces of piece + 1
//     bytes, so that lines are cut at every place a read may cut them.
//
// Beyond no crash: no line handed on is longer than the splitter's limit or
// holds a line feed; the lines and the too-long reports together count the
// file's lines; every record line shows as one line of UTF-8 without control
// characters, and as one JSON object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "station/log_view.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Well-formed UTF-8 without C0 controls or DEL.
bool PlainUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return false;
    size_t extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : 3;
    if (c >= 0x80 && ((c & 0xC0) == 0x80 || (c & 0xF8) == 0xF8)) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        return false;
      }
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t piece = size_t{data[0]} + 1;
  std::string_view file(reinterpret_cast<const char*>(data + 1), size - 1);

  uint64_t handed = 0;
  LogRecordView view;
  LogSourceNames names;
  UtcZone utc;
  std::string out;
  LogLineSplitter splitter(
      [&](std::string_view line, uint64_t number) {
        Check(number == ++handed);
        Check(line.size() <= LogLineSplitter::kMaxLine);
        Check(line.find('\n') == std::string_view::npos);
        std::string reason;
        if (!ParseLogLine(line, view, &reason)) {
          Check(!reason.empty());
          return;
        }
        names.Learn(view);
        out.clear();
        AppendReadableLine(out, view, names, &utc);
        Check(PlainUtf8(out));
        std::string json =
            JsonRecord(view, names).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        Check(json.find('\n') == std::string::npos);
      },
      [&](uint64_t number) { Check(number == ++handed); });
  for (size_t at = 0; at < file.size(); at += piece) splitter.Feed(file.substr(at, piece));
  splitter.Finish();

  // Every line feed ends one line; a rest without one is the last.
  uint64_t lines = 0;
  for (char c : file) lines += c == '\n';
  if (!file.empty() && file.back() != '\n') ++lines;
  Check(handed == lines);
  return 0;
}
