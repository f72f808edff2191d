#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "core/service_ids.h"
#include "platform/text.h"
#include "station/cli/password_prompt.h"
#include "station/cli/station_cli.h"
#include "station/cli/station_config.h"
#include "station/panel_trust.h"
#include "station/serial_panel_link.h"
#include "sysdata/sysdata_records.h"
#include "sysdata/wipe_secret.h"

namespace {

// As a login prompt: a typing error costs a try, three wrong ones end it.
constexpr int kPromptAttempts = 3;
// After wrong passwords a panel waits up to a minute before it checks the
// next one from the same address.
constexpr int kSlowedCheckGraceMs = 65000;

// The steady clock keeps a change of the wall clock from stretching or cutting short the deadline
// in Ask.
int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::u16string BaseName(const StationOptions& options) {
  if (!options.name.empty()) return platform::Utf8ToWide(options.name);
  // A truncated host name may come without a terminator; the zeroed array and the size less one
  // keep the last byte zero.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == 0) return u"STATION";
  return platform::Utf8ToWide(host);
}

// Wipes a password copy on every way out of a scope.
class WipedOnExit {
 public:
  explicit WipedOnExit(std::string& text) : text_(text) {}
  ~WipedOnExit() { WipeSecret(text_); }
  WipedOnExit(const WipedOnExit&) = delete;
  WipedOnExit& operator=(const WipedOnExit&) = delete;

 private:
  std::string& text_;
};

}  // namespace

StationContext::~StationContext() {
  WipeSecret(options.password);
  WipeSecret(accepted_);
}

std::u16string StationContext::StationName() const {
  // linkName_ stays empty on a serial line, so the base name without a port is sent there.
  return linkName_.empty() ? BaseName(options) : linkName_;
}

std::string StationContext::GivenPassword() const {
  if (!options.password.empty()) return options.password;
  // Typed once at the prompt, it serves every further link of this command.
  if (!accepted_.empty()) return accepted_;
  const char* env = std::getenv("STATION_PASSWORD");
  return env != nullptr ? env : "";
}

int StationContext::Fail(int code, const std::string& message) {
  std::fprintf(stderr, "station: %s\n", message.c_str());
  exitCode = code;
  return code;
}

std::unique_ptr<PanelLink> StationContext::OpenLine() {
  linkName_.clear();
  passed_ = false;
  accepted_.clear();
  if (!options.serial.empty()) {
    uint32_t wait = static_cast<uint32_t>(std::max(1, TimeoutMs()));
    auto line = SerialLink::OpenDevice(options.serial, options.baud, wait);
    if (!line) {
      Fail(kExitFailed, "cannot open the serial line " + options.serial);
      return nullptr;
    }
    auto link = std::make_unique<SerialPanelLink>(std::move(line), wait);
    if (!link->Handshake()) {
      Fail(kExitNoAnswer, "the panel does not answer on " + options.serial);
      return nullptr;
    }
    return link;
  }
  auto link = std::make_unique<TcpPanelLink>();
  int seconds = std::max(1, (TimeoutMs() + 999) / 1000);
  std::string where = options.host + ":" + std::to_string(options.port);
  if (!link->client().Connect(platform::Utf8ToWide(options.host), options.port, seconds)) {
    Fail(kExitFailed, "cannot connect to " + where + ": " + link->client().ConnectError());
    return nullptr;
  }
  if (options.tls && !Secure(*link, where)) return nullptr;
  std::u16string name = !fixedName_.empty()
                            ? fixedName_
                            : BaseName(options) + u":" +
                                  platform::Utf8ToWide(std::to_string(link->client().LocalPort()));
  if (!link->client().Identify(name)) {
    Fail(kExitFailed, "the panel at " + where + " closed the connection");
    return nullptr;
  }
  linkName_ = name;
  return link;
}

bool StationContext::Secure(TcpPanelLink& link, const std::string& where) {
  PanelTrust trust{options.cacert, KnownPanelsPath()};
  if (trust.caFile.empty() && trust.knownPanelsPath.empty()) {
    Fail(kExitUsage, "no place for the known panels file (set HOME or XDG_CONFIG_HOME)");
    return false;
  }
  TrustOutcome outcome = SecureLink(link.client(), options.host, options.port, trust);
  switch (outcome.verdict) {
    case TrustVerdict::kKnown:
    case TrustVerdict::kVerified:
      return true;
    case TrustVerdict::kLearned:
      std::fprintf(stderr,
                   "station: %s was not known; its certificate's fingerprint is\n"
                   "station:   %s\n"
                   "station: trusted from now on and stored in %s\n",
                   where.c_str(), outcome.fingerprint.c_str(), trust.knownPanelsPath.c_str());
      return true;
    case TrustVerdict::kChanged:
      std::fprintf(stderr,
                   "station: @@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
                   "station: @  WARNING: THE PANEL'S CERTIFICATE HAS CHANGED, REFUSED   @\n"
                   "station: @@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
                   "station: %s shows the certificate\n"
                   "station:   %s\n"
                   "station: but %s holds for it\n"
                   "station:   %s\n"
                   "station: Someone may be listening in the middle, or the panel was given a\n"
                   "station: new key. Ask the panel's operator for its fingerprint; when the\n"
                   "station: change is meant, delete the line of %s:%u from that file.\n",
                   where.c_str(), outcome.fingerprint.c_str(), trust.knownPanelsPath.c_str(),
                   outcome.stored.c_str(), options.host.c_str(), unsigned{options.port});
      exitCode = kExitUntrusted;
      return false;
    case TrustVerdict::kRejected:
      Fail(kExitUntrusted, "refused the panel at " + where + ": " + outcome.error + " (CA file " +
                               trust.caFile + ")");
      return false;
    case TrustVerdict::kBadCaFile:
      Fail(kExitUsage, outcome.error);
      return false;
    case TrustVerdict::kFailed:
      break;
  }
  Fail(kExitFailed,
       "no TLS link to " + where + ": " + outcome.error + " (is it the panel's TLS port?)");
  return false;
}

