#include "transport/blocking_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/text.h"

ORV_IMPLEMENT_CLASS(CBlockingSocketException, CObject, kNoArchiveSchema)
ORV_IMPLEMENT_CLASS(CBlockingSocket, CObject, kNoArchiveSchema)

namespace {

struct ErrnoPair {
  int errnoValue;
  int panel;
};

// errno values and the socket layer numbers the panel reports for them.
constexpr ErrnoPair kSocketErrors[] = {
    {EINTR, 10004},           {EBADF, 10009},        {EACCES, 10013},
    {EFAULT, 10014},          {EINVAL, 10022},       {EMFILE, 10024},
    {EWOULDBLOCK, 10035},     {EINPROGRESS, 10036},  {EALREADY, 10037},
    {ENOTSOCK, 10038},        {EDESTADDRREQ, 10039}, {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},      {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043},
    {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},   {EPFNOSUPPORT, 10046},
    {EAFNOSUPPORT, 10047},    {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049},
    {ENETDOWN, 10050},        {ENETUNREACH, 10051},  {ENETRESET, 10052},
    {ECONNABORTED, 10053},    {ECONNRESET, 10054},   {ENOBUFS, 10055},
    {EISCONN, 10056},         {ENOTCONN, 10057},     {ESHUTDOWN, 10058},
    {EPIPE, 10058},           {ETOOMANYREFS, 10059}, {ETIMEDOUT, 10060},
    {ECONNREFUSED, 10061},    {ELOOP, 10062},        {ENAMETOOLONG, 10063},
    {EHOSTDOWN, 10064},       {EHOSTUNREACH, 10065},
};

[[noreturn]] void Raise(const char16_t* label, int errnoValue) {
  throw CBlockingSocketException(label, SocketErrorNumber(errnoValue));
}

// Waits for `events`; the poll result (0 on time-out), retrying on EINTR.
int PollOne(int fd, short events, int milliseconds) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, milliseconds);
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace

// --- SockAddr ------------------------------------------------------------------

SockAddr::SockAddr() : SockAddr(INADDR_ANY, 0) {}

SockAddr::SockAddr(uint32_t hostOrderAddress, uint16_t port) {
  std::memset(&addr_, 0, sizeof addr_);
  addr_.sin_family = AF_INET;
  addr_.sin_port = htons(port);
  addr_.sin_addr.s_addr = htonl(hostOrderAddress);
}

uint16_t SockAddr::Port() const { return ntohs(addr_.sin_port); }

uint32_t SockAddr::HostOrderAddress() const { return ntohl(addr_.sin_addr.s_addr); }

// --- errors ----------------------------------------------------------------------

int SocketErrorNumber(int errnoValue) {
  for (const ErrnoPair& p : kSocketErrors) {
    if (p.errnoValue == errnoValue) return p.panel;
  }
  return errnoValue;
}

int LookupErrorNumber(int gaiResult) {
  switch (gaiResult) {
    case EAI_NONAME:
      return 11001;  // host not found
    case EAI_AGAIN:
      return 11002;  // try again
    case EAI_FAIL:
      return 11003;  // no recovery
#ifdef EAI_NODATA
    case EAI_NODATA:
      return 11004;  // no address of this kind
#endif
    case EAI_SYSTEM:
      return SocketErrorNumber(errno);
    default:
      return 11003;
  }
}

std::u16string CBlockingSocketException::ErrorText() const {
  std::u16string text = message_ + u" error";
  if (error_ != 0) {
    text += u" #";
    text += platform::AnsiToWide(std::to_string(error_));
  }
  return text;
}

bool CBlockingSocketException::GetErrorMessage(char16_t* buffer, size_t maxChars) const {
  if (buffer == nullptr || maxChars == 0) return true;
  std::u16string text = ErrorText();
  size_t n = std::min(text.size(), maxChars - 1);
  std::memcpy(buffer, text.data(), n * sizeof(char16_t));
  buffer[n] = 0;
  return true;
}

