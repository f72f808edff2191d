// The crypto module's entry: digests, random bytes, the self-signed identity,
// and the TLS parts of the other files behind one object.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <new>

#include "platform/linux/crypto/crypto_entry.h"

namespace platform::crypto {
namespace {

// The text is copied out because the buffer behind BIO_get_mem_data belongs to the BIO, so this
// must run before BIO_free. The length comes from the BIO, not from a terminator; an empty BIO
// gives an empty string.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// `value` uses the library's configuration syntax, for example "critical,CA:FALSE". The
// certificate stands as both issuer and subject in the context because it signs itself. False
// leaves the certificate without the extension.
bool AddExtension(X509* certificate, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (extension == nullptr) return false;
  // X509_add_ext stores a copy (-1 appends it), so the extension is freed here whether or not that
  // worked.
  bool ok = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return ok;
}

// Every call catches what it might raise: nothing but results crosses into
// the program, whose C++ runtime is not this module's.
class Module final : public CryptoModule {
 public:
  explicit Module(const CryptoSocketCalls& calls) : calls_(calls) {}

  std::unique_ptr<TlsConfig> ServerTls(std::string_view certificatePem, std::string_view keyPem,
                                       std::string& error) const override {
    try {
      return NewServerTls(calls_, certificatePem, keyPem, error);
    } catch (const std::bad_alloc&) {
      error = "out of memory";
      return nullptr;
    }
  }

  std::unique_ptr<TlsConfig> ClientTls(const std::string& caFile,
                                       std::string& error) const override {
    try {
      return NewClientTls(calls_, caFile, error);
    } catch (const std::bad_alloc&) {
      error = "out of memory";
      return nullptr;
    }
  }

  bool MakeSelfSigned(const std::string& commonName, long backdateSeconds, long validSeconds,
                      std::string& certificatePem, std::string& keyPem,
                      std::string& error) const override {
    try {
      return SelfSigned(commonName, backdateSeconds, validSeconds, certificatePem, keyPem, error);
    } catch (const std::bad_alloc&) {
      error = "out of memory";
      return false;
    }
  }

  std::string PemFingerprint(std::string_view certificatePem) const override {
    try {
      // The BIO reads the caller's bytes in place and by length, so the view needs no terminator.
      // Only the first certificate is read when the text holds several.
      BIO* text = BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size()));
      X509* certificate = PEM_read_bio_X509(text, nullptr, nullptr, nullptr);
      BIO_free(text);
      // Text that does not parse leaves errors queued on this thread; a later LibraryError would
      // otherwise report them as its own.
      ERR_clear_error();
      std::string fingerprint = CertificateFingerprint(certificate);
      X509_free(certificate);
      return fingerprint;
    } catch (const std::bad_alloc&) {
      return "";
    }
  }

  std::unique_ptr<NetLink> OpenTlsLink(int socket, const LinkTarget& target, int timeoutMs,
                                       std::string* error) const override {
    try {
      return NewTlsLink(socket, target, timeoutMs, error);
    } catch (const std::bad_alloc&) {
      *error = "out of memory";
      return nullptr;
    }
  }

