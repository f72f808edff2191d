// Whom a TLS link to a panel reached, as ssh users know it: a panel seen for
// the first time is trusted and its certificate's fingerprint stored; a later
// link to the same HOST:PORT must show the same certificate. With a CA file
// the certificate is verified against it instead (and must name the host),
// and nothing is stored.
//
// The known panels file, $XDG_CONFIG_HOME/station/known_panels (else
// ~/.config/station/known_panels), one panel a line:
//   HOST:PORT SHA256:AB:CD:...:EF
// HOST as the station was told it (a name and its address are different
// entries), the fingerprint as PemFingerprint writes it. Blank lines
// and lines starting with '#' are kept as they are.
//
// Threads: one thread; the file is read and rewritten whole.
#ifndef STATION_PANEL_TRUST_H_
#define STATION_PANEL_TRUST_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "station/station_client.h"

// The fingerprint the text stores for hostPort; empty when none.
std::string KnownFingerprint(std::string_view knownPanels, std::string_view hostPort);
// The text with hostPort's line set to fingerprint (replaced or appended).
std::string WithKnownPanel(std::string knownPanels, std::string_view hostPort,
                           std::string_view fingerprint);

struct PanelTrust {
  std::string caFile;           // empty: trust on first use
  std::string knownPanelsPath;  // for trust on first use
};

enum class TrustVerdict {
  kKnown,      // the stored fingerprint
  kLearned,    // first link: stored now
  kVerified,   // the CA file vouches for it
  kChanged,    // a different certificate than the stored one: refused, link closed
  kRejected,   // the CA file does not vouch for it, or it names another host; closed
  kBadCaFile,  // the CA file cannot be read (error says why); closed
  kFailed,     // no TLS link (error says why); closed
};

struct TrustOutcome {
  TrustVerdict verdict = TrustVerdict::kFailed;
  std::string fingerprint;  // what the panel showed
  std::string stored;       // what the file held, for kChanged
  std::string error;
};

// Makes the connected client's link TLS and decides whether to trust it.
TrustOutcome SecureLink(StationClient& client, const std::string& host, uint16_t port,
                        const PanelTrust& trust);

#endif  // STATION_PANEL_TRUST_H_
