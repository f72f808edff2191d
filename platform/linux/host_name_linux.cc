/*
 * Turns a host name, or this machine's own when none is given, into the upper-case canonical name
 * found by an IPv4 lookup. Dotted addresses skip the lookup, and a failed lookup keeps the name as
 * given.
 */
#include "platform/host_name.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include "platform/text.h"

namespace platform {
namespace {

const std::u16string& OwnHostName() {
  static const std::u16string name = [] {
    char buffer[256] = {};
    // The last byte stays zero, so a name cut short is still terminated.
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::u16string();
    return AnsiToWide(buffer);
  }();
  return name;
}

}  // namespace

std::u16string ResolveHostName(std::optional<std::u16string_view> name) {
  std::string ansi = WideToAnsi(name ? *name : std::u16string_view(OwnHostName()));
  in_addr dotted;
  if (::inet_pton(AF_INET, ansi.c_str(), &dotted) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* result = nullptr;
    if (::getaddrinfo(ansi.c_str(), nullptr, &hints, &result) == 0 && result != nullptr) {
      if (result->ai_canonname != nullptr) ansi = result->ai_canonname;
      ::freeaddrinfo(result);
    }
  }
  return ToUpper(AnsiToWide(ansi));
}

}  // namespace platform
