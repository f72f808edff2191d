// Connection strings (the profile's CONFIG, a station's command line): the
// value and number readers, and the serial transport's reading of its keys,
// against a model written from the documented rules.
//
//   input := UTF-16 little-endian connection string
// The serial transport is made over a device node that does not exist, so
// it opens nothing, starts no thread and only reads its keys.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/serial_port.h"
#include "transport/serial_transport.h"
#include "transport/transport.h"

namespace {

// The text between the first "KEY=" and the next ";"; nullopt-like empty
// flag when the key is missing, unterminated or its value empty.
bool ModelValue(std::u16string_view s, std::u16string_view key, std::u16string& value) {
  std::u16string pattern = std::u16string(key) + u"=";
  size_t at = s.find(pattern);
  if (at == s.npos) return false;
  size_t begin = at + pattern.size();
  size_t end = s.find(u';', begin);
  if (end == s.npos || end == begin) return false;
  value = s.substr(begin, end - begin);
  return true;
}

bool IsBlank(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// Leading blanks, a sign, then digits up to the first other character; no
// digits give 0; beyond the int range the result saturates.
int64_t ModelDecimal(std::u16string_view text, int64_t low, int64_t high) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    value = value * 10 + (text[i] - u'0');
    if (value > int64_t{1} << 40) value = int64_t{1} << 40;
  }
  value = negative ? -value : value;
  return value < low ? low : value > high ? high : value;
}

int ModelInt(std::u16string_view s, std::u16string_view key, int def) {
  std::u16string value;
  if (!ModelValue(s, key, value)) return def;
  return static_cast<int>(ModelDecimal(value, INT_MIN, INT_MAX));
}

struct NoDevice {
  NoDevice() {
    platform::SetSerialDeviceResolver([](int) { return std::string("/nonexistent/orvela-fuzz"); });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static NoDevice noDevice;
  std::u16string text;
  for (size_t i = 0; i + 1 < size; i += 2)
    text.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));

  // Every key the transports read, and the key the string itself begins with.
  std::u16string own = text.substr(0, text.find(u'='));
  for (std::u16string_view key : {std::u16string_view(u"HOST"), std::u16string_view(u"PORT"),
                                  std::u16string_view(u"BAUDRATE"), std::u16string_view(u"TIMEOUT"),
                                  std::u16string_view(u"DEVICE"), std::u16string_view(own)}) {
    std::u16string expected;
    if (!ModelValue(text, key, expected)) expected = u"fallback";
    if (GetConnectionValue(text, key, u"fallback") != expected) std::abort();
    for (int def : {0, -1, 1101, INT_MIN, INT_MAX}) {
      if (GetConnectionInt(text, key, def) != ModelInt(text, key, def)) std::abort();
    }
  }

  SerialTransport serial(1, text);
  if (serial.IsWorking()) std::abort();
  std::u16string port;
  if (!ModelValue(text, u"PORT", port)) port = u"COM1";
  int64_t number = ModelDecimal(port.size() > 3 ? std::u16string_view(port).substr(3) : u"",
                                -int64_t{INT_MAX}, INT_MAX);
  if (serial.PortIndex() != number - 1) std::abort();
  if (serial.BaudRate() != static_cast<uint32_t>(ModelInt(text, u"BAUDRATE", 115200))) std::abort();
  int64_t timeoutMs = int64_t{ModelInt(text, u"TIMEOUT", 10)} * 1000;
  if (serial.TimeoutMs() != std::clamp<int64_t>(timeoutMs, 0, INT_MAX)) std::abort();
  // The default device of any port the string can name.
  if (platform::DefaultSerialDeviceNode(serial.PortIndex() + 1).empty()) std::abort();
  return 0;
}
