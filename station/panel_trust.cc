/*
 * Switches a connected client to TLS and decides whether to accept the peer, by a CA file or by
 * the fingerprint stored for its host and port. SecureLink first makes the handshake, then either
 * stops at the CA's verdict or reads the known panels, looks the host up and records it when new.
 * Lookup and update share one line scanner, so both settle on the same entry when a host is listed
 * twice. Early returns that set no verdict leave it at kFailed.
 */
#include "station/panel_trust.h"

#include "platform/devicefile.h"
#include "platform/host_file.h"
#include "platform/text.h"

namespace {

// A file of known panels larger than this is no such file.
constexpr uint64_t kMaxKnownPanelsBytes = 4 << 20;

std::string_view Trim(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

// Calls entry(begin, end, host, fingerprint) for each entry line.
template <typename F>
void ForEachEntry(std::string_view text, F entry) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = Trim(text.substr(at, end - at));
    if (!line.empty() && line.front() != '#') {
      size_t space = line.find_first_of(" \t");
      if (space != std::string_view::npos) {
        // The offsets span the raw line without its LF, so a caller can replace the line in place;
        // host and fingerprint are views into the same text. The fingerprint is never empty here,
        // as the trimmed line cannot end in a blank.
        entry(at, end, line.substr(0, space), Trim(line.substr(space)));
      }
    }
    at = end + 1;
  }
}

bool ReadKnown(const std::string& path, std::string& text, std::string& error) {
  platform::HostFileInfo info;
  platform::FsResult result =
      platform::ReadHostFile(path, kMaxKnownPanelsBytes, info, [&](uint64_t size) {
        text.resize(static_cast<size_t>(size));
        return reinterpret_cast<uint8_t*>(text.data());
      });
  // A missing file counts as read with no entries, so a first link can go on and create it.
  if (result.ok() || result.error == platform::FsError::kNotFound) return true;
  error = "cannot read " + path + ": " + platform::WideToUtf8(platform::DescribeResult(result));
  return false;
}

}  // namespace

std::string KnownFingerprint(std::string_view knownPanels, std::string_view hostPort) {
  std::string found;
  ForEachEntry(knownPanels, [&](size_t, size_t, std::string_view host, std::string_view print) {
    if (found.empty() && host == hostPort) found = print;
  });
  return found;
}

std::string WithKnownPanel(std::string knownPanels, std::string_view hostPort,
                           std::string_view fingerprint) {
  std::string line = std::string(hostPort) + " " + std::string(fingerprint);
  size_t begin = std::string::npos, end = 0;
  ForEachEntry(knownPanels, [&](size_t b, size_t e, std::string_view host, std::string_view) {
    if (begin == std::string::npos && host == hostPort) begin = b, end = e;
  });
  // The edit waits until the scan is over, since the scan works on a view of this string. In "a:1
  // X\nb:2 Y", setting b:2 to Z replaces offsets 6 to 11 and leaves the other line as it was.
  if (begin != std::string::npos) return knownPanels.replace(begin, end - begin, line);
  if (!knownPanels.empty() && knownPanels.back() != '\n') knownPanels += '\n';
  return knownPanels + line + "\n";
}

TrustOutcome SecureLink(StationClient& client, const std::string& host, uint16_t port,
                        const PanelTrust& trust) {
  TrustOutcome outcome;
  std::shared_ptr<TlsContext> context = TlsContext::ForClient(trust.caFile, outcome.error);
  if (!context) {
    client.Close();
    outcome.verdict = TrustVerdict::kBadCaFile;
    return outcome;
  }
  if (!client.StartTls(context, host)) {
    outcome.error = client.TlsError();
    if (client.TlsRejected()) outcome.verdict = TrustVerdict::kRejected;
    return outcome;
  }
  outcome.fingerprint = client.PeerFingerprint();
  if (outcome.fingerprint.empty()) {
    outcome.error = "the panel showed no certificate";
    client.Close();
    return outcome;
  }
  if (!trust.caFile.empty()) {
    outcome.verdict = TrustVerdict::kVerified;
    return outcome;
  }
  std::string text;
  if (!ReadKnown(trust.knownPanelsPath, text, outcome.error)) {
    client.Close();
    return outcome;
  }
  std::string hostPort = host + ":" + std::to_string(port);
  outcome.stored = KnownFingerprint(text, hostPort);
  if (outcome.stored == outcome.fingerprint) {
    outcome.verdict = TrustVerdict::kKnown;
    return outcome;
  }
  // A stored but different fingerprint ends the link without touching the file, so the old entry
  // keeps refusing this certificate until the file itself is changed.
  if (!outcome.stored.empty()) {
    client.Close();
    outcome.verdict = TrustVerdict::kChanged;
    return outcome;
  }
  std::string updated = WithKnownPanel(text, hostPort, outcome.fingerprint);
  platform::FsResult written = platform::ReplaceHostFile(
      trust.knownPanelsPath, reinterpret_cast<const uint8_t*>(updated.data()), updated.size());
  if (!written.ok()) {
    // Trusted without a record, the next link would be trusted blindly again.
    outcome.error = "cannot store the panel's fingerprint in " + trust.knownPanelsPath + ": " +
                    platform::WideToUtf8(platform::DescribeResult(written));
    client.Close();
    return outcome;
  }
  outcome.verdict = TrustVerdict::kLearned;
  return outcome;
}