// --- CBlockingSocket -----------------------------------------------------------------

CBlockingSocket::~CBlockingSocket() { Cleanup(); }

void CBlockingSocket::Create(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) Raise(u"Create", errno);
  socket_.store(fd);
}

void CBlockingSocket::Bind(const SockAddr& address) {
  int one = 1;
  // A restarted service must get its port back while old connections linger.
  ::setsockopt(socket_.load(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(socket_.load(), address.Get(), SockAddr::kSize) != 0) Raise(u"Bind", errno);
}

// The system's largest backlog: with a short one, a burst of stations
// connecting at once waits a whole second per SYN dropped.
void CBlockingSocket::Listen() {
  if (::listen(socket_.load(), SOMAXCONN) != 0) Raise(u"Listen", errno);
}

void CBlockingSocket::SetKeepAlive(int idleSeconds, int intervalSeconds, int probes) {
  int fd = socket_.load();
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

bool CBlockingSocket::Accept(CBlockingSocket& newSocket, SockAddr& address) {
  socklen_t len = SockAddr::kSize;
  int fd = ::accept4(socket_.load(), address.Get(), &len, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EINTR) return false;
    Raise(u"Accept", errno);
  }
  newSocket.Cleanup();
  newSocket.socket_.store(fd);
  return true;
}

void CBlockingSocket::Cleanup() {
  int fd = socket_.exchange(kInvalid);
  if (fd != kInvalid) ::close(fd);
}

void CBlockingSocket::Shutdown() {
  int fd = socket_.load();
  if (fd != kInvalid) ::shutdown(fd, SHUT_RDWR);
}

bool CBlockingSocket::Connect(const SockAddr& address) {
  for (;;) {
    if (::connect(socket_.load(), address.Get(), SockAddr::kSize) == 0) return true;
    if (errno != EINTR) return false;
  }
}

int CBlockingSocket::Send(const void* data, int length, int timeoutSeconds) {
  int r = PollOne(socket_.load(), POLLOUT, timeoutSeconds * 1000);
  if (r < 0) Raise(u"Send", errno);
  if (r == 0) throw CBlockingSocketException(u"Send timeout", 0);
  // Never block inside send: the readiness wait above is the only wait.
  ssize_t sent =
      ::send(socket_.load(), data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    Raise(u"Send", errno);
  }
  return static_cast<int>(sent);
}

int CBlockingSocket::Write(const void* data, int length, int timeoutSeconds) {
  const auto* p = static_cast<const uint8_t*>(data);
  int done = 0;
  while (done < length) done += Send(p + done, length - done, timeoutSeconds);
  return length;
}

bool CBlockingSocket::WaitReadable(int milliseconds) {
  if (!IsValid()) return false;
  int r = PollOne(socket_.load(), POLLIN, milliseconds);
  if (r < 0) Raise(u"Receive timeout", errno);
  return r > 0;
}

int CBlockingSocket::Receive(void* buffer, int size, int timeoutSeconds) {
  if (!WaitReadable(timeoutSeconds * 1000)) return 0;
  ssize_t n;
  do {
    n = ::recv(socket_.load(), buffer, static_cast<size_t>(size), 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? static_cast<int>(n) : -1;
}

void CBlockingSocket::GetSockName(SockAddr& address) {
  socklen_t len = SockAddr::kSize;
  if (::getsockname(socket_.load(), address.Get(), &len) != 0) Raise(u"GetSockName", errno);
}

SockAddr CBlockingSocket::GetHostByName(std::u16string_view name, uint16_t port) {
  std::string ansi = platform::WideToAnsi(name);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  int r = ::getaddrinfo(ansi.c_str(), nullptr, &hints, &result);
  if (r != 0 || result == nullptr) {
    throw CBlockingSocketException(u"GetHostByName", LookupErrorNumber(r));
  }
  sockaddr_in found;
  std::memcpy(&found, result->ai_addr, sizeof found);
  ::freeaddrinfo(result);
  found.sin_port = htons(port);
  return SockAddr(found);
}
