// What the crypto module's files share inside the module, and its one export.
#ifndef PLATFORM_LINUX_CRYPTO_CRYPTO_ENTRY_H_
#define PLATFORM_LINUX_CRYPTO_CRYPTO_ENTRY_H_

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/crypto_module.h"

extern "C" const platform::CryptoModule* TransportServiceCryptoModule(
    int interfaceVersion, const platform::CryptoSocketCalls* calls);

namespace platform::crypto {

// The library's first queued error in its words (empty without one); the
// queue is emptied.
std::string LibraryError();
std::string CertificateFingerprint(X509* certificate);

std::unique_ptr<TlsConfig> NewServerTls(const CryptoSocketCalls& calls,
                                        std::string_view certificatePem, std::string_view keyPem,
                                        std::string& error);
std::unique_ptr<TlsConfig> NewClientTls(const CryptoSocketCalls& calls, const std::string& caFile,
                                        std::string& error);
std::unique_ptr<NetLink> NewTlsLink(int socket, const LinkTarget& target, int timeoutMs,
                                    std::string* error);

}  // namespace platform::crypto

#endif  // PLATFORM_LINUX_CRYPTO_CRYPTO_ENTRY_H_
