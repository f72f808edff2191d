// The station command-line tool: what every command shares (the panel to
// reach, the station's name, time-out, output form) and the exit codes that
// scripts test.
#ifndef STATION_CLI_STATION_CLI_H_
#define STATION_CLI_STATION_CLI_H_

#include <CLI/CLI.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "station/panel_link.h"

enum ExitCode : int {
  kExitDone = 0,
  kExitFailed = 1,
  kExitUsage = 2,
  kExitNoAnswer = 3,
  kExitRefused = 4,
};

struct StationOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 1101;
  std::string serial;  // a device node; when set, the serial line is used
  uint32_t baud = 38400;
  std::string name;  // empty: this machine's host name
  double timeoutSeconds = 10;
  bool json = false;
};

class StationContext {
 public:
  StationOptions options;
  // What the chosen command returns from main.
  int exitCode = kExitDone;

  int TimeoutMs() const { return static_cast<int>(options.timeoutSeconds * 1000); }
  // The station name sent to the panel.
  std::u16string StationName() const;
  // Reaches the panel and names the station; null after saying why on stderr
  // (exitCode set).
  std::unique_ptr<PanelLink> Open();
};

// Each group adds its subcommands; a subcommand's callback sets exitCode.
void AddSystemCommands(CLI::App& app, StationContext& context);
void AddTransferCommands(CLI::App& app, StationContext& context);
void AddLogCommands(CLI::App& app, StationContext& context);

#endif  // STATION_CLI_STATION_CLI_H_
