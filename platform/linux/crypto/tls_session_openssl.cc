// The TLS 1.3 sessions of the panel's TLS port and of the station's --tls.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>

#include "platform/linux/crypto/crypto_entry.h"

namespace platform::crypto {
namespace {

constexpr size_t kReadBufferBytes = 128 * 1024;

// The socket behind a session, without a descriptor call of the library's
// own: reads and writes never block, and the socket is closed by its owner.
struct SocketBio {
  int socket;
  const CryptoSocketCalls* calls;
};

SocketBio* SocketOf(BIO* bio) { return static_cast<SocketBio*>(BIO_get_data(bio)); }

// Zero from receiveAvailable means nothing has arrived yet: the retry flag with -1 makes
// SSL_get_error answer SSL_ERROR_WANT_READ. A negative result passes on without the flag and ends
// as a failure of the session.
int SocketRead(BIO* bio, char* buffer, int size) {
  BIO_clear_retry_flags(bio);
  SocketBio* s = SocketOf(bio);
  long n = s->calls->receiveAvailable(s->socket, buffer, static_cast<size_t>(size));
  if (n == 0) BIO_set_retry_read(bio);
  return n == 0 ? -1 : static_cast<int>(n);
}

int SocketWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  SocketBio* s = SocketOf(bio);
  long n = s->calls->sendSome(s->socket, data, static_cast<size_t>(length));
  if (n == 0) BIO_set_retry_write(bio);
  return n == 0 ? -1 : static_cast<int>(n);
}

// The library flushes the BIO during the handshake and takes anything but success as a write still
// pending, so the flush must answer 1 although nothing is buffered here. Zero says that the other
// commands are not supported.
long SocketControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int SocketCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int SocketDestroy(BIO* bio) {
  delete SocketOf(bio);
  BIO_set_data(bio, nullptr);
  return 1;
}

const BIO_METHOD* SocketMethod() {
  // Built once, on the first call, and shared by the sessions. It stays for the life of the
  // process, since a BIO keeps pointing to its method.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "platform socket");
    BIO_meth_set_write(m, SocketWrite);
    BIO_meth_set_read(m, SocketRead);
    BIO_meth_set_ctrl(m, SocketControl);
    BIO_meth_set_create(m, SocketCreate);
    BIO_meth_set_destroy(m, SocketDestroy);
    return m;
  }();
  return method;
}

