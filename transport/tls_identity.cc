#include "transport/tls_identity.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>

#include "platform/devicefile.h"
#include "platform/devicefs.h"
#include "platform/host_file.h"
#include "platform/host_name.h"
#include "platform/text.h"

namespace {

// A PEM file is a few KiB; anything far larger is not one.
constexpr uint64_t kMaxPemBytes = 256 * 1024;
constexpr long kValidSeconds = 20L * 365 * 24 * 60 * 60;
// A clock set a little behind the station's must not make it "not yet valid".
constexpr long kBackdateSeconds = 60 * 60;

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

bool AddExtension(X509* certificate, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (extension == nullptr) return false;
  bool ok = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return ok;
}

// A name the certificate can carry: letters, digits, '-' and '.'.
std::string CertificateName(const std::string& name) {
  std::string out;
  for (char c : name) {
    bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.';
    if (fits) out += c;
  }
  return out.empty() ? "panel" : out;
}

bool ReadText(const std::string& path, std::string& text, std::string& error) {
  platform::HostFileInfo info;
  platform::FsResult result = platform::ReadHostFile(path, kMaxPemBytes, info, [&](uint64_t size) {
    text.resize(static_cast<size_t>(size));
    return reinterpret_cast<uint8_t*>(text.data());
  });
  if (result.ok()) return true;
  error = path + ": " + platform::WideToUtf8(platform::DescribeResult(result));
  return false;
}

bool WriteText(const std::string& path, const std::string& text, std::string& error) {
  platform::FsResult result = platform::ReplacePrivateHostFile(
      path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (result.ok()) return true;
  error = "cannot write " + path + ": " + platform::WideToUtf8(platform::DescribeResult(result));
  return false;
}

void Wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

PanelTls FromPem(const std::string& certificatePem, const std::string& keyPem, std::string source) {
  PanelTls tls;
  tls.context = TlsContext::ForServer(certificatePem, keyPem, tls.error);
  if (!tls.context) {
    tls.error = source + ": " + tls.error;
    return tls;
  }
  tls.fingerprint = PemFingerprint(certificatePem);
  tls.source = std::move(source);
  return tls;
}

}  // namespace

TlsIdentity::~TlsIdentity() { Wipe(keyPem); }

std::optional<TlsIdentity> MakeSelfSignedIdentity(const std::string& commonName,
                                                  std::string& error) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  BIO* keyText = BIO_new(BIO_s_secmem());
  BIO* certificateText = BIO_new(BIO_s_mem());
  std::string name = CertificateName(commonName);
  std::string dnsName = "DNS:" + name;
  unsigned char serial[16];
  bool ok = key != nullptr && certificate != nullptr && keyText != nullptr &&
            certificateText != nullptr && RAND_bytes(serial, sizeof serial) == 1;
  if (ok) {
    serial[0] &= 0x7F;  // a positive number
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    ok = number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
    BN_free(number);
  }
  if (ok) {
    X509_NAME* subject = X509_get_subject_name(certificate);
    ok = X509_set_version(certificate, 2) == 1 &&
         X509_gmtime_adj(X509_getm_notBefore(certificate), -kBackdateSeconds) != nullptr &&
         X509_gmtime_adj(X509_getm_notAfter(certificate), kValidSeconds) != nullptr &&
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
  std::optional<TlsIdentity> identity;
  if (ok) {
    identity.emplace();
    identity->keyPem = BioText(keyText);
    identity->certificatePem = BioText(certificateText);
  } else {
    error = "cannot make a TLS key and certificate: " + std::to_string(ERR_get_error());
    ERR_clear_error();
  }
  BIO_free(certificateText);
  BIO_free(keyText);  // the secure heap wipes what it held
  X509_free(certificate);
  EVP_PKEY_free(key);
  return identity;
}

std::string DefaultTlsStateFolder() {
  std::string root = platform::DeviceRoot();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root.empty() ? std::string() : root + "-private";
}

PanelTls LoadPanelTls(const std::string& certificatePath, const std::string& keyPath,
                      const std::string& stateFolder) {
  PanelTls tls;
  std::string certificatePem;
  std::string keyPem;
  if (!certificatePath.empty() || !keyPath.empty()) {
    if (certificatePath.empty() || keyPath.empty()) {
      tls.error = "TLSCertificate and TLSKey go together; only one of them is set";
      return tls;
    }
    if (ReadText(certificatePath, certificatePem, tls.error) &&
        ReadText(keyPath, keyPem, tls.error)) {
      tls = FromPem(certificatePem, keyPem, certificatePath);
    }
    Wipe(keyPem);
    return tls;
  }
  if (stateFolder.empty()) {
    tls.error = "no folder for the TLS key (no device root)";
    return tls;
  }
  platform::FsResult folder = platform::MakePrivateHostFolder(stateFolder);
  if (!folder.ok()) {
    tls.error = "the TLS state folder " + stateFolder + ": " +
                platform::WideToUtf8(platform::DescribeResult(folder));
    return tls;
  }
  const std::string keyFile = stateFolder + "/" + kTlsKeyFile;
  const std::string certificateFile = stateFolder + "/" + kTlsCertificateFile;
  platform::HostFileInfo info;
  bool made = platform::GetHostFileInfo(keyFile, info).error == platform::FsError::kNotFound;
  if (made) {
    std::optional<TlsIdentity> identity =
        MakeSelfSignedIdentity(platform::WideToUtf8(platform::ResolveHostName()), tls.error);
    if (!identity) return tls;
    // The certificate first: a key without one is made again, never the reverse.
    if (!WriteText(certificateFile, identity->certificatePem, tls.error) ||
        !WriteText(keyFile, identity->keyPem, tls.error)) {
      return tls;
    }
  }
  if (ReadText(certificateFile, certificatePem, tls.error) &&
      ReadText(keyFile, keyPem, tls.error)) {
    tls = FromPem(certificatePem, keyPem, (made ? "made in " : "") + stateFolder);
  }
  Wipe(keyPem);
  return tls;
}
