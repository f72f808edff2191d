/*
 * Reads and builds the payload by which a station names itself: a little-endian tag, then a
 * zero-terminated name in ANSI bytes or 16-bit units. Both directions ask IsAnsiTag, so they agree
 * on the form a tag implies.
 */
#include "transport/identification.h"

#include <string_view>

#include "core/byte_order.h"
#include "platform/text.h"

namespace {

constexpr size_t kTagSize = 4;

bool IsAnsiTag(uint32_t tag) {
  return tag == kIdentifyAnsi ||
         ((tag & 0xFFFF0000u) == kIdentifyFlagged && (tag & kIdentifyFlagAnsi) != 0);
}

std::u16string NameFrom(std::span<const uint8_t> bytes, bool ansi) {
  if (ansi) {
    size_t len = 0;
    while (len < bytes.size() && bytes[len] != 0) ++len;
    return platform::AnsiToWide(std::string_view(reinterpret_cast<const char*>(bytes.data()), len));
  }
  std::u16string name;
  // Ends at a zero unit or at the end of the data, so the terminator may be absent; an odd last
  // byte is ignored.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char16_t c = static_cast<char16_t>(GetLE16(bytes.data() + i));
    if (c == 0) break;
    name.push_back(c);
  }
  return name;
}

}  // namespace

std::optional<Identification> ReadIdentification(std::span<const uint8_t> payload) {
  if (payload.size() < kTagSize) return std::nullopt;
  uint32_t tag = GetLE32(payload.data());
  bool flagged = (tag & 0xFFFF0000u) == kIdentifyFlagged;
  // No value means that the payload is not an identification. Other low bits in a flagged tag do
  // not matter.
  if (tag != kIdentifyWide && tag != kIdentifyAnsi && !flagged) return std::nullopt;
  bool withPort = flagged && (tag & kIdentifyFlagWithPort) != 0;
  // Upper case makes "dup" and "DUP" one client. A payload holding just the tag gives an empty
  // name.
  return Identification{platform::ToUpper(NameFrom(payload.subspan(kTagSize), IsAnsiTag(tag))),
                        withPort};
}

std::vector<uint8_t> MakeIdentification(std::u16string_view name, uint32_t tag) {
  std::vector<uint8_t> payload(kTagSize);
  PutLE32(payload.data(), tag);
  if (IsAnsiTag(tag)) {
    std::string text = platform::WideToAnsi(name);
    payload.insert(payload.end(), text.begin(), text.end());
    payload.push_back(0);
    return payload;
  }
  for (char16_t c : name) {
    uint8_t bytes[2];
    PutLE16(bytes, c);
    payload.insert(payload.end(), bytes, bytes + 2);
  }
  payload.insert(payload.end(), {0, 0});
  return payload;
}
