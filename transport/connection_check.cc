/*
 * Finds the first fault in a connection string, or returns an empty string. Checks run from the
 * general to the particular: the device, an unclosed last value, the time-out, then the values of
 * the one transport chosen. Each helper returns an empty string for "no fault", which lets callers
 * chain them. An absent value passes, because the transport's default then applies.
 */
#include "transport/connection_check.h"

#include <cstdint>
#include <optional>

#include "platform/serial_port.h"
#include "platform/text.h"
#include "transport/transport.h"

namespace {

// One day, 86400 s. In milliseconds, as the serial transport counts it, this stays far below
// INT_MAX.
constexpr int kMaxTimeoutSeconds = 24 * 60 * 60;
constexpr int kMaxSerialPort = 256;
// The keys whose value the transports read; one of them behind the last ";"
// is ignored without a word.
constexpr std::u16string_view kValueKeys[] = {u"PORT=", u"BAUDRATE=", u"TIMEOUT=",
                                              u"HOST=", u"TLS=",      u"PLAIN="};

std::string Utf8(std::u16string_view text) { return platform::WideToUtf8(text); }

// A whole decimal number, or nothing (signs, spaces and trailing letters
// make the transports read something else than what was meant).
std::optional<int64_t> WholeNumber(std::u16string_view text) {
  // Nine digits reach at most 999999999, so later casts to 32 bits cannot overflow. Leading zeros
  // count towards the nine.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int64_t value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return std::nullopt;
    value = value * 10 + (c - u'0');
  }
  return value;
}

// A value given for key, or nothing when the transport takes its default.
std::optional<std::u16string> Given(std::u16string_view text, std::u16string_view key) {
  // The empty default makes an absent key and an empty value look alike; both mean "not given".
  std::u16string value = GetConnectionValue(text, key, u"");
  if (value.empty()) return std::nullopt;
  return value;
}

// Both bounds are inclusive. PORT=80a is reported as no whole number, PORT=70000 as outside
// 1-65535.
std::string NumberFault(std::u16string_view text, std::u16string_view key, int64_t low,
                        int64_t high) {
  std::optional<std::u16string> value = Given(text, key);
  if (!value) return "";
  std::optional<int64_t> number = WholeNumber(*value);
  if (number && *number >= low && *number <= high) return "";
  std::string name = Utf8(key);
  if (!number) return name + " \"" + Utf8(*value) + "\" is not a whole number";
  return name + " " + std::to_string(*number) + " is outside " + std::to_string(low) + "-" +
         std::to_string(high);
}

std::string UnterminatedFault(std::u16string_view text) {
  size_t last = text.rfind(u';');
  // In "DEVICE=TCP/IP;PORT=1200" the tail is "PORT=1200", a fault. A closing ';' leaves an empty
  // tail, which matches no key.
  std::u16string_view tail = last == std::u16string_view::npos ? text : text.substr(last + 1);
  for (std::u16string_view key : kValueKeys) {
    if (tail.find(key) != std::u16string_view::npos) {
      return "\"" + Utf8(tail) + "\" lacks its closing ';' and would be ignored";
    }
  }
  return "";
}

std::string DeviceFault(std::u16string_view text) {
  std::optional<std::u16string> device = Given(text, u"DEVICE");
  if (device && *device != u"TCP/IP" && *device != u"SERIELL") {
    return "unknown device \"" + Utf8(*device) + "\" (DEVICE=TCP/IP; or DEVICE=SERIELL;)";
  }
  // The names count anywhere in the text: "PORT=COM2;" passes without DEVICE, while
  // "DEVICE=SERIELL;" alone fails for want of a COM.
  if (text.find(u"TCP/IP") == std::u16string_view::npos &&
      text.find(u"COM") == std::u16string_view::npos) {
    return "it names no device (DEVICE=TCP/IP; or DEVICE=SERIELL;PORT=COMn;)";
  }
  return "";
}

std::string SerialFault(std::u16string_view text) {
  std::u16string port = GetConnectionValue(text, u"PORT", u"COM1");
  std::optional<int64_t> number;
  // More than three characters means something follows "COM". A bare "COM" leaves number empty and
  // is refused below.
  if (port.size() > 3 && port.compare(0, 3, u"COM") == 0) {
    number = WholeNumber(std::u16string_view(port).substr(3));
  }
  if (!number || *number < 1 || *number > kMaxSerialPort) {
    return "PORT \"" + Utf8(port) + "\" is not a serial port (COM1 to COM" +
           std::to_string(kMaxSerialPort) + ")";
  }
  std::string fault = NumberFault(text, u"BAUDRATE", 1, 0x7FFFFFFF);
  if (!fault.empty()) return fault;
  if (std::optional<std::u16string> rate = Given(text, u"BAUDRATE")) {
    // Dereferencing needs no test: NumberFault has just accepted this same value.
    auto value = static_cast<uint32_t>(*WholeNumber(*rate));
    if (!platform::IsSupportedBaudRate(value)) {
      return "BAUDRATE " + std::to_string(value) + " is not a speed the line can take";
    }
  }
  return "";
}

std::string TcpFault(std::u16string_view text) {
  std::string fault = NumberFault(text, u"PORT", 1, 65535);
  if (fault.empty()) fault = NumberFault(text, u"TLS", 1, 65535);
  if (fault.empty()) fault = NumberFault(text, u"PLAIN", 0, 1);
  if (!fault.empty()) return fault;
  std::optional<std::u16string> tls = Given(text, u"TLS");
  // A missing PORT counts as 1101, so "TLS=1101;" alone already collides. The range checks above
  // must come first, since they make the dereference valid.
  if (tls && *WholeNumber(*tls) == GetConnectionInt(text, u"PORT", 1101)) {
    return "TLS and PORT are the same port";
  }
  // A missing PLAIN counts as 1, so this needs an explicit zero.
  if (!tls && GetConnectionInt(text, u"PLAIN", 1) == 0) {
    return "PLAIN=0 closes the only port: give a TLS port (TLS=n;) as well";
  }
  return "";
}

}  // namespace

std::string ConnectionStringFault(std::u16string_view text) {
  std::string fault = DeviceFault(text);
  if (fault.empty()) fault = UnterminatedFault(text);
  if (fault.empty()) fault = NumberFault(text, u"TIMEOUT", 0, kMaxTimeoutSeconds);
  if (!fault.empty()) return fault;
  // The same order as the factory: TCP/IP wins over a COM anywhere.
  if (text.find(u"TCP/IP") != std::u16string_view::npos) return TcpFault(text);
  // DeviceFault has passed and TCP/IP is absent, so the text contains COM here.
  return SerialFault(text);
}