SSL_CTX* NewContext(bool server, std::string& error) {
  SSL_CTX* context = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (context == nullptr) {
    error = "no TLS context: " + LibraryError();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
  // AES-128-GCM first: as safe for this link, and a third cheaper per byte
  // than AES-256 on a panel's processor, which a project push is made of.
  if (SSL_CTX_set_ciphersuites(context,
                               "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                               "TLS_CHACHA20_POLY1305_SHA256") != 1) {
    error = "no TLS 1.3 cipher suite: " + LibraryError();
    SSL_CTX_free(context);
    return nullptr;
  }
  // A session is one connection; tickets would only be bytes no station uses.
  SSL_CTX_set_num_tickets(context, 0);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_RELEASE_BUFFERS);
  // With read-ahead, one receive takes many records: a 64 MiB push would
  // otherwise cost a system call per 16 KiB record. The buffer goes back
  // while the connection is idle (SSL_MODE_RELEASE_BUFFERS).
  SSL_CTX_set_default_read_buffer_len(context, kReadBufferBytes);
  return context;
}

class Session : public TlsSession {
 public:
  Session(SSL* ssl, int socket, const CryptoSocketCalls& calls) : ssl_(ssl) {
    BIO* bio = BIO_new(SocketMethod());
    BIO_set_data(bio, new SocketBio{socket, &calls});
    // Given the same BIO for both directions, SSL_set_bio takes over a single reference, so
    // SSL_free releases it and no separate BIO_free is needed.
    SSL_set_bio(ssl_, bio, bio);
    // Whole records at once: a 64 MiB push costs a read per 16 KiB record less.
    SSL_set_read_ahead(ssl_, 1);
  }
  ~Session() override {
    // The error queue belongs to the thread, not to the session: an entry left here could make
    // SSL_get_error report a failure for another session on the same thread.
    ERR_clear_error();
    SSL_free(ssl_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Does not wait: on kWantRead or kWantWrite the caller waits until the socket is ready that way
  // and calls again, until kDone or kFailed.
  TlsStep Handshake() override {
    int r = SSL_do_handshake(ssl_);
    if (r == 1) return TlsStep::kDone;
    switch (SSL_get_error(ssl_, r)) {
      case SSL_ERROR_WANT_READ:
        return TlsStep::kWantRead;
      case SSL_ERROR_WANT_WRITE:
        return TlsStep::kWantWrite;
      default:
        NoteFailure(r);
        return TlsStep::kFailed;
    }
  }

  // Records read ahead of the socket are taken until the socket has no more,
  // so that nothing complete is left where only a socket wait would look.
  long Read(void* buffer, size_t size) override {
    // A failure found after some bytes is held back for one call: with 100 bytes decrypted before
    // the peer closes, one Read returns 100 and the next -1. Zero means that nothing is there yet,
    // not the end.
    if (failed_) return -1;
    auto* p = static_cast<uint8_t*>(buffer);
    size_t total = 0;
    drained_ = false;
    while (total < size) {
      size_t got = 0;
      int r = SSL_read_ex(ssl_, p + total, size - total, &got);
      if (r == 1) {
        total += got;
        continue;
      }
      int code = SSL_get_error(ssl_, r);
      if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        // The library could not complete another record, so HasBuffered must not count a fragment
        // of one as readable.
        drained_ = true;
        break;
      }
      NoteFailure(r);
      failed_ = true;
      return total > 0 ? static_cast<long>(total) : -1;
    }
    return static_cast<long>(total);
  }

  // True after a failure too, so that the caller comes back for the -1 instead of waiting on a
  // socket that may stay silent. With drained_ set, pending bytes are just part of a record;
  // counting them would make the caller loop without progress.
  bool HasBuffered() const override { return failed_ || (!drained_ && SSL_has_pending(ssl_) == 1); }

  // kDone can mean fewer bytes than length; the caller goes on from written. After kWantWrite or
  // kWantRead the same buffer must be passed again, with at least the same length, since the
  // library may hold a record made from it and refuses a moved buffer.
  TlsStep WriteSome(const void* data, size_t length, size_t* written) override {
    *written = 0;
    int r = SSL_write_ex(ssl_, data, length, written);
    if (r == 1) return TlsStep::kDone;
    int code = SSL_get_error(ssl_, r);
    if (code == SSL_ERROR_WANT_WRITE) return TlsStep::kWantWrite;
    if (code == SSL_ERROR_WANT_READ) return TlsStep::kWantRead;
    NoteFailure(r);
    return TlsStep::kFailed;
  }

  std::string PeerFingerprint() const override {
    X509* certificate = SSL_get1_peer_certificate(ssl_);
    std::string fingerprint = CertificateFingerprint(certificate);
    X509_free(certificate);
    return fingerprint;
  }
  const std::string& FailureText() const override { return failure_; }
  bool PeerRejected() const override { return rejected_; }

 private:
  void NoteFailure(int result) {
    // Must come before LibraryError, which empties the error queue that SSL_get_error looks at.
    int code = SSL_get_error(ssl_, result);
    std::string library = LibraryError();
    if (code == SSL_ERROR_SSL && SSL_get_verify_result(ssl_) != X509_V_OK) {
      failure_ = std::string("the certificate is refused: ") +
                 X509_verify_cert_error_string(SSL_get_verify_result(ssl_));
      rejected_ = true;
    } else if (!library.empty()) {
      failure_ = library;
    } else if (code == SSL_ERROR_ZERO_RETURN || code == SSL_ERROR_SYSCALL) {
      failure_ = "the peer ended the connection";
    } else {
      failure_ = "TLS error " + std::to_string(code);
    }
  }

  SSL* ssl_;
  std::string failure_;
  bool rejected_ = false;
  // The last Read (or the handshake) stopped because the socket had no more.
  bool drained_ = false;
  // A failure seen after bytes that Read returned first.
  bool failed_ = false;
};

class Config : public TlsConfig {
 public:
  Config(SSL_CTX* context, bool verifies, const CryptoSocketCalls& calls)
      : context_(context), verifies_(verifies), calls_(calls) {}
  // Sessions may outlive their Config, as SSL_new takes its own reference to the context; calls_
  // is a plain reference, and what it names must outlive both.
  ~Config() override { SSL_CTX_free(context_); }
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  bool VerifiesPeer() const override { return verifies_; }

  std::unique_ptr<TlsSession> Accept(int socket) const override {
    SSL* ssl = SSL_new(context_);
    if (ssl == nullptr) return nullptr;
    SSL_set_accept_state(ssl);
    return std::make_unique<Session>(ssl, socket, calls_);
  }

  std::unique_ptr<TlsSession> Connect(int socket, const std::string& host,
                                      bool hostIsAddress) const override {
    SSL* ssl = SSL_new(context_);
    if (ssl == nullptr) return nullptr;
    SSL_set_connect_state(ssl);
    if (!hostIsAddress) SSL_set_tlsext_host_name(ssl, host.c_str());
    if (verifies_) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      // Ties the certificate to this host; a valid chain alone would let any certificate of the CA
      // stand for it. An address is compared with the certificate's IP entries and must parse,
      // else there is no session.
      int named = hostIsAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
      if (named != 1) {
        SSL_free(ssl);
        return nullptr;
      }
    }
    return std::make_unique<Session>(ssl, socket, calls_);
  }

 private:
  SSL_CTX* context_;
  bool verifies_;
  const CryptoSocketCalls& calls_;
};

}  // namespace

