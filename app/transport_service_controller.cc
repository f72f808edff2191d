/*
 * Keeps the dialog's state apart from any view. The profile supplies the first settings, the edit
 * text is held separately in comboText_, and Start or Exit copies it into the configuration.
 * Whether host_ is set decides if the service runs, and Start and Stop switch the control flags
 * along with it.
 */
#include "app/transport_service_controller.h"

#include "app/service_assembly.h"
#include "cd_tools/profile.h"

namespace {

constexpr char16_t kSection[] = u"SYS_REMOTE";
constexpr int kConfigurationChars = 150;

constexpr int kWideTemplate = 102;
constexpr int kNarrowTemplate = 104;

std::unique_ptr<ServiceHost> MakeServerHost(std::u16string_view connection) {
  return MakeServiceHost(true, connection);
}

}  // namespace

// A missing CONFIG gives the text "INI-Fehler", a missing INIT gives 2 (wait for Start) and a
// missing BROWSE gives 0 (hidden).
TransportServiceSettings ReadTransportServiceSettings() {
  TransportServiceSettings settings;
  settings.configuration =
      ProfileGetText(kSection, u"CONFIG", u"INI-Fehler", kConfigurationChars, kProfileFileName);
  settings.init = ProfileGetInt(kSection, u"INIT", 2, kProfileFileName);
  settings.browse = ProfileGetInt(kSection, u"BROWSE", 0, kProfileFileName);
  return settings;
}

// settings_ is declared before the members computed from it and must stay so. With BROWSE=1, a
// width of 640 gives template 102 and a visible Browse; 639 gives 104 and none. The list may hold
// a text twice when CONFIG equals a preset.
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
}

TransportServiceController::~TransportServiceController() { Stop(); }

bool TransportServiceController::Initialise() {
  controls_.stopEnabled = false;
  controls_.startEnabled = true;
  controls_.browseVisible = browseAllowed_;
  // Returns before anything starts; values other than 0 and 1 leave the service stopped and the
  // dialog open.
  if (settings_.init == 0) return false;
  if (settings_.init == 1) Start();
  return true;
}

void TransportServiceController::Start() {
  if (host_) return;
  // Fixes the text for this run; later edits count only at the next Start or at Exit.
  settings_.configuration = comboText_;
  controls_.browseEnabled = false;
  controls_.stopEnabled = true;
  controls_.startEnabled = false;
  controls_.comboEnabled = false;
  host_ = hostFactory_(settings_.configuration);
}

void TransportServiceController::Stop() {
  if (!host_) return;
  // Waits for the transport's threads.
  host_.reset();
  controls_.browseEnabled = true;
  controls_.comboEnabled = true;
  controls_.stopEnabled = false;
  controls_.startEnabled = true;
}

// The text is stored even if the service was never started with it.
void TransportServiceController::Exit() {
  Stop();
  settings_.configuration = comboText_;
  ProfileWriteString(kSection, u"CONFIG", settings_.configuration, kProfileFileName);
}
