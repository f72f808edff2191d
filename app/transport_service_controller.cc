/*
 * Turns the dialog's events into the life of one service host, whose pointer is the running state:
 * host_ is null while stopped. Start builds a host through the factory, asks its transport for a
 * status and keeps the host only if that status says serving; Stop destroys it. With no host,
 * Status answers from stoppedStatus_, which a failed Start fills and Stop resets. Edited combo
 * text becomes the configuration only in Start and Exit, and only Exit writes the profile.
 */
#include "app/transport_service_controller.h"

#include <cctype>
#include "app/service_assembly.h"

#include "cd_tools/profile.h"
#include "core/logging.h"
#include "core/transport.h"
#include "platform/serial_port.h"
#include "platform/text.h"
#include "transport/connection_check.h"
#include "transport/transport.h"

namespace {

constexpr char16_t kSection[] = u"SYS_REMOTE";
constexpr int kConfigurationChars = 150;

constexpr int kWideTemplate = 102;
constexpr int kNarrowTemplate = 104;

// MakeServiceHost is overloaded and also takes the mode, so its bare name could not serve as the
// default HostFactory.
std::unique_ptr<ServiceHost> MakeServerHost(std::u16string_view connection) {
  return MakeServiceHost(true, connection);
}

// A new panel logs errors by default, so a start that fails is in its log
// from the first day; a working start is an information.
void LogStatus(const ServingStatus& status) {
  std::u16string text = platform::Utf8ToWide("Transport Service: " + DescribeServingStatus(status));
  if (status.serving) {
    LogText(kModuleTamrix, text);
  } else {
    LogError(text, __FILE__, __LINE__);
  }
}

}  // namespace

TransportServiceSettings ReadTransportServiceSettings() {
  TransportServiceSettings settings;
  settings.configuration =
      ProfileGetText(kSection, u"CONFIG", u"INI-Fehler", kConfigurationChars, kProfileFileName);
  // The default 2 is neither 0 nor 1, so a profile without INIT opens the dialog and waits for
  // Start.
  settings.init = ProfileGetInt(kSection, u"INIT", 2, kProfileFileName);
  settings.browse = ProfileGetInt(kSection, u"BROWSE", 0, kProfileFileName);
  return settings;
}

// The initialisers rely on the members' declaration order: settings_ is read before
// browseAllowed_, comboText_ and comboList_ use it. A stored CONFIG equal to a fixed entry appears
// twice in the list.
TransportServiceController::TransportServiceController(int screenWidth, HostFactory hostFactory)
    : mainWindow_(ApplicationMainWindow::Create(u"Transport Service")),
      settings_(ReadTransportServiceSettings()),
      templateId_(screenWidth >= kWideScreenPixels ? kWideTemplate : kNarrowTemplate),
      browseAllowed_(screenWidth >= kWideScreenPixels && settings_.browse != 0),
      hostFactory_(hostFactory ? std::move(hostFactory) : MakeServerHost),
      comboText_(settings_.configuration),
      comboList_{settings_.configuration,      u"DEVICE=SERIELL;PORT=COM1;",
                 u"DEVICE=SERIELL;PORT=COM2;", u"DEVICE=SERIELL;PORT=COM3;",
                 u"DEVICE=SERIELL;PORT=COM4;", u"DEVICE=TCP/IP;"} {
  controls_.browseVisible = browseAllowed_;
  RefreshDevicePresence();
}

TransportServiceController::~TransportServiceController() { Stop(); }

bool TransportServiceController::Initialise() {
  controls_.stopEnabled = false;
  controls_.startEnabled = true;
  controls_.browseVisible = browseAllowed_;
  if (settings_.init == 0) return false;
  // The result is dropped on purpose of the return value's meaning: a failed start still keeps the
  // dialog open, showing the reason.
  if (settings_.init == 1) Start();
  return true;
}

bool TransportServiceController::Start() {
  if (host_) return Status().serving;
  settings_.configuration = comboText_;
  std::string fault = ConnectionStringFault(settings_.configuration);
  if (!fault.empty()) {
    stoppedStatus_ = ServingStatus{false, ServeCause::kBadConnection, "", fault};
    LogStatus(stoppedStatus_);
    return false;
  }
  host_ = hostFactory_(settings_.configuration);
  // Taken while the host exists, because after the reset below Status() would read stoppedStatus_
  // instead.
  ServingStatus status = Status();
  LogStatus(status);
  if (!status.serving) {
    // A host that serves nothing would show the running state for a service
    // that is not there.
    host_.reset();
    stoppedStatus_ = status;
    return false;
  }
  controls_.browseEnabled = false;
  controls_.stopEnabled = true;
  controls_.startEnabled = false;
  controls_.comboEnabled = false;
  return true;
}

ServingStatus TransportServiceController::Status() const {
  if (!host_) return stoppedStatus_;
  return StatusOf(host_->GetTransport());
}

std::u16string TransportServiceController::StatusText() const {
  std::string text = DescribeServingStatus(Status());
  // The cast to unsigned char matters: toupper is undefined for negative values other than EOF.
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return platform::Utf8ToWide(text + ".");
}

void TransportServiceController::RefreshDevicePresence() {
  comboDevicePresent_.assign(comboList_.size(), true);
  for (size_t i = 0; i < comboList_.size(); ++i) {
    const std::u16string& entry = comboList_[i];
    if (entry.find(u"TCP/IP") != std::u16string::npos) continue;
    if (entry.find(u"COM") == std::u16string::npos) continue;
    std::u16string port = GetConnectionValue(entry, u"PORT", u"COM1");
    // "COM3" gives 3; a bare "COM" has no digits and gives 0, which counts as absent.
    int number = port.size() > 3 ? static_cast<int>(platform::ParseDecimal(port.substr(3))) : 0;
    comboDevicePresent_[i] = number >= 1 && platform::SerialDeviceExists(number);
  }
}

void TransportServiceController::Stop() {
  if (!host_) return;
  // Waits for the transport's threads.
  host_.reset();
  stoppedStatus_ = ServingStatus{};
  controls_.browseEnabled = true;
  controls_.comboEnabled = true;
  controls_.stopEnabled = false;
  controls_.startEnabled = true;
}

void TransportServiceController::Exit() {
  Stop();
  // Runs even if nothing was started, so text edited while stopped is stored too.
  settings_.configuration = comboText_;
  ProfileWriteString(kSection, u"CONFIG", settings_.configuration, kProfileFileName);
}