// Takes the oldest entry of this thread's error queue and drops the others, so that a later
// SSL_get_error starts from an empty queue. An empty text means there was no entry.
std::string LibraryError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Yields "SHA256:" and 32 pairs of hex digits with colons between them, 102 characters in all; a
// null certificate or a failed digest gives an empty text.
std::string CertificateFingerprint(X509* certificate) {
  if (certificate == nullptr) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return "";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text = "SHA256:";
  for (unsigned int i = 0; i < length; ++i) {
    if (i > 0) text += ':';
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

std::unique_ptr<TlsConfig> NewServerTls(const CryptoSocketCalls& calls,
                                        std::string_view certificatePem, std::string_view keyPem,
                                        std::string& error) {
  SSL_CTX* context = NewContext(true, error);
  if (context == nullptr) return nullptr;
  // From here on result owns the context, so each early return below frees it.
  auto result = std::make_unique<Config>(context, false, calls);
  BIO* certificates =
      BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size()));
  X509* leaf = PEM_read_bio_X509(certificates, nullptr, nullptr, nullptr);
  // The first certificate in the text must be the server's own. The context takes its own
  // reference, so leaf is freed either way.
  bool ok = leaf != nullptr && SSL_CTX_use_certificate(context, leaf) == 1;
  X509_free(leaf);
  // Any further certificates are the chain up to the plant's CA.
  while (ok) {
    X509* next = PEM_read_bio_X509(certificates, nullptr, nullptr, nullptr);
    if (next == nullptr) break;
    // On success the context takes over next without a further reference, so it is freed here just
    // on failure.
    if (SSL_CTX_add0_chain_cert(context, next) != 1) {
      X509_free(next);
      ok = false;
    }
  }
  BIO_free(certificates);
  ERR_clear_error();  // the end of the PEM text reads as an error
  if (!ok) {
    error = "the certificate cannot be read";
    return nullptr;
  }
  BIO* keyText = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyText, nullptr, nullptr, nullptr);
  BIO_free(keyText);
  if (key == nullptr) {
    ERR_clear_error();
    error = "the private key cannot be read";
    return nullptr;
  }
  ok = SSL_CTX_use_PrivateKey(context, key) == 1 && SSL_CTX_check_private_key(context) == 1;
  EVP_PKEY_free(key);
  if (!ok) {
    error = "the private key does not belong to the certificate: " + LibraryError();
    return nullptr;
  }
  return result;
}

std::unique_ptr<TlsConfig> NewClientTls(const CryptoSocketCalls& calls, const std::string& caFile,
                                        std::string& error) {
  SSL_CTX* context = NewContext(false, error);
  if (context == nullptr) return nullptr;
  // An empty caFile makes a client that accepts any certificate; VerifiesPeer then answers false,
  // and PeerFingerprint still tells which one was shown.
  auto result = std::make_unique<Config>(context, !caFile.empty(), calls);
  if (caFile.empty()) {
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    return result;
  }
  if (SSL_CTX_load_verify_locations(context, caFile.c_str(), nullptr) != 1) {
    error = "cannot read the CA file " + caFile + ": " + LibraryError();
    return nullptr;
  }
  // With this mode a bad chain or a host mismatch ends the handshake with kFailed, and NoteFailure
  // sets rejected_.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  return result;
}

}  // namespace platform::crypto
