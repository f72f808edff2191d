#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/net_link.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// One TLS record: larger writes only split later.
constexpr size_t kTlsChunk = 16384;

std::string ErrnoText(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

std::string SslErrors(const char* what) {
  std::string text = what;
  char buffer[256];
  while (unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, buffer, sizeof buffer);
    text += "; ";
    text += buffer;
  }
  return text;
}

int Remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// 1 ready, 0 time-out, -1 failure.
int WaitFor(int fd, short events, int milliseconds) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, milliseconds);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n;
    return (p.revents & (events | POLLHUP | POLLERR)) != 0 ? 1 : 0;
  }
}

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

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

size_t SendQueueBytes(int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return SIZE_MAX;
  return static_cast<size_t>(queued);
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

class TlsLink : public NetLink {
 public:
  TlsLink(int fd, SSL_CTX* context, SSL* ssl) : socket_(fd), context_(context), ssl_(ssl) {}
  ~TlsLink() override {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
  }

  long Send(std::string_view data, int milliseconds) override {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    // A write the library asked to repeat goes first, with the same bytes.
    if (!pending_.empty()) {
      int r = Flush(deadline);
      if (r <= 0) return r;
    }
    pending_.assign(data.substr(0, kTlsChunk));
    int r = Flush(deadline);
    if (r < 0) return -1;
    // Bytes the library holds count as taken: they are sent before any other.
    return static_cast<long>(std::min(data.size(), kTlsChunk));
  }
  size_t Unconfirmed(size_t taken) override {
    return pending_.empty() && SendQueueBytes(socket_.fd()) == 0 ? 0 : taken;
  }
  bool PeerGone() override {
    if (WaitFor(socket_.fd(), POLLIN | POLLRDHUP, 0) == 0) return false;
    char buffer[512];
    // Tickets and alerts arrive this way; a collector sends no data.
    int n = SSL_read(ssl_, buffer, sizeof buffer);
    if (n > 0) return false;
    int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return false;
    error_ =
        e == SSL_ERROR_ZERO_RETURN ? "the collector closed the connection" : SslErrors("TLS read");
    return true;
  }

 private:
  // 1 written, 0 still pending at the deadline, -1 failed.
  int Flush(Clock::time_point deadline) {
    for (;;) {
      ERR_clear_error();
      int n = SSL_write(ssl_, pending_.data(), static_cast<int>(pending_.size()));
      if (n > 0) {
        pending_.erase(0, static_cast<size_t>(n));
        if (pending_.empty()) return 1;
        continue;
      }
      int e = SSL_get_error(ssl_, n);
      short events = e == SSL_ERROR_WANT_WRITE ? POLLOUT : e == SSL_ERROR_WANT_READ ? POLLIN : 0;
      if (events == 0) {
        error_ = e == SSL_ERROR_SYSCALL && errno != 0 ? ErrnoText("TLS write", errno)
                                                      : SslErrors("TLS write");
        return -1;
      }
      int ready = WaitFor(socket_.fd(), events, Remaining(deadline));
      if (ready < 0) {
        error_ = ErrnoText("poll", errno);
        return -1;
      }
      if (ready == 0) return 0;
    }
  }

  Socket socket_;
  SSL_CTX* context_;
  SSL* ssl_;
  std::string pending_;
};

bool IsAddress(const std::string& host) {
  in6_addr any;
  return ::inet_pton(AF_INET, host.c_str(), &any) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &any) == 1;
}

std::unique_ptr<NetLink> OpenTls(int fd, const LinkTarget& target, Clock::time_point deadline,
                                 std::string* error) {
  Socket owned(fd);
  ERR_clear_error();
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) {
    *error = SslErrors("TLS context");
    return nullptr;
  }
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(context, SSL_CTX_free);
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (target.caFile.empty() ||
      SSL_CTX_load_verify_locations(context, target.caFile.c_str(), nullptr) != 1) {
    *error = SslErrors(("CA file " + target.caFile).c_str());
    return nullptr;
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(context);
  if (ssl == nullptr) {
    *error = SslErrors("TLS session");
    return nullptr;
  }
  std::unique_ptr<SSL, void (*)(SSL*)> session(ssl, SSL_free);
  bool named = !IsAddress(target.host);
  if (named) {
    SSL_set_tlsext_host_name(ssl, target.host.c_str());
    SSL_set1_host(ssl, target.host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str());
  }
  SSL_set_fd(ssl, owned.fd());
  for (;;) {
    ERR_clear_error();
    int r = SSL_connect(ssl);
    if (r == 1) break;
    int e = SSL_get_error(ssl, r);
    short events = e == SSL_ERROR_WANT_WRITE ? POLLOUT : e == SSL_ERROR_WANT_READ ? POLLIN : 0;
    if (events == 0) {
      long verify = SSL_get_verify_result(ssl);
      *error = verify != X509_V_OK ? std::string("certificate of ") + target.host + ": " +
                                         X509_verify_cert_error_string(verify)
                                   : SslErrors("TLS handshake");
      return nullptr;
    }
    int ready = WaitFor(owned.fd(), events, Remaining(deadline));
    if (ready <= 0) {
      *error = ready == 0 ? "TLS handshake: timed out" : ErrnoText("poll", errno);
      return nullptr;
    }
  }
  return std::make_unique<TlsLink>(owned.Release(), ctx.release(), session.release());
}

}  // namespace

std::unique_ptr<NetLink> OpenNetLink(const LinkTarget& target, int timeoutMs, std::string* error) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int type = target.kind == LinkKind::kUdp ? SOCK_DGRAM : SOCK_STREAM;
  int fd = Connect(target, type, deadline, error);
  if (fd < 0) return nullptr;
  switch (target.kind) {
    case LinkKind::kUdp:
      return std::make_unique<UdpLink>(fd);
    case LinkKind::kTls:
      return OpenTls(fd, target, deadline, error);
    case LinkKind::kTcp:
      break;
  }
  return std::make_unique<TcpLink>(fd);
}

}  // namespace platform
