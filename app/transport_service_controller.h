// The behaviour of the "Transport Service" dialog without any user-interface
// library: its settings, its two states, the events Start, Stop, Exit and the
// user message, and what its controls show. A view (the Qt dialog, or the
// headless program) forwards events here and draws the control state.
//
// Settings, in section SYS_REMOTE of ORVELA6.INI:
//   CONFIG  the connection string shown first and used by Start; written by Exit
//   INIT    0 ends the program at once, 1 starts the service at once, else waits
//   BROWSE  non-zero shows Browse, on screens at least 640 pixels wide only
//
// The controller is the program's main window: while it lives, message 0x0401
// to that window starts "\UpdateCE.exe" from the program's folder (on the
// window's own thread, without waiting for the updater).
//
// Threads: every call on the owner's (interface) thread. The controller owns
// the ServiceHost exactly as long as the service runs.
#ifndef APP_TRANSPORT_SERVICE_CONTROLLER_H_
#define APP_TRANSPORT_SERVICE_CONTROLLER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/service_host.h"
#include "core/serving_status.h"
#include "sysdata/main_window.h"

// The application object's name; also the title of the program's message boxes.
inline constexpr char16_t kApplicationName[] = u"OrvelaTamrixCE";
// Screens narrower than this take the small template and never show Browse.
constexpr int kWideScreenPixels = 640;

struct TransportServiceSettings {
  std::u16string configuration;
  int init = 2;
  int browse = 0;
};

// Reads CONFIG (into 150 characters; a longer value reads as "INI-Fehler"),
// INIT and BROWSE from the profile.
TransportServiceSettings ReadTransportServiceSettings();

class TransportServiceController {
 public:
  using HostFactory = std::function<std::unique_ptr<ServiceHost>(std::u16string_view connection)>;

  struct Controls {
    bool startEnabled = true;
    bool stopEnabled = false;
    bool browseEnabled = true;
    bool browseVisible = false;
    bool comboEnabled = true;
    friend bool operator==(const Controls&, const Controls&) = default;
  };

  // Reads the settings now. screenWidth is the width measured once when the
  // program started; it picks template 102 (wide) or 104 (narrow).
  // hostFactory makes the host of the running state (a real ServiceHost in
  // server mode when empty).
  explicit TransportServiceController(int screenWidth, HostFactory hostFactory = nullptr);
  // Stops a service that still runs.
  ~TransportServiceController();
  TransportServiceController(const TransportServiceController&) = delete;
  TransportServiceController& operator=(const TransportServiceController&) = delete;

  // The dialog's initialisation. False when the dialog closes at once without
  // saving anything (INIT 0); INIT 1 has started the service on return.
  bool Initialise();
  // Nothing while running; otherwise takes the combo box's text as the
  // configuration and starts the service on it. A text that cannot work, and
  // a connection that cannot be served (port in use, no device), leave the
  // dialog stopped with Start enabled and the status saying why: the running
  // state means serving. Returns whether it serves.
  bool Start();
  // Nothing while stopped; otherwise destroys the host.
  void Stop();
  // Stops, takes the combo box's text as the configuration and stores it as
  // CONFIG (silently not when the profile is missing or empty). The view closes then.
  void Exit();

  // The view reports every change of the combo box's edit text.
  void SetComboText(std::u16string_view text) { comboText_ = text; }
  const std::u16string& comboText() const { return comboText_; }
  const std::vector<std::u16string>& comboList() const { return comboList_; }

  const Controls& controls() const { return controls_; }
  int templateId() const { return templateId_; }
  const TransportServiceSettings& settings() const { return settings_; }
  const std::u16string& configuration() const { return settings_.configuration; }
  bool IsRunning() const { return host_ != nullptr; }
  // Whether the service serves and, when not, why; read fresh from the
  // transport while running (a serial line may be lost and found again).
  ServingStatus Status() const;
  // The status line under the combo box: "Serving stations on TCP port 1101
  // on all addresses." or "Not serving: ...".
  std::u16string StatusText() const;
  // Parallel to comboList(): false for a serial port with no device behind it now.
  const std::vector<bool>& comboDevicePresent() const { return comboDevicePresent_; }
  // Looks again which serial ports have a device (one may have been plugged in).
  void RefreshDevicePresence();
  ServiceHost* host() const { return host_.get(); }
  // Null when the window layer has no place for it (no device root).
  const ApplicationMainWindow* mainWindow() const { return mainWindow_.get(); }

 private:
  std::unique_ptr<ApplicationMainWindow> mainWindow_;
  TransportServiceSettings settings_;
  int templateId_;
  bool browseAllowed_;
  HostFactory hostFactory_;
  std::unique_ptr<ServiceHost> host_;
  Controls controls_;
  std::u16string comboText_;
  std::vector<std::u16string> comboList_;
  std::vector<bool> comboDevicePresent_;
  // The status while stopped: why the last start failed, or plain stopped.
  ServingStatus stoppedStatus_;
};

#endif  // APP_TRANSPORT_SERVICE_CONTROLLER_H_
