#include "platform/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/text.h"

namespace platform {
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

// The lookup's failure in the panel's numbering.
int LookupErrorNumber(int gaiResult) {
  // EAI_SYSTEM means the real cause is in errno, so nothing may disturb errno between getaddrinfo
  // and this call. A lookup that succeeds without a result arrives here as 0 and takes the
  // default.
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

sockaddr_in ToSockaddr(Endpoint endpoint) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  // Port and address go to network order here and come back in FromSockaddr: port 80 (0x0050) is
  // stored as the bytes 00 50.
  a.sin_port = htons(endpoint.port);
  a.sin_addr.s_addr = htonl(endpoint.address);
  return a;
}

Endpoint FromSockaddr(const sockaddr_in& a) {
  return {ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
}

// On Linux this limit applies to connect as well as to sending, which is what ConnectSocket uses
// it for. 0 seconds means no limit.
void SetSendTimeout(int socket, int seconds) {
  timeval limit = {seconds, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

}  // namespace

int SocketErrorNumber(int errnoValue) {
  for (const ErrnoPair& p : kSocketErrors) {
    if (p.errnoValue == errnoValue) return p.panel;
  }
  // Values without an entry pass through unchanged, 0 included.
  return errnoValue;
}

int LastSocketError() { return SocketErrorNumber(errno); }

std::string SocketErrorText(int error) {
  for (const ErrnoPair& p : kSocketErrors) {
    if (p.panel == error) return std::strerror(p.errnoValue);
  }
  return error < 10000 ? std::strerror(error) : "socket error " + std::to_string(error);
}

ListenFault ClassifyListenError(int error) {
  if (error == SocketErrorNumber(EADDRINUSE)) return ListenFault::kAddressInUse;
  if (error == SocketErrorNumber(EADDRNOTAVAIL)) return ListenFault::kAddressNotAvailable;
  if (error == SocketErrorNumber(EACCES) || error == SocketErrorNumber(EPERM)) {
    return ListenFault::kPermission;
  }
  return ListenFault::kOther;
}

std::optional<uint32_t> ParseIPv4(std::string_view text) {
  std::string copy(text);
  in_addr address;
  if (::inet_pton(AF_INET, copy.c_str(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

// Expects a translated number, as LastSocketError gives. ENFILE, ENOMEM, EPROTO and EPERM have no
// table entry and keep their errno value, so they are compared directly; the others must be
// translated first.
bool IsTransientAcceptError(int error) {
  return error == SocketErrorNumber(EMFILE) || error == ENFILE ||
         error == SocketErrorNumber(ENOBUFS) || error == ENOMEM ||
         error == SocketErrorNumber(ECONNABORTED) || error == EPROTO || error == EPERM ||
         error == SocketErrorNumber(EAGAIN);
}

int OpenSocket(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  return fd < 0 ? kNoSocket : fd;
}

void CloseSocket(int socket) {
  if (socket != kNoSocket) ::close(socket);
}

void ShutdownSocket(int socket) {
  if (socket != kNoSocket) ::shutdown(socket, SHUT_RDWR);
}

bool BindSocket(int socket, Endpoint local) {
  // Must be set before bind. It lets a restarted listener take its port again while old
  // connections still linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = ToSockaddr(local);
  return ::bind(socket, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

// With a short backlog a burst of stations connecting at once waits a whole
// second per SYN dropped.
bool ListenOn(int socket) { return ::listen(socket, SOMAXCONN) == 0; }

void SetNoDelay(int socket) {
  int on = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void SetKeepAlive(int socket, int idleSeconds, int intervalSeconds, int probes) {
  // A silent peer is given up after roughly the idle time plus the probes: 60, 10 and 5 give about
  // 60 + 5 * 10 = 110 seconds.
  int one = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds);
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

int AcceptOn(int socket, Endpoint* peer) {
  sockaddr_in a;
  socklen_t len = sizeof a;
  // The close-on-exec flag is not inherited from the listening socket, so it is requested again
  // for the new one.
  int fd = ::accept4(socket, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
  if (fd < 0) return kNoSocket;
  if (peer != nullptr) *peer = FromSockaddr(a);
  return fd;
}

bool ConnectSocket(int socket, Endpoint remote, int timeoutSeconds) {
  sockaddr_in a = ToSockaddr(remote);
  if (timeoutSeconds > 0) SetSendTimeout(socket, timeoutSeconds);
  bool connected = false;
  for (;;) {
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
      connected = true;
      break;
    }
    if (errno != EINTR) break;
  }
  if (timeoutSeconds > 0) {
    // Resetting the limit may overwrite errno, which callers need for the reason of a failed
    // connect. The reset to 0 also removes a send limit set earlier on this socket.
    int saved = errno;
    SetSendTimeout(socket, 0);
    errno = saved;
  }
  return connected;
}

bool LocalEndpoint(int socket, Endpoint* local) {
  sockaddr_in a;
  socklen_t len = sizeof a;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
  *local = FromSockaddr(a);
  return true;
}

int WaitSocket(int socket, bool forWrite, int milliseconds) {
  pollfd p{socket, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  for (;;) {
    int r = ::poll(&p, 1, milliseconds);
    // A socket with an error or a hang-up counts as ready too; the following send or receive then
    // reveals it. A negative time waits without limit.
    if (r >= 0) return r > 0 ? 1 : 0;
    if (errno != EINTR) return -1;
  }
}

long SendSome(int socket, const void* data, size_t length) {
  // MSG_NOSIGNAL turns a broken connection into an EPIPE error instead of a SIGPIPE that would end
  // the process.
  ssize_t sent = ::send(socket, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent >= 0) return static_cast<long>(sent);
  // 0 means nothing could be sent just now, so wait for writability and try again. A positive
  // result may be less than length, and the caller must send the rest.
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

long ReceiveSome(int socket, void* buffer, size_t size) {
  ssize_t n;
  do {
    n = ::recv(socket, buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  // An orderly close by the peer (0 from recv) is reported as -1 like an error, so a loop can stop
  // at the first result that is not positive.
  return n > 0 ? static_cast<long>(n) : -1;
}

long ReceiveAvailable(int socket, void* buffer, size_t size) {
  ssize_t n;
  do {
    n = ::recv(socket, buffer, size, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return static_cast<long>(n);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
}

std::optional<uint32_t> LookUpIpv4(std::u16string_view name, int* error) {
  std::string ansi = WideToAnsi(name);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type getaddrinfo would list the same address once per type. Only the first
  // result is used.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  int r = ::getaddrinfo(ansi.c_str(), nullptr, &hints, &result);
  if (r != 0 || result == nullptr) {
    if (error != nullptr) *error = LookupErrorNumber(r);
    return std::nullopt;
  }
  sockaddr_in found;
  // Copied out before the list is freed, and without assuming the alignment of a sockaddr_in.
  std::memcpy(&found, result->ai_addr, sizeof found);
  ::freeaddrinfo(result);
  return ntohl(found.sin_addr.s_addr);
}

// --- WakeEvent -----------------------------------------------------------------

WakeEvent::WakeEvent() : handle_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeEvent::~WakeEvent() {
  if (handle_ >= 0) ::close(handle_);
}

// Signals add up in one counter that a single read clears, so several before a Wait wake it once.
// One sent while nobody waits is kept for the next Wait.
void WakeEvent::Signal() {
  uint64_t one = 1;
  ssize_t r = ::write(handle_, &one, sizeof one);
  (void)r;  // a full counter is signalled already
}

int WakeEvent::Wait(int socket, int milliseconds, bool* socketReady) {
  pollfd fds[2] = {{handle_, POLLIN, 0}, {socket, POLLIN, 0}};
  const bool withSocket = socket != kNoSocket;
  int r = ::poll(fds, withSocket ? 2 : 1, milliseconds);
  // An interrupted poll is no error: it returns 0 like a time-out, with *socketReady false. On -1,
  // *socketReady is not written.
  if (r < 0 && errno != EINTR) return -1;
  if (r > 0 && fds[0].revents != 0) {
    uint64_t count;
    // Resets the counter to 0; otherwise later waits would return at once.
    ssize_t n = ::read(handle_, &count, sizeof count);
    (void)n;
  }
  if (socketReady != nullptr) *socketReady = withSocket && r > 0 && fds[1].revents != 0;
  // Counts ready descriptors, so 2 means the event and the socket together. A result of 1 may be
  // either, which *socketReady settles.
  return r < 0 ? 0 : r;
}

}  // namespace platform
