#include "station/cli/station_setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

// A password is a line; a file or command that gives more is not a password.
constexpr size_t kMaxPasswordBytes = 4096;

bool Given(const CLI::App& app, const char* name) { return app.get_option(name)->count() > 0; }

std::string Expand(const std::string& path) {
  if (path.rfind("~/", 0) != 0) return path;
  const char* home = std::getenv("HOME");
  return home != nullptr ? std::string(home) + path.substr(1) : path;
}

std::string FirstLine(std::string text) {
  size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  return text;
}

template <typename T>
T Number(const std::string& text, const char* what, long long low, long long high) {
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != 0 || value < low || value > high) {
    throw CLI::ValidationError(std::string(what) + " \"" + text + "\" is not a number from " +
                               std::to_string(low) + " to " + std::to_string(high));
  }
  return static_cast<T>(value);
}

void TakePanel(const CLI::App& app, const PanelSettings& panel, StationOptions& o) {
  if (!Given(app, "--host") && !Given(app, "--serial")) {
    if (panel.host) o.host = *panel.host;
    if (panel.serial) o.serial = *panel.serial;
  }
  if (!Given(app, "--port") && panel.port) o.port = Number<uint16_t>(*panel.port, "port", 1, 65535);
  if (!Given(app, "--baud") && panel.baud) {
    o.baud = Number<uint32_t>(*panel.baud, "baud", 1, 4000000);
  }
  if (!Given(app, "--name") && panel.name) o.name = *panel.name;
  if (!Given(app, "--tls") && panel.tls) {
    const std::string& v = *panel.tls;
    if (v == "yes" || v == "true" || v == "1" || v == "on") {
      o.tls = true;
    } else if (!(v == "no" || v == "false" || v == "0" || v == "off")) {
      throw CLI::ValidationError("tls \"" + v + "\" is neither yes nor no");
    }
  }
  if (!Given(app, "--cacert") && panel.cacert) o.cacert = Expand(*panel.cacert);
  if (!Given(app, "--timeout") && panel.timeout) {
    o.timeoutSeconds = Number<int>(*panel.timeout, "timeout", 1, 3600);
  }
}

void TakePassword(const CLI::App& app, const std::optional<PanelSettings>& panel,
                  StationOptions& o) {
  std::string error;
  if (Given(app, "--password")) return;
  if (!o.passwordFile.empty()) {
    auto password = ReadPasswordFile(Expand(o.passwordFile), error);
    if (!password) throw CLI::ValidationError(error);
    o.password = *password;
    return;
  }
  if (std::getenv("STATION_PASSWORD") != nullptr || !panel) return;
  if (panel->passwordFile) {
    auto password = ReadPasswordFile(Expand(*panel->passwordFile), error);
    if (!password) throw CLI::ValidationError(error);
    o.password = *password;
  } else if (panel->passwordCommand) {
    auto password = RunPasswordCommand(*panel->passwordCommand, error);
    if (!password) throw CLI::ValidationError(error);
    o.password = *password;
  }
}

}  // namespace

std::optional<HostPort> SplitHostPort(const std::string& text, std::string& error) {
  HostPort result;
  std::string portText;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) {
      error = "\"" + text + "\": the '[' is not closed";
      return std::nullopt;
    }
    result.host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') {
        error = "\"" + text + "\": only \":PORT\" may follow ']'";
        return std::nullopt;
      }
      portText = text.substr(close + 2);
    }
  } else if (size_t colon = text.find(':');
             colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
    result.host = text.substr(0, colon);
    portText = text.substr(colon + 1);
  } else {
    result.host = text;
    return result;
  }
  char* end = nullptr;
  long value = std::strtol(portText.c_str(), &end, 10);
  if (portText.empty() || *end != 0 || value < 1 || value > 65535) {
    error = "\"" + text + "\": the port is not a number from 1 to 65535";
    return std::nullopt;
  }
  result.port = static_cast<uint16_t>(value);
  return result;
}

std::optional<std::string> ReadPasswordFile(const std::string& path, std::string& error) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "password file " + path + " is not a readable file";
    return std::nullopt;
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    error = "password file " + path +
            " may be read by others than its owner: make it yours alone (chmod 600)";
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  std::string text(kMaxPasswordBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxPasswordBytes) {
    error = "password file " + path + " is longer than a password";
    return std::nullopt;
  }
  return FirstLine(text);
}

std::optional<std::string> RunPasswordCommand(const std::string& command, std::string& error) {
  // The user's own configuration names the command: running it is the point.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    error = "password_command could not be started";
    return std::nullopt;
  }
  std::string text;
  char buffer[512];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    if (text.size() <= kMaxPasswordBytes) text.append(buffer, n);
  }
  int status = ::pclose(pipe);
  if (status != 0) {
    error = "password_command failed (\"" + command + "\")";
    return std::nullopt;
  }
  return FirstLine(text);
}

void CompleteOptions(const CLI::App& app, const StationConfig& config, StationOptions& o) {
  std::optional<PanelSettings> panel;
  if (!o.panel.empty()) {
    panel = PanelNamed(config, o.panel);
    if (!panel) {
      throw CLI::ValidationError("no panel named \"" + o.panel + "\" in " +
                                 (config.path.empty()
                                      ? "the configuration (" + StationConfigPath() + " is missing)"
                                      : config.path));
    }
    TakePanel(app, *panel, o);
  } else if (const char* env = std::getenv("STATION_HOST");
             env != nullptr && env[0] != 0 && !Given(app, "--host") && !Given(app, "--serial")) {
    o.host = env;
  }
  std::string error;
  auto split = SplitHostPort(o.host, error);
  if (!split) throw CLI::ValidationError("--host " + error);
  o.host = split->host;
  if (split->port) {
    if (Given(app, "--port") && o.port != *split->port) {
      throw CLI::ValidationError("--host names port " + std::to_string(*split->port) +
                                 " and --port " + std::to_string(o.port));
    }
    o.port = *split->port;
  }
  TakePassword(app, panel, o);
  if (!o.cacert.empty()) {
    o.cacert = Expand(o.cacert);
    o.tls = true;
  }
  if (o.tls && !o.serial.empty()) {
    throw CLI::ValidationError("--tls is for TCP/IP; a serial line has no TLS");
  }
}
