// The station's configuration file: named panels and groups of panels, so
// that "station -P line7 info" reaches a panel without its address on every
// command line, and "station -P hall2 push ..." reaches a whole group.
//
// $XDG_CONFIG_HOME/station/config (else ~/.config/station/config), an INI
// file like the panel's own profile:
//
//   [defaults]              settings every panel takes unless it sets its own
//   name = ENG-PC3
//   timeout = 20
//
//   [panel line7]           one panel
//   host = 10.0.7.20        HOST, HOST:PORT or [HOST]:PORT
//   port = 1101
//   serial = /dev/ttyUSB0   instead of host: the serial line, and baud = 115200
//   password_file = ~/.config/station/line7.pw
//   password_command = pass show panels/line7
//   tls = yes               TLS to the panel (port: its TLS port)
//   cacert = ~/.config/station/plant-ca.pem   verify instead of pinning
//
//   [group hall2]           panels reached together
//   panels = line7 line8 line9
//
// Lines starting with "#" or ";" are comments; names of panels and groups
// are compared without regard to case.
#ifndef STATION_CLI_STATION_CONFIG_H_
#define STATION_CLI_STATION_CONFIG_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

struct PanelSettings {
  std::optional<std::string> host;
  std::optional<std::string> port;
  std::optional<std::string> serial;
  std::optional<std::string> baud;
  std::optional<std::string> name;
  std::optional<std::string> timeout;
  std::optional<std::string> passwordFile;
  std::optional<std::string> passwordCommand;
  std::optional<std::string> tls;
  std::optional<std::string> cacert;
};

struct StationConfig {
  std::string path;  // where it was read from; empty when there is none
  PanelSettings defaults;
  std::map<std::string, PanelSettings> panels;             // lower-case names
  std::map<std::string, std::vector<std::string>> groups;  // lower-case names
};

// The file's path by the rule above; empty when neither variable is set.
std::string StationConfigPath();
// The known panels file beside it (station/panel_trust.h).
std::string KnownPanelsPath();
// Reads the file at path; a missing file is an empty configuration. Nothing
// (and error set, naming the file and line) when it cannot be read or a line
// makes no sense.
std::optional<StationConfig> ReadStationConfig(const std::string& path, std::string& error);
// The panel's settings over the defaults; nothing when no such panel.
std::optional<PanelSettings> PanelNamed(const StationConfig& config, const std::string& name);

#endif  // STATION_CLI_STATION_CONFIG_H_
