// The certificate and key the panel shows on its TLS port. Unless the
// operator names the plant's own (profile keys TLSCertificate and TLSKey of
// SYS_REMOTE, host paths in PEM), the service makes a P-256 key and a
// certificate signed by itself at its first start with TLS and keeps both in
// its private state folder:
//   <folder>/tls-key.pem          the private key, 0600
//   <folder>/tls-certificate.pem  the certificate, 0600
// The folder lies beside the device root, never below it (see
// DefaultTlsStateFolder), so no station can list or fetch the key.
//
// Threads: any thread; nothing is kept between calls.
#ifndef TRANSPORT_TLS_IDENTITY_H_
#define TRANSPORT_TLS_IDENTITY_H_

#include <memory>
#include <optional>
#include <string>

#include "transport/tls_channel.h"

inline constexpr char16_t kTlsCertificateKey[] = u"TLSCertificate";
inline constexpr char16_t kTlsKeyKey[] = u"TLSKey";
inline constexpr char kTlsKeyFile[] = "tls-key.pem";
inline constexpr char kTlsCertificateFile[] = "tls-certificate.pem";

struct TlsIdentity {
  std::string certificatePem;
  std::string keyPem;  // wiped when the identity goes
  ~TlsIdentity();
};

// A new P-256 key and a certificate for it signed by itself, naming
// commonName as subject and DNS name, valid from an hour ago for 20 years.
// Nothing, error set, when the crypto module cannot be loaded or fails.
std::optional<TlsIdentity> MakeSelfSignedIdentity(const std::string& commonName,
                                                  std::string& error);

// Where the service keeps its made identity: "<device root>-private", the
// folder beside the root (the unit's second state directory).
std::string DefaultTlsStateFolder();

struct PanelTls {
  std::shared_ptr<TlsContext> context;  // null on failure
  std::string fingerprint;              // of the certificate shown
  std::string source;                   // where it came from, for the log
  std::string error;                    // why there is none
};

// The operator's certificate and key when both paths are given; else the
// identity in stateFolder, made there when missing.
PanelTls LoadPanelTls(const std::string& certificatePath, const std::string& keyPath,
                      const std::string& stateFolder);

#endif  // TRANSPORT_TLS_IDENTITY_H_
