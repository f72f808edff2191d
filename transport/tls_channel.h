// TLS 1.3 over one connected TCP socket of the platform: the panel's TLS port
// and the station's --tls. The socket stays its owner's (CBlockingSocket
// closes it); the channel reads and writes it without ever blocking, through
// platform::ReceiveAvailable and platform::SendSome, so every wait remains a
// readiness wait of the caller with the caller's time-out and wake event.
//
// Threads: one thread uses a channel; a context is shared read-only by the
// channels made from it.
#ifndef TRANSPORT_TLS_CHANNEL_H_
#define TRANSPORT_TLS_CHANNEL_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct ssl_st;
struct ssl_ctx_st;
struct x509_st;

// The settings the channels of one side share.
class TlsContext {
 public:
  // The panel's side, TLS 1.3 only, from a certificate (with any chain behind
  // it) and its private key in PEM. Null, error set, when they cannot be read
  // or do not belong together.
  static std::shared_ptr<TlsContext> ForServer(std::string_view certificatePem,
                                               std::string_view keyPem, std::string& error);
  // The station's side. With caFile empty any certificate is taken and the
  // caller checks its fingerprint; otherwise the chain must lead to a
  // certificate of that file.
  static std::shared_ptr<TlsContext> ForClient(const std::string& caFile, std::string& error);

  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  bool VerifiesPeer() const { return verifies_; }
  ssl_ctx_st* Handle() const { return context_; }

 private:
  TlsContext(ssl_ctx_st* context, bool verifies) : context_(context), verifies_(verifies) {}
  ssl_ctx_st* context_;
  bool verifies_;
};

class TlsChannel {
 public:
  enum class Step { kDone, kWantRead, kWantWrite, kFailed };

  // The panel's end of an accepted socket.
  static std::unique_ptr<TlsChannel> Accepting(const std::shared_ptr<TlsContext>& context,
                                               int socket);
  // The station's end; with a verifying context the certificate must name
  // host (a DNS name or a dotted IPv4 address).
  static std::unique_ptr<TlsChannel> Connecting(const std::shared_ptr<TlsContext>& context,
                                                int socket, const std::string& host);
  ~TlsChannel();
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  // One step of the handshake as far as the socket's bytes allow; kWantRead
  // or kWantWrite: wait for the socket and call again.
  Step Handshake();
  // Bytes of plain text read, as many as the records at hand give up to
  // size; 0 when none can be had now; -1 on failure or when the peer ended
  // the link (after the bytes before it were returned).
  long Read(void* buffer, size_t size);
  // Whole records, or a failure, wait inside the channel that no wait on the
  // socket would show: call Read without waiting. False after a Read that
  // took everything there was (a part of a record waits for the socket).
  bool HasBuffered() const;
  // Writes every byte, waiting at most timeoutSeconds each time the socket
  // takes none; raises CBlockingSocketException ("Send timeout", "Send").
  void Write(const void* data, size_t length, int timeoutSeconds);
  // The peer's certificate's fingerprint (see CertificateFingerprint);
  // empty before the handshake or without one.
  std::string PeerFingerprint() const;
  // Why the handshake or the link failed, in the library's words.
  const std::string& FailureText() const { return failure_; }
  // The handshake failed because the peer's certificate did not pass the
  // verification (not vouched for by the CA file, or naming another host).
  bool PeerRejected() const { return rejected_; }

 private:
  TlsChannel(std::shared_ptr<TlsContext> context, ssl_st* ssl, int socket);
  void NoteFailure(int result);

  std::shared_ptr<TlsContext> context_;
  ssl_st* ssl_;
  int socket_;
  std::string failure_;
  bool rejected_ = false;
  // The last Read (or the handshake) stopped because the socket had no more.
  bool drained_ = false;
  // A failure seen after bytes that Read returned first.
  bool failed_ = false;
};

// "SHA256:" and the 32 bytes of the SHA-256 digest of the certificate's DER
// form in upper-case hex pairs joined by ':' (as `openssl x509 -fingerprint
// -sha256` shows them); empty for null.
std::string CertificateFingerprint(x509_st* certificate);
// The same for the first certificate of a PEM text; empty when it holds none.
std::string PemFingerprint(std::string_view certificatePem);

#endif  // TRANSPORT_TLS_CHANNEL_H_
