// The station command-line tool: what every command shares (the panel to
// reach, the station's name, the transport password, time-out, output form)
// and the exit codes that scripts test.
#ifndef STATION_CLI_STATION_CLI_H_
#define STATION_CLI_STATION_CLI_H_

#include <CLI/CLI.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "station/panel_link.h"

class CD_CSysSystem_Data;

enum ExitCode : int {
  kExitDone = 0,
  kExitFailed = 1,
  kExitUsage = 2,
  kExitNoAnswer = 3,
  kExitRefused = 4,
  // The panel's TLS certificate is not the one this station knows for it, or
  // the CA file does not vouch for it: someone may be in the middle.
  kExitUntrusted = 5,
};

struct StationOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 1101;
  std::string serial;      // a device node; when set, the serial line is used
  uint32_t baud = 115200;  // the panel's default line speed
  std::string name;        // empty: this machine's host name
  double timeoutSeconds = 10;
  bool json = false;
  // --password, --password-file; when empty, STATION_PASSWORD, then the
  // configured panel's password_file or password_command, then a prompt on a
  // terminal.
  std::string password;
  std::string passwordFile;
  // -P: a panel (or group) of the configuration file.
  std::string panel;
  int jobs = 8;
  // --tls: the link is TLS (to the panel's TLS port), its certificate pinned
  // in the known panels file on first use, or verified against --cacert.
  bool tls = false;
  std::string cacert;
};

class StationContext {
 public:
  // What a command needs from the panel beyond a link.
  enum class Access {
    kOpen,       // requests every panel serves (identify, password change, log service)
    kProtected,  // requests a password-protected panel serves only after the check
  };

  StationContext() = default;
  // Wipes the passwords it holds.
  ~StationContext();
  StationContext(const StationContext&) = delete;
  StationContext& operator=(const StationContext&) = delete;

  StationOptions options;
  // What the chosen command returns from main.
  int exitCode = kExitDone;

  int TimeoutMs() const { return static_cast<int>(options.timeoutSeconds * 1000); }
  // The station name sent to the panel. After Open over TCP/IP it is the name
  // the panel knows this link by: the base name, ":" and the link's local
  // port, so that several commands of one machine can run at once (the panel
  // drops an older connection that takes the same name).
  std::u16string StationName() const;
  // Reaches the panel and names the station. With a password given it is
  // checked on the link (the panel then serves every request on it); for
  // kProtected without one, the panel is asked whether it needs one, and a
  // terminal is prompted. Null after saying why on stderr (exitCode set).
  std::unique_ptr<PanelLink> Open(Access access = Access::kProtected);
  // Open for a further link of the same command, named exactly `name` over
  // TCP/IP (a transfer addresses its requests to it); StationName() stays the
  // first link's.
  std::unique_ptr<PanelLink> OpenAs(std::u16string_view name);
  // The password of --password or STATION_PASSWORD; empty when neither.
  std::string GivenPassword() const;
  // The password that passed on the link Open made (empty when the panel has
  // none, or when Open checked nothing).
  const std::string& AcceptedPassword() const { return accepted_; }
  // Sends a system data request (Station set to StationName()) and waits for
  // the reply of the same kind, dropping other messages; null when none came
  // in time (exitCode set by NoAnswer) or the link broke (exitCode 1).
  // graceMs: how much longer to wait, after saying so, when the time-out
  // passes without an answer.
  std::unique_ptr<CD_CSysSystem_Data> Ask(PanelLink& link, CD_CSysSystem_Data& request,
                                          int graceMs = 0);
  // Says on stderr that the panel did not answer, naming the missing password
  // as the likely reason when accessMatters and no password passed on the
  // link; sets exitCode to kExitNoAnswer and returns it.
  int NoAnswer(bool accessMatters = true);

 private:
  std::unique_ptr<PanelLink> OpenLine();
  // Makes the TCP link TLS and checks the panel's certificate; false after
  // saying why (exitCode set).
  bool Secure(TcpPanelLink& link, const std::string& where);
  // Checks password on the link: kExitDone when the panel accepts it. A
  // probe's refusal is not reported.
  int CheckPassword(PanelLink& link, const std::string& password, bool probe = false);
  int Fail(int code, const std::string& message);

  std::u16string linkName_;
  std::u16string fixedName_;  // the name OpenAs gives the link it opens
  // A password was accepted on this link, and which.
  bool passed_ = false;
  std::string accepted_;
};

// Each group adds its subcommands; a subcommand's callback sets exitCode.
void AddSystemCommands(CLI::App& app, StationContext& context);
void AddTransferCommands(CLI::App& app, StationContext& context);
void AddLogCommands(CLI::App& app, StationContext& context);

#endif  // STATION_CLI_STATION_CLI_H_
