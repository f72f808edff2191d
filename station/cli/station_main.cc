// station: the engineering station on the command line.
#include <CLI/CLI.hpp>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "orvelaTamrixLog/log_classes.h"
#include "station/cli/station_cli.h"
#include "sysdata/sysdata_records.h"

namespace {

constexpr const char* kFooter = R"(
The transport password: --password, else the environment variable
STATION_PASSWORD, else a prompt without echo when the panel needs one and
standard input is a terminal. (--password can be seen by other users of this
machine for a moment; prefer the variable or the prompt.)

Exit codes: 0 done, 1 failed, 2 usage, 3 no answer in time, 4 refused by the
panel (wrong or missing password, or the panel turned the request down).
Run "station COMMAND --help" for a command's own options.)";

void AddGlobalOptions(CLI::App& app, StationOptions& o) {
  app.add_option("--host", o.host, "the panel's host name or address")->capture_default_str();
  app.add_option("--port", o.port, "the panel's TCP port")->capture_default_str();
  app.add_option("--serial", o.serial, "reach the panel over this serial device instead");
  app.add_option("--baud", o.baud, "speed of the serial line")->capture_default_str();
  app.add_option("--name", o.name,
                 "station name (default: this machine's host name); over TCP/IP the panel "
                 "knows each connection as NAME:LOCALPORT");
  app.add_option("--timeout", o.timeoutSeconds, "seconds to wait for each answer of the panel")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 3600.0));
  app.add_option("--password", o.password, "the panel's transport password");
  app.add_flag("--json", o.json, "print results as JSON");
}

// Takes the arguments over and blanks a password among them in the process's
// own argument memory, which other users of the machine can read while the
// command runs.
std::vector<std::string> TakeArguments(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    char* secret = nullptr;
    if (arg == "--password" && i + 1 < argc) {
      secret = argv[i + 1];
    } else if (arg.starts_with("--password=")) {
      secret = argv[i] + std::strlen("--password=");
    }
    if (secret != nullptr) std::memset(secret, 'x', std::strlen(secret));
  }
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  RegisterSysdataClasses();
  RegisterLogClasses();
  StationContext context;
  CLI::App app{"station: reach an operator panel's transport service", "station"};
  app.require_subcommand(1);
  // ORV_STATION_VERSION is the project's version, set by the build.
  app.set_version_flag("--version", std::string("station ") + ORV_STATION_VERSION,
                       "print the station's version and exit");
  // Global options may follow the command too: "station info --json".
  app.fallthrough();
  AddGlobalOptions(app, context.options);
  AddSystemCommands(app, context);
  AddTransferCommands(app, context);
  AddLogCommands(app, context);
  // Only the tool's own help: the commands would inherit it.
  app.footer(kFooter);
  std::vector<std::string> args = TakeArguments(argc, argv);
  std::vector<char*> pointers;
  for (auto& a : args) pointers.push_back(a.data());
  try {
    app.parse(static_cast<int>(pointers.size()), pointers.data());
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? kExitDone : kExitUsage;
  }
  return context.exitCode;
}
