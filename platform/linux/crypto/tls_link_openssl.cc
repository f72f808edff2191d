// The forwarder's TLS link to a collector: TLS 1.2 or later, the collector's
// certificate verified against the CA file and its name or address checked.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include "platform/linux/crypto/crypto_entry.h"
#include "platform/linux/link_socket.h"

namespace platform::crypto {
namespace {

using link::Clock;
using link::ErrnoText;
using link::Remaining;
using link::SendQueueBytes;
using link::Socket;
using link::WaitFor;

// One TLS record: larger writes only split later.
constexpr size_t kTlsChunk = 16384;

// Empties the thread's error queue, oldest first, into "what; error; error". With nothing queued
// the result is `what` alone.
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

class TlsLink : public NetLink {
 public:
  TlsLink(int fd, SSL_CTX* context, SSL* ssl) : socket_(fd), context_(context), ssl_(ssl) {}
  // The session is freed before socket_, a member, is destroyed. SSL_set_fd does not give the
  // session ownership of the descriptor, so SSL_free leaves it open.
  ~TlsLink() override {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
  }

  // Returns the number of bytes taken, 0 when an earlier chunk still blocks at the deadline
  // (nothing of `data` is taken then), or -1 on failure. Of 40000 bytes one call takes 16384; the
  // caller sends the rest again.
  long Send(std::string_view data, int milliseconds) override {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    // A write the library asked to repeat goes first, with the same bytes.
    if (!pending_.empty()) {
      int r = Flush(deadline);
      if (r <= 0) return r;
    }
    pending_.assign(data.substr(0, kTlsChunk));
    int r = Flush(deadline);
    // A result of 0 is no failure here: the unsent part stays in pending_ and the next Send starts
    // with it. Reporting it as not taken would make the caller send it twice.
    if (r < 0) return -1;
    // Bytes the library holds count as taken: they are sent before any other.
    return static_cast<long>(std::min(data.size(), kTlsChunk));
  }
  // All or nothing: the socket's queue holds encrypted records, whose size does not tell how many
  // of the caller's bytes remain. Unless both queues are empty, everything in `taken` counts as
  // unconfirmed.
  size_t Unconfirmed(size_t taken) override {
    return pending_.empty() && SendQueueBytes(socket_.fd()) == 0 ? 0 : taken;
  }
  bool PeerGone() override {
    // A timeout of 0 only looks; with nothing to read and no hang-up the peer counts as present.
    if (WaitFor(socket_.fd(), POLLIN | POLLRDHUP, 0) == 0) return false;
    char buffer[512];
    // Tickets and alerts arrive this way; a collector sends no data.
    int n = SSL_read(ssl_, buffer, sizeof buffer);
    if (n > 0) return false;
    int e = SSL_get_error(ssl_, n);
    // The library used up what had arrived without finding application data, so the connection
    // still stands.
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return false;
    error_ =
        e == SSL_ERROR_ZERO_RETURN ? "the collector closed the connection" : SslErrors("TLS read");
    return true;
  }

 private:
  // 1 written, 0 still pending at the deadline, -1 failed.
  int Flush(Clock::time_point deadline) {
    for (;;) {
      // SSL_get_error also looks at the thread's error queue, so a stale entry could turn a plain
      // wait into a failure.
      ERR_clear_error();
      int n = SSL_write(ssl_, pending_.data(), static_cast<int>(pending_.size()));
      if (n > 0) {
        // With partial writes enabled, n may be less than the whole; the loop goes on with the
        // remainder.
        pending_.erase(0, static_cast<size_t>(n));
        if (pending_.empty()) return 1;
        continue;
      }
      int e = SSL_get_error(ssl_, n);
      // The wait follows what the library asks for, as a TLS write may first have to read.
      // Anything else ends the link.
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
  // Plain bytes taken by Send and not yet written. Send refills it only when it is empty, so it
  // never exceeds kTlsChunk, and it stays unchanged between a blocked write and its repeat, as the
  // library requires.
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
  // Partial writes let Flush drop what has gone out; the moving buffer mode allows a repeated
  // write from another address, as pending_ may move its bytes.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // An empty CA file is refused, so no link is made without something to verify against. The error
  // is then just "CA file ".
  if (target.caFile.empty() ||
      SSL_CTX_load_verify_locations(context, target.caFile.c_str(), nullptr) != 1) {
    *error = SslErrors(("CA file " + target.caFile).c_str());
    return nullptr;
  }
  // With this mode a client handshake fails when the certificate does not verify.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(context);
  if (ssl == nullptr) {
    *error = SslErrors("TLS session");
    return nullptr;
  }
  std::unique_ptr<SSL, void (*)(SSL*)> session(ssl, SSL_free);
  // A name is sent to the server and checked against the certificate. The server name extension
  // does not carry addresses, so an address is only checked.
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
      // A failed verification gives the more useful reason, such as "certificate has expired", so
      // it goes before the library's errors.
      long verify = SSL_get_verify_result(ssl);
      *error = verify != X509_V_OK ? std::string("certificate of ") + target.host + ": " +
                                         X509_verify_cert_error_string(verify)
                                   : SslErrors("TLS handshake");
      return nullptr;
    }
    // One deadline covers the whole handshake, however many rounds it takes.
    int ready = WaitFor(owned.fd(), events, Remaining(deadline));
    if (ready <= 0) {
      *error = ready == 0 ? "TLS handshake: timed out" : ErrnoText("poll", errno);
      return nullptr;
    }
  }
  // From here the link owns the socket, context and session; until now the local owners held them
  // for the early returns.
  return std::make_unique<TlsLink>(owned.Release(), ctx.release(), session.release());
}

}  // namespace

std::unique_ptr<NetLink> NewTlsLink(int socket, const LinkTarget& target, int timeoutMs,
                                    std::string* error) {
  return OpenTls(socket, target, Clock::now() + std::chrono::milliseconds(timeoutMs), error);
}

}  // namespace platform::crypto
