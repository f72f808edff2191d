#include "transport/identification.h"

#include <string_view>

#include "platform/text.h"

namespace {

constexpr uint32_t kTagWide = 0xEEEEEEEEu;
constexpr uint32_t kTagAnsi = 0xFFFFFFFFu;
constexpr uint32_t kTagFlagged = 0xA55A0000u;
constexpr uint32_t kFlagAnsi = 0x1;
constexpr uint32_t kFlagWithPort = 0x2;
constexpr size_t kTagSize = 4;

std::u16string NameFrom(std::span<const uint8_t> bytes, bool ansi) {
  if (ansi) {
    size_t len = 0;
    while (len < bytes.size() && bytes[len] != 0) ++len;
    return platform::AnsiToWide(std::string_view(reinterpret_cast<const char*>(bytes.data()), len));
  }
  std::u16string name;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char16_t c = static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
    if (c == 0) break;
    name.push_back(c);
  }
  return name;
}

}  // namespace

std::optional<Identification> ReadIdentification(std::span<const uint8_t> payload) {
  if (payload.size() < kTagSize) return std::nullopt;
  uint32_t tag = uint32_t{payload[0]} | uint32_t{payload[1]} << 8 | uint32_t{payload[2]} << 16 |
                 uint32_t{payload[3]} << 24;
  bool ansi;
  bool withPort = false;
  if (tag == kTagWide) {
    ansi = false;
  } else if (tag == kTagAnsi) {
    ansi = true;
  } else if ((tag & 0xFFFF0000u) == kTagFlagged) {
    ansi = (tag & kFlagAnsi) != 0;
    withPort = (tag & kFlagWithPort) != 0;
  } else {
    return std::nullopt;
  }
  return Identification{platform::ToUpper(NameFrom(payload.subspan(kTagSize), ansi)), withPort};
}
