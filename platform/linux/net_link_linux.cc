#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/crypto_module.h"
#include "platform/linux/link_socket.h"
#include "platform/net_link.h"

namespace platform {
namespace {

using link::Clock;
using link::ErrnoText;
using link::Remaining;
using link::SendQueueBytes;
using link::Socket;
using link::WaitFor;

// A non-blocking socket connected to one of the host's addresses.
int Connect(const LinkTarget& target, int type, Clock::time_point deadline, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type;
  addrinfo* found = nullptr;
  std::string port = std::to_string(target.port);
  int rc = ::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    *error = "look-up of " + target.host + ": " + ::gai_strerror(rc);
    return -1;
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
  *error = "no address for " + target.host;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    Socket s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (s.fd() < 0) {
      *error = ErrnoText("socket", errno);
      continue;
    }
    if (::connect(s.fd(), a->ai_addr, a->ai_addrlen) == 0) return s.Release();
    if (errno != EINPROGRESS) {
      *error = ErrnoText("connect", errno);
      continue;
    }
    int ready = WaitFor(s.fd(), POLLOUT, Remaining(deadline));
    int soError = 0;
    socklen_t len = sizeof soError;
    if (ready <= 0) {
      *error = ready == 0 ? "connect: timed out" : ErrnoText("connect", errno);
      continue;
    }
    ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &soError, &len);
    if (soError != 0) {
      *error = ErrnoText("connect", soError);
      continue;
    }
    return s.Release();
  }
  return -1;
}

class TcpLink : public NetLink {
 public:
  explicit TcpLink(int fd) : socket_(fd) {}

  long Send(std::string_view data, int milliseconds) override {
    int ready = WaitFor(socket_.fd(), POLLOUT, milliseconds);
    if (ready < 0) return Fail("poll", errno);
    if (ready == 0) return 0;
    ssize_t n = ::send(socket_.fd(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return Fail("send", errno);
  }
  size_t Unconfirmed(size_t taken) override {
    return std::min(taken, SendQueueBytes(socket_.fd()));
  }
  bool PeerGone() override {
    if (WaitFor(socket_.fd(), POLLIN | POLLRDHUP, 0) == 0) return false;
    char byte;
    ssize_t n = ::recv(socket_.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) {
      error_ = "the collector closed the connection";
      return true;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      Fail("recv", errno);
      return true;
    }
    return false;
  }

 private:
  long Fail(const char* what, int error) {
    error_ = ErrnoText(what, error);
    return -1;
  }
  Socket socket_;
};

class UdpLink : public NetLink {
 public:
  explicit UdpLink(int fd) : socket_(fd) {}

  long Send(std::string_view data, int milliseconds) override {
    for (int attempt = 0; attempt < 2; ++attempt) {
      ssize_t n = ::send(socket_.fd(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return static_cast<long>(data.size());
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
      if (WaitFor(socket_.fd(), POLLOUT, milliseconds) <= 0) return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    error_ = ErrnoText("send", errno);
    return -1;
  }
  size_t Unconfirmed(size_t) override { return 0; }
  bool PeerGone() override { return false; }

 private:
  Socket socket_;
};

}  // namespace

std::unique_ptr<NetLink> OpenNetLink(const LinkTarget& target, int timeoutMs, std::string* error) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // The crypto module first: a link it cannot serve is not worth connecting.
  const CryptoModule* crypto = nullptr;
  if (target.kind == LinkKind::kTls) {
    std::string why;
    crypto = CryptoModuleOrError(&why);
    if (crypto == nullptr) {
      *error = "TLS: " + why;
      return nullptr;
    }
  }
  int type = target.kind == LinkKind::kUdp ? SOCK_DGRAM : SOCK_STREAM;
  int fd = Connect(target, type, deadline, error);
  if (fd < 0) return nullptr;
  switch (target.kind) {
    case LinkKind::kUdp:
      return std::make_unique<UdpLink>(fd);
    case LinkKind::kTls:
      return crypto->OpenTlsLink(fd, target, Remaining(deadline), error);
    case LinkKind::kTcp:
      break;
  }
  return std::make_unique<TcpLink>(fd);
}

}  // namespace platform
