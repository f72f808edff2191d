#include "transport/transport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <climits>

#include "core/memfile.h"
#include "platform/text.h"

Transport::Transport(int serverMode, std::u16string connectionString)
    : serverMode_(serverMode), connectionString_(std::move(connectionString)) {}

Transport::~Transport() = default;

int Transport::Send(std::u16string_view /*target*/, std::unique_ptr<CMemFile> /*stream*/) {
  return 0;
}

void Transport::SetReceiveCallback(void* userData, ReceiveCallback callback) {
  std::lock_guard lock(callbackLock_);
  receiveUserData_ = userData;
  receiveCallback_ = callback;
}

int Transport::DeliverReceived(CMemFile& stream, TcpConnection* sender) {
  void* userData;
  ReceiveCallback callback;
  {
    std::lock_guard lock(callbackLock_);
    userData = receiveUserData_;
    callback = receiveCallback_;
  }
  return callback != nullptr ? callback(userData, stream, sender) : 0;
}

std::u16string GetConnectionValue(std::u16string_view connectionString, std::u16string_view key,
                                  std::u16string_view def) {
  std::u16string pattern(key);
  pattern += u'=';
  size_t at = connectionString.find(pattern);
  if (at == std::u16string_view::npos) return std::u16string(def);
  size_t begin = at + pattern.size();
  size_t end = connectionString.find(u';', begin);
  if (end == std::u16string_view::npos || end == begin) return std::u16string(def);
  return std::u16string(connectionString.substr(begin, end - begin));
}

int GetConnectionInt(std::u16string_view connectionString, std::u16string_view key, int def) {
  std::u16string text =
      GetConnectionValue(connectionString, key, platform::AnsiToWide(std::to_string(def)));
  size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    value = value * 10 + (text[i] - u'0');
    if (value > int64_t{INT_MAX} + 1) value = int64_t{INT_MAX} + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;  // the panel's conversion saturates
  return static_cast<int>(value);
}

namespace {

const std::u16string& OwnHostName() {
  static const std::u16string name = [] {
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::u16string();
    return platform::AnsiToWide(buffer);
  }();
  return name;
}

}  // namespace

std::u16string ResolveHostName(std::optional<std::u16string_view> name) {
  std::string ansi = platform::WideToAnsi(name ? *name : std::u16string_view(OwnHostName()));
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
  return platform::ToUpper(platform::AnsiToWide(ansi));
}
