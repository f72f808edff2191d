// Where a command's panel comes from: the command line, STATION_HOST, the
// configuration file's named panel and its defaults, in that order; and the
// transport password from --password, --password-file, STATION_PASSWORD, the
// panel's password_file or password_command.
#ifndef STATION_CLI_STATION_SETUP_H_
#define STATION_CLI_STATION_SETUP_H_

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

#include "station/cli/station_cli.h"
#include "station/cli/station_config.h"

// "HOST", "HOST:PORT" or "[HOST]:PORT"; nothing (and error set) when the port
// is not a number from 1 to 65535 or the brackets do not close.
struct HostPort {
  std::string host;
  std::optional<uint16_t> port;
};
std::optional<HostPort> SplitHostPort(const std::string& text, std::string& error);

// The first line of a file that only its owner may read (the password must
// not be readable by others). Nothing, and error set, otherwise.
std::optional<std::string> ReadPasswordFile(const std::string& path, std::string& error);
// The first line a command prints, when it ends with status 0.
std::optional<std::string> RunPasswordCommand(const std::string& command, std::string& error);

// Fills the options the command line left unset, after parsing. Throws
// CLI::ValidationError (exit 2) naming what is wrong.
void CompleteOptions(const CLI::App& app, const StationConfig& config, StationOptions& options);

#endif  // STATION_CLI_STATION_SETUP_H_