  // The same password, salt, iteration count and digest size give the same digest. SHA-256 yields
  // 32 bytes a block and each block costs the full iteration count, so 64 digest bytes take twice
  // the work of 32.
  bool Pbkdf2Sha256(std::string_view password, const uint8_t* salt, size_t saltBytes,
                    int iterations, uint8_t* digest, size_t digestBytes) const override {
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt,
                             static_cast<int>(saltBytes), iterations, EVP_sha256(),
                             static_cast<int>(digestBytes), digest) == 1;
  }

  // Taking the digest as a reference to an array of 32 makes a buffer of another size fail to
  // compile.
  bool Sha256(const void* data, size_t size, uint8_t (&digest)[32]) const override {
    return SHA256(static_cast<const unsigned char*>(data), size, digest) != nullptr;
  }

  // On false the buffer must not be used as random data.
  bool RandomBytes(uint8_t* buffer, size_t size) const override {
    return RAND_bytes(buffer, static_cast<int>(size)) == 1;
  }

  // The time taken does not depend on where the bytes differ, as it may with memcmp, so secrets
  // can be compared. Both sides must hold `size` bytes; a size of 0 compares equal.
  bool SameBytes(const void* a, const void* b, size_t size) const override {
    return CRYPTO_memcmp(a, b, size) == 0;
  }

 private:
  // Everything is allocated first, each later stage runs only while `ok` holds, and a single exit
  // frees it all. The two PEM strings are written only on success, `error` only on failure.
  static bool SelfSigned(const std::string& name, long backdateSeconds, long validSeconds,
                         std::string& certificatePem, std::string& keyPem, std::string& error) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    BIO* keyText = BIO_new(BIO_s_secmem());
    BIO* certificateText = BIO_new(BIO_s_mem());
    std::string dnsName = "DNS:" + name;
    unsigned char serial[16];
    bool ok = key != nullptr && certificate != nullptr && keyText != nullptr &&
              certificateText != nullptr && RAND_bytes(serial, sizeof serial) == 1;
    if (ok) {
      // A first byte of 0xC3 becomes 0x43, which leaves 127 random bits; with the top bit clear
      // the number needs no extra leading byte when encoded.
      serial[0] &= 0x7F;  // a positive number
      BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
      ok = number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
      BN_free(number);
    }
    if (ok) {
      X509_NAME* subject = X509_get_subject_name(certificate);
      // Version 2 is the encoding of X.509 v3, which the extensions need. Both times count from
      // now: a backdate of 3600 and a validity of 86400 span 90000 seconds. The signature covers
      // the fields set before it, so any new field belongs above X509_sign, and the certificate is
      // written out only after it. A common name over 64 characters fails here.
      ok = X509_set_version(certificate, 2) == 1 &&
           X509_gmtime_adj(X509_getm_notBefore(certificate), -backdateSeconds) != nullptr &&
           X509_gmtime_adj(X509_getm_notAfter(certificate), validSeconds) != nullptr &&
           X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                      reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                                      0) == 1 &&
           X509_set_issuer_name(certificate, subject) == 1 &&
           X509_set_pubkey(certificate, key) == 1 &&
           AddExtension(certificate, NID_basic_constraints, "critical,CA:FALSE") &&
           AddExtension(certificate, NID_subject_alt_name, dnsName.c_str()) &&
           X509_sign(certificate, key, EVP_sha256()) > 0 &&
           PEM_write_bio_PrivateKey(keyText, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
           PEM_write_bio_X509(certificateText, certificate) == 1;
    }
    if (ok) {
      keyPem = BioText(keyText);
      certificatePem = BioText(certificateText);
    } else {
      // The text carries the numeric code of the oldest queued error; the rest are dropped so that
      // they do not show up in a later call.
      error = "cannot make a TLS key and certificate: " + std::to_string(ERR_get_error());
      ERR_clear_error();
    }
    // These free functions accept null, so a failed allocation above needs no path of its own.
    BIO_free(certificateText);
    BIO_free(keyText);  // the secure heap wipes what it held
    X509_free(certificate);
    EVP_PKEY_free(key);
    return ok;
  }

  // A copy, so the caller's table need not outlive the entry call; the functions it points to
  // must.
  const CryptoSocketCalls calls_;
};

}  // namespace
}  // namespace platform::crypto

// The C linkage keeps the symbol's name unmangled, so it can be looked up by its plain name. The
// caller does not own the result and must not delete it.
extern "C" __attribute__((visibility("default"))) const platform::CryptoModule*
TransportServiceCryptoModule(int interfaceVersion, const platform::CryptoSocketCalls* calls) {
  // The version is compared before the table is touched, since another version may lay it out
  // differently.
  if (interfaceVersion != platform::kCryptoInterfaceVersion || calls == nullptr) return nullptr;
  // Built once, on the first accepted call; later calls get the same object, and the table they
  // pass is ignored.
  static const platform::crypto::Module module(*calls);
  return &module;
}
