// Identification payloads: any bytes either stay a message for the host or
// give the name this target decodes on its own from the documented forms,
// upper-cased.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include "platform/text.h"
#include "transport/identification.h"

namespace {

// The name as the documented forms give it, before upper-casing; false when
// the payload is no identification.
bool Expected(std::span<const uint8_t> p, std::u16string& name, bool& withPort) {
  if (p.size() < 4) return false;
  const bool wide = p[0] == 0xEE && p[1] == 0xEE && p[2] == 0xEE && p[3] == 0xEE;
  const bool ansi = p[0] == 0xFF && p[1] == 0xFF && p[2] == 0xFF && p[3] == 0xFF;
  const bool flagged = p[2] == 0x5A && p[3] == 0xA5;
  if (!wide && !ansi && !flagged) return false;
  const bool eightBit = ansi || (flagged && (p[0] & 1) != 0);
  withPort = flagged && (p[0] & 2) != 0;
  name.clear();
  if (eightBit) {
    for (size_t i = 4; i < p.size() && p[i] != 0; ++i) {
      uint8_t b = p[i];
      if (b < 0x80 || b >= 0xA0) {
        name.push_back(b);
        continue;
      }
      // The code page's row 0x80-0x9F: whatever character it gives must
      // convert back to the same byte.
      char16_t c = platform::AnsiCharToWide(b);
      if (platform::WideToAnsi(std::u16string(1, c)) != std::string(1, static_cast<char>(b))) {
        std::abort();
      }
      name.push_back(c);
    }
  } else {
    for (size_t i = 4; i + 1 < p.size(); i += 2) {
      char16_t c = static_cast<char16_t>(p[i] | p[i + 1] << 8);
      if (c == 0) break;
      name.push_back(c);
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> payload(data, size);
  std::u16string name;
  bool withPort = false;
  const bool identifies = Expected(payload, name, withPort);
  std::optional<Identification> got = ReadIdentification(payload);
  if (got.has_value() != identifies) std::abort();
  if (!got) return 0;
  if (got->withPort != withPort) std::abort();
  if (got->name != platform::ToUpper(name)) std::abort();
  if (got->name.find(u'\0') != std::u16string::npos) std::abort();
  return 0;
}