std::unique_ptr<PanelLink> StationContext::OpenAs(std::u16string_view name) {
  // OpenLine overwrites linkName_ with the further link's name; it is put back even when opening
  // fails.
  const std::u16string first = linkName_;
  fixedName_ = name;
  std::unique_ptr<PanelLink> link = Open();
  fixedName_.clear();
  linkName_ = first;
  return link;
}

std::unique_ptr<PanelLink> StationContext::Open(Access access) {
  auto link = OpenLine();
  if (!link) return nullptr;
  std::string password = GivenPassword();
  WipedOnExit wiped(password);
  if (!password.empty()) {
    int checked = CheckPassword(*link, password, /*probe=*/true);
    if (checked == kExitDone) return link;
    if (checked != kExitRefused) return nullptr;
    // A panel without a password refuses every other one; offering one must
    // not cost the station a request that the open panel would serve.
    checked = CheckPassword(*link, "", /*probe=*/true);
    if (checked == kExitDone) return link;
    if (checked == kExitRefused) Fail(kExitRefused, "the panel refused the transport password");
    return nullptr;
  }
  if (access == Access::kOpen) return link;
  // An empty password passes exactly when the panel has none.
  int checked = CheckPassword(*link, "", /*probe=*/true);
  if (checked != kExitRefused) return checked == kExitDone ? std::move(link) : nullptr;
  if (!StdinIsTerminal()) {
    Fail(kExitRefused,
         "the panel requires the transport password: give --password-file, set "
         "STATION_PASSWORD or name a password_file in the configuration");
    return nullptr;
  }
  for (int attempt = 1; attempt <= kPromptAttempts; ++attempt) {
    std::optional<std::string> typed = PromptSecret("transport password of the panel: ");
    if (!typed) return Fail(kExitRefused, "no password given"), nullptr;
    checked = CheckPassword(*link, *typed, /*probe=*/true);
    WipeSecret(typed);
    if (checked == kExitDone) return link;
    if (checked != kExitRefused) return nullptr;
    if (attempt < kPromptAttempts) std::fprintf(stderr, "station: wrong password, try again\n");
  }
  Fail(kExitRefused,
       "the panel refused the transport password " + std::to_string(kPromptAttempts) + " times");
  return nullptr;
}

int StationContext::CheckPassword(PanelLink& link, const std::string& password, bool probe) {
  CD_CSysSystem_Data request;
  request.Kind = kGetSystemInfo;
  request.Number2 = 1;  // verify
  request.Text6 = platform::Utf8ToWide(password);
  auto reply = Ask(link, request, password.empty() ? 0 : kSlowedCheckGraceMs);
  WipeSecret(request.Text6);
  if (!reply) return exitCode;
  if (reply->Text6 == u"TRUE") {
    passed_ = true;
    if (&accepted_ != &password) WipeSecret(accepted_);
    accepted_ = password;
    return kExitDone;
  }
  if (probe) {
    exitCode = kExitRefused;  // the caller decides what to say
    return kExitRefused;
  }
  return Fail(kExitRefused, "the panel refused the transport password");
}

std::unique_ptr<CD_CSysSystem_Data> StationContext::Ask(PanelLink& link,
                                                        CD_CSysSystem_Data& request, int graceMs) {
  request.Station = StationName();
  if (!link.Send(kSystemDataServiceId, request)) {
    Fail(kExitFailed, "the link to the panel broke");
    return nullptr;
  }
  int64_t deadline = NowMs() + TimeoutMs();
  for (;;) {
    int64_t left = deadline - NowMs();
    if (left <= 0 && graceMs > 0 && !link.Closed()) {
      std::fprintf(stderr,
                   "station: no answer to the password check yet (a panel slows the checks "
                   "of an address after wrong passwords); waiting up to a minute more\n");
      deadline += graceMs;
      graceMs = 0;
      continue;
    }
    if (left <= 0) break;
    uint32_t serviceId = 0;
    auto object = link.Receive(static_cast<int>(left), &serviceId);
    if (!object) {
      if (graceMs == 0 || link.Closed()) break;
      // The time-out passed (give or take the wait's rounding): the loop's
      // head grants the grace, once.
      deadline = std::min(deadline, NowMs());
      continue;
    }
    auto* data = dynamic_cast<CD_CSysSystem_Data*>(object.get());
    // Replies of an earlier session on a serial line, and log traffic, are not ours.
    if (data == nullptr || serviceId != kSystemDataServiceId || data->Kind != request.Kind) {
      continue;
    }
    object.release();
    return std::unique_ptr<CD_CSysSystem_Data>(data);
  }
  if (link.Closed()) {
    Fail(kExitFailed, "the panel closed the connection");
    return nullptr;
  }
  // A panel serves these kinds to everyone; silence on them is not about access.
  bool alwaysServed =
      request.Kind == kGetSystemInfo || request.Kind == kIdentify || request.Kind == kIdentifyEcho;
  NoAnswer(!alwaysServed);
  return nullptr;
}

int StationContext::NoAnswer(bool accessMatters) {
  return Fail(kExitNoAnswer, accessMatters && !passed_
                                 ? "no answer: the panel may require the transport password"
                                 : "no answer from the panel");
}
