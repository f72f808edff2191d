/*
 * Builds the panel's TLS context from PEM text, taken either from the operator's pair or from a
 * self-signed pair kept in the state folder. LoadPanelTls picks the source, and both routes read
 * their files with ReadText and end in FromPem. A failure comes back as a null context with the
 * reason in PanelTls::error. Key text is wiped after use, by Wipe here or by the TlsIdentity
 * destructor.
 */
#include "transport/tls_identity.h"

#include <cstdint>

#include "platform/crypto_module.h"
#include "platform/devicefile.h"
#include "platform/devicefs.h"
#include "platform/host_file.h"
#include "platform/host_name.h"
#include "platform/memory.h"
#include "platform/text.h"

namespace {

// A PEM file is a few KiB; anything far larger is not one.
constexpr uint64_t kMaxPemBytes = 256 * 1024;
// 7300 days, 630,720,000 seconds, which still fits a 32-bit long.
constexpr long kValidSeconds = 20L * 365 * 24 * 60 * 60;
// A clock set a little behind the station's must not make it "not yet valid".
constexpr long kBackdateSeconds = 60 * 60;

// A name the certificate can carry: letters, digits, '-' and '.'.
std::string CertificateName(const std::string& name) {
  // Other bytes are dropped, not replaced: "Press_3 A" gives "Press3A", and a name with nothing
  // left gives "panel".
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
  // The callback sizes text and hands out its buffer, so the file is read straight into the
  // string. After a failure text may already have been resized; don't use it.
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
  // Must come before clear(), which sets the size to 0 and need not erase the old characters.
  platform::WipeMemory(text.data(), text.size());
  text.clear();
}

PanelTls FromPem(const std::string& certificatePem, const std::string& keyPem, std::string source) {
  PanelTls tls;
  tls.context = TlsContext::ForServer(certificatePem, keyPem, tls.error);
  if (!tls.context) {
    tls.error = source + ": " + tls.error;
    return tls;
  }
  // Fingerprint and source are set only once the context exists.
  tls.fingerprint = PemFingerprint(certificatePem);
  tls.source = std::move(source);
  return tls;
}

}  // namespace

TlsIdentity::~TlsIdentity() { Wipe(keyPem); }

std::optional<TlsIdentity> MakeSelfSignedIdentity(const std::string& commonName,
                                                  std::string& error) {
  const platform::CryptoModule* crypto = platform::CryptoModuleOrError(&error);
  if (crypto == nullptr) return std::nullopt;
  std::optional<TlsIdentity> identity;
  identity.emplace();
  if (!crypto->MakeSelfSigned(CertificateName(commonName), kBackdateSeconds, kValidSeconds,
                              identity->certificatePem, identity->keyPem, error)) {
    identity.reset();
  }
  return identity;
}

std::string DefaultTlsStateFolder() {
  // Trailing slashes go first: "/srv/dev/" must give "/srv/dev-private", not "/srv/dev/-private"
  // inside the root.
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
    // Half a pair is an error, with no fallback to the self-signed identity.
    if (certificatePath.empty() || keyPath.empty()) {
      tls.error = "TLSCertificate and TLSKey go together; only one of them is set";
      return tls;
    }
    if (ReadText(certificatePath, certificatePem, tls.error) &&
        ReadText(keyPath, keyPem, tls.error)) {
      tls = FromPem(certificatePem, keyPem, certificatePath);
    }
    // Reached whether or not the reads and FromPem succeeded.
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
  // Only a key file reported as not found starts a new identity. Any other error leaves made
  // false, so an unreadable key is not replaced and the read below reports it.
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
  // A new pair is read back from disk too, so first and later starts take the same path.
  if (ReadText(certificateFile, certificatePem, tls.error) &&
      ReadText(keyFile, keyPem, tls.error)) {
    tls = FromPem(certificatePem, keyPem, (made ? "made in " : "") + stateFolder);
  }
  Wipe(keyPem);
  return tls;
}
