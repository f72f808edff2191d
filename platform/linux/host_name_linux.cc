#include "platform/host_name.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>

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

// The canonical name, or nothing when the lookup failed.
std::optional<std::string> Canonical(const std::string& ansi) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* result = nullptr;
  if (::getaddrinfo(ansi.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> name;
  if (result->ai_canonname != nullptr) name = result->ai_canonname;
  ::freeaddrinfo(result);
  return name;
}

// The own name is looked up once: every service and the log server ask for
// it while the program starts, and each lookup reads the resolver's files
// anew. A failed lookup is not kept, so a resolver that was not ready yet is
// asked again.
std::string OwnCanonicalName() {
  static std::mutex lock;
  static std::optional<std::string> known;
  std::lock_guard guard(lock);
  if (known) return *known;
  std::string ansi = WideToAnsi(OwnHostName());
  in_addr dotted;
  if (::inet_pton(AF_INET, ansi.c_str(), &dotted) == 1) return ansi;
  std::optional<std::string> canonical = Canonical(ansi);
  if (!canonical) return ansi;
  known = std::move(canonical);
  return *known;
}

}  // namespace

std::u16string ResolveHostName(std::optional<std::u16string_view> name) {
  if (!name) return ToUpper(AnsiToWide(OwnCanonicalName()));
  std::string ansi = WideToAnsi(*name);
  in_addr dotted;
  if (::inet_pton(AF_INET, ansi.c_str(), &dotted) != 1) {
    if (std::optional<std::string> canonical = Canonical(ansi)) ansi = std::move(*canonical);
  }
  return ToUpper(AnsiToWide(ansi));
}

}  // namespace platform
