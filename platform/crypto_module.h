// The code that needs the crypto library lives in a module of its own,
// "libtransport-service-crypto.so", which the service program loads on the
// first call that needs it: a password set or checked, the TLS port, a TLS
// link of the forwarder. A panel that has none of them never maps the crypto
// library, whose loading and relocation was a third of a start.
//
// The module is taken from one place only, found from this program's own
// file: beside it (the build tree) or in the package's library folder
// relative to it (see CryptoModulePlaces). Nothing in the environment
// chooses another one. When it cannot be loaded, every caller gets an error
// that says why; none of them ever takes that for success.
//
// A program that links the module's code in (the station) installs it with
// UseLinkedCryptoModule and loads nothing.
//
// Nothing crosses the boundary but this interface: no exception leaves the
// module, and the module is never unloaded, so what it made stays valid for
// the whole life of the process.
//
// Threads: CryptoModuleOrError from any thread; the module's calls from any
// thread, each object it makes used by one thread at a time (a TlsConfig is
// shared read-only by the sessions made from it).
#ifndef PLATFORM_CRYPTO_MODULE_H_
#define PLATFORM_CRYPTO_MODULE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net_link.h"

namespace platform {

// Raised whenever this interface changes, so that a module of another build
// is refused instead of called.
constexpr int kCryptoInterfaceVersion = 1;
constexpr char kCryptoModuleFile[] = "libtransport-service-crypto.so";
// What the module exports: given kCryptoInterfaceVersion and the calls it
// reads and writes a channel's socket with, the module, or null when it was
// built for another version.
constexpr char kCryptoModuleEntry[] = "TransportServiceCryptoModule";

// The program's non-blocking socket calls, with the meaning of
// platform::ReceiveAvailable and platform::SendSome (0: nothing now).
struct CryptoSocketCalls {
  long (*receiveAvailable)(int socket, void* buffer, size_t size);
  long (*sendSome)(int socket, const void* data, size_t length);
};

enum class TlsStep { kDone, kWantRead, kWantWrite, kFailed };

// One TLS 1.3 session over a connected socket that stays its owner's.
class TlsSession {
 public:
  virtual ~TlsSession() = default;
  virtual TlsStep Handshake() = 0;
  // Plain text bytes, as many as the records at hand give up to size; 0 when
  // none can be had now; -1 on failure or when the peer ended the session
  // (after the bytes before it were returned).
  virtual long Read(void* buffer, size_t size) = 0;
  // Whole records, or a failure, that wait inside the session.
  virtual bool HasBuffered() const = 0;
  // Takes what it can of data: kDone with *written set, kWantRead or
  // kWantWrite when the socket must be waited for first, kFailed.
  virtual TlsStep WriteSome(const void* data, size_t length, size_t* written) = 0;
  // "SHA256:" and the digest of the peer's certificate; empty without one.
  virtual std::string PeerFingerprint() const = 0;
  virtual const std::string& FailureText() const = 0;
  virtual bool PeerRejected() const = 0;
};

// The settings that the sessions of one side share.
class TlsConfig {
 public:
  virtual ~TlsConfig() = default;
  virtual bool VerifiesPeer() const = 0;
  // Null when the library cannot make a session.
  virtual std::unique_ptr<TlsSession> Accept(int socket) const = 0;
  // With a verifying config the certificate must name host: a DNS name, or
  // the dotted IPv4 address when hostIsAddress.
  virtual std::unique_ptr<TlsSession> Connect(int socket, const std::string& host,
                                              bool hostIsAddress) const = 0;
};

class CryptoModule {
 public:
  // TLS 1.3 only. Server: from a certificate (with any chain behind it) and
  // its private key in PEM. Client: with caFile empty any certificate is
  // taken. Null, error set, on failure.
  virtual std::unique_ptr<TlsConfig> ServerTls(std::string_view certificatePem,
                                               std::string_view keyPem,
                                               std::string& error) const = 0;
  virtual std::unique_ptr<TlsConfig> ClientTls(const std::string& caFile,
                                               std::string& error) const = 0;
  // A new P-256 key and a certificate for it signed by itself, naming
  // commonName (letters, digits, '-', '.') as subject and DNS name, valid from
  // backdateSeconds ago for validSeconds. False, error set, on failure.
  virtual bool MakeSelfSigned(const std::string& commonName, long backdateSeconds,
                              long validSeconds, std::string& certificatePem, std::string& keyPem,
                              std::string& error) const = 0;
  // "SHA256:" and the certificate's digest in upper-case hex pairs joined by
  // ':', of the first certificate of a PEM text; empty when it holds none.
  virtual std::string PemFingerprint(std::string_view certificatePem) const = 0;

  // The forwarder's TLS link over a connected non-blocking socket, which it
  // takes over (closed on failure too): the handshake within timeoutMs.
  virtual std::unique_ptr<NetLink> OpenTlsLink(int socket, const LinkTarget& target, int timeoutMs,
                                               std::string* error) const = 0;

  // PBKDF2-HMAC-SHA256 of password and salt into digest; false on failure.
  virtual bool Pbkdf2Sha256(std::string_view password, const uint8_t* salt, size_t saltBytes,
                            int iterations, uint8_t* digest, size_t digestBytes) const = 0;
  virtual bool Sha256(const void* data, size_t size, uint8_t (&digest)[32]) const = 0;
  // Bytes of the system's random generator; false when it fails.
  virtual bool RandomBytes(uint8_t* buffer, size_t size) const = 0;
  // Equal bytes, in a time that depends on size only.
  virtual bool SameBytes(const void* a, const void* b, size_t size) const = 0;

 protected:
  ~CryptoModule() = default;
};

// The module, loaded on the first call; null, with *error saying why, when
// it cannot be had.
const CryptoModule* CryptoModuleOrError(std::string* error);

// Where the module is looked for, relative to this program's folder, first
// to last.
std::vector<std::string> CryptoModulePlaces();

// This program's socket calls, for a module's entry.
const CryptoSocketCalls& ProgramSocketCalls();

// For a program that links the module's code in: that code's module, used
// from now on instead of any file. Call before the first use.
void UseLinkedCryptoModule(const CryptoModule* module);

// For test programs, which do not live beside the module: the file to load
// from now on, in place of the places above. A module loaded before stays
// loaded (what it made is still in use) but is no longer handed out.
void UseCryptoModuleFile(const std::string& path);

}  // namespace platform

#endif  // PLATFORM_CRYPTO_MODULE_H_
