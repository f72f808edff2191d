// TLS 1.3 over one connected TCP socket of the platform: the panel's TLS port
// and the station's --tls. The socket stays its owner's (CBlockingSocket
// closes it); the channel reads and writes it without ever blocking, through
// platform::ReceiveAvailable and platform::SendSome, so every wait remains a
// readiness wait of the caller with the caller's time-out and wake event.
//
// The library's work is done by the crypto module (platform/crypto_module.h),
// loaded when the first context is made; without it no context is made, and
// the error says why.
//
// Threads: one thread uses a channel; a context is shared read-only by the
// channels made from it.
#ifndef TRANSPORT_TLS_CHANNEL_H_
#define TRANSPORT_TLS_CHANNEL_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace platform {
class TlsConfig;
class TlsSession;
}  // namespace platform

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

  bool VerifiesPeer() const;
  const platform::TlsConfig& Config() const { return *config_; }

 private:
  explicit TlsContext(std::unique_ptr<platform::TlsConfig> config);
  std::unique_ptr<platform::TlsConfig> config_;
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
  const std::string& FailureText() const;
  // The handshake failed because the peer's certificate did not pass the
  // verification (not vouched for by the CA file, or naming another host).
  bool PeerRejected() const;

 private:
  TlsChannel(std::shared_ptr<TlsContext> context, std::unique_ptr<platform::TlsSession> session,
             int socket);

  // Declared before the session, which its settings must outlive.
  std::shared_ptr<TlsContext> context_;
  std::unique_ptr<platform::TlsSession> session_;
  int socket_;
};

// "SHA256:" and the 32 bytes of the SHA-256 digest of the DER form of the
// first certificate of a PEM text, in upper-case hex pairs joined by ':' (as
// the usual tools show a certificate's SHA-256 fingerprint); empty when it
// holds none or the crypto module cannot be loaded.
std::string PemFingerprint(std::string_view certificatePem);

#endif  // TRANSPORT_TLS_CHANNEL_H_
