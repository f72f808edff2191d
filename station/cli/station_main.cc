// station: the engineering station on the command line.
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvelaTamrixLog/log_classes.h"
#include "platform/core_dump.h"
#include "platform/crypto_module.h"
#include "platform/linux/crypto/crypto_entry.h"
#include "station/cli/fleet.h"
#include "station/cli/station_cli.h"
#include "station/cli/station_config.h"
#include "station/cli/station_setup.h"
#include "sysdata/sysdata_records.h"
#include "sysdata/wipe_secret.h"

namespace {

constexpr const char* kFooter = R"(
The panel: --host (or the environment variable STATION_HOST), HOST:PORT or
[HOST]:PORT, or --serial; or -P NAME, a panel of the configuration file
$XDG_CONFIG_HOME/station/config (see "man station"). -P GROUP runs the command
on every panel of a group at once (--jobs at a time) and sums them up.

The transport password: --password, else --password-file, else the
environment variable STATION_PASSWORD, else the configured panel's
password_file or password_command, else a prompt without echo (three tries)
when the panel needs one and standard input is a terminal. (--password can be
seen by other users of this machine for a moment; prefer the others.)

TLS: --tls (or "tls = yes" in the configuration) with --port naming the
panel's TLS port. The first link stores the panel's certificate fingerprint
in $XDG_CONFIG_HOME/station/known_panels; a later different one is refused.
--cacert FILE verifies the certificate against the plant's CA instead.

Exit codes: 0 done, 1 failed, 2 usage, 3 no answer in time, 4 refused by the
panel (wrong or missing password, or the panel turned the request down),
5 the panel's TLS certificate is not the known one or not vouched for.
Run "station COMMAND --help" for a command's own options.)";

void AddGlobalOptions(CLI::App& app, StationOptions& o) {
  app.add_option("--host", o.host, "the panel's host name or address, or HOST:PORT")
      ->type_name("HOST")
      ->capture_default_str();
  app.add_option("--port", o.port, "the panel's TCP port")
      ->type_name("PORT")
      ->capture_default_str();
  app.add_option("--serial", o.serial, "reach the panel over this serial device instead")
      ->type_name("DEVICE");
  app.add_option("--baud", o.baud, "speed of the serial line")
      ->type_name("RATE")
      ->capture_default_str();
  app.add_option("--name", o.name,
                 "station name (default: this machine's host name); over TCP/IP the panel "
                 "knows each connection as NAME:LOCALPORT")
      ->type_name("NAME");
  app.add_option("--timeout", o.timeoutSeconds, "seconds to wait for each answer of the panel")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 3600.0))
      ->type_name("SECONDS");
  app.add_option("--password", o.password, "the panel's transport password")->type_name("TEXT");
  app.add_option("--password-file", o.passwordFile,
                 "read the transport password from this file (only its owner may read it)")
      ->type_name("FILE");
  app.add_option("-P,--panel", o.panel, "a panel or group named in the configuration file")
      ->type_name("NAME");
  app.add_option("--jobs", o.jobs, "panels of a group served at once")
      ->capture_default_str()
      ->check(CLI::Range(1, 256))
      ->type_name("N");
  app.add_flag("--json", o.json, "print results as JSON");
  app.add_flag("--tls", o.tls,
               "TLS to the panel's TLS port; its certificate is pinned on first use in "
               "$XDG_CONFIG_HOME/station/known_panels");
  app.add_option("--cacert", o.cacert,
                 "with TLS: verify the panel's certificate (and its host name) against this CA "
                 "file instead of pinning it")
      ->type_name("FILE");
}

// The global options, for the help of every command (they may follow it).
std::string GlobalOptionsText(const CLI::App& app) {
  std::string text = "\nGlobal options (also after the command):\n";
  for (const CLI::Option* option : app.get_options()) {
    std::string names = option->get_name(false, true);
    if (names.find("help") != std::string::npos || names.find("version") != std::string::npos) {
      continue;
    }
    std::string line = "  " + names;
    // The value's name without its range, which the description says in words.
    if (option->get_items_expected_min() > 0) {
      std::string type = option->get_type_name();
      line += " " + type.substr(0, type.find(':'));
    }
    if (line.size() < 28) line.resize(28, ' ');
    text += line + " " + option->get_description() + "\n";
  }
  return text;
}

void AddGlobalHelp(CLI::App& command, const std::string& text) {
  command.footer(text);
  for (CLI::App* sub : command.get_subcommands({})) AddGlobalHelp(*sub, text);
}

// The value options of the whole tool, whose next argument is no command.
bool TakesValue(const CLI::App& app, const std::string& arg) {
  if (arg.find('=') != std::string::npos || arg.size() < 2 || arg[0] != '-') return false;
  try {
    const CLI::Option* option = app.get_option(arg);
    return option->get_items_expected_min() > 0;
  } catch (const CLI::OptionNotFound&) {
    return false;
  }
}

// The first word that is no option: the command.
std::optional<std::string> CommandWord(const CLI::App& app, const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
    if (!arg.empty() && arg[0] == '-') {
      if (TakesValue(app, arg)) ++i;
      continue;
    }
    return arg;
  }
  return std::nullopt;
}

// -P's value before the command line is parsed: a group runs as a fleet.
std::string PanelWord(const std::vector<std::string>& args, size_t* at) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if ((arg == "-P" || arg == "--panel") && i + 1 < args.size()) {
      *at = i;
      return args[i + 1];
    }
    if (arg.rfind("--panel=", 0) == 0) {
      *at = i;
      return arg.substr(8);
    }
  }
  return "";
}

int Fleet(const std::vector<std::string>& args, const StationConfig& config,
          const std::string& group, size_t at, const StationOptions& options) {
  FleetRun run;
  run.program = "/proc/self/exe";
  run.group = group;
  run.panels = config.groups.at(group);
  run.password = options.password;
  for (size_t i = 1; i < args.size(); ++i) {
    if (i == at) {
      if (args[i] == "-P" || args[i] == "--panel") ++i;
      continue;
    }
    if (args[i] == "--json") continue;
    // The password goes to the panels' processes in their environment; a
    // --password-file beside it lost to it here and must not win there.
    if (!run.password.empty()) {
      if (args[i] == "--password" || args[i] == "--password-file") {
        ++i;
        continue;
      }
      if (args[i].starts_with("--password=") || args[i].starts_with("--password-file=")) continue;
    }
    run.args.push_back(args[i]);
  }
  run.jobs = options.jobs;
  run.json = options.json;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) run.program.assign(self, static_cast<size_t>(n));
  int code = RunFleet(run);
  WipeSecret(run.password);
  return code;
}

// Takes the arguments over and blanks a password among them in the process's
// own argument memory, which other users of the machine can read while the
// command runs.
std::vector<std::string> TakeArguments(int argc, char** argv) {
  // The copy must come before the blanking: parsing works on these strings and still sees the real
  // password.
  std::vector<std::string> args(argv, argv + argc);
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    char* secret = nullptr;
    // In the two-word form the secret is the next argument; the bound covers a --password that
    // ends the command line.
    if (arg == "--password" && i + 1 < argc) {
      secret = argv[i + 1];
    } else if (arg.starts_with("--password=")) {
      secret = argv[i] + std::strlen("--password=");
    }
    // Overwrites in place and keeps length and terminator, so "--password=abc" becomes
    // "--password=xxx".
    if (secret != nullptr) std::memset(secret, 'x', std::strlen(secret));
  }
  return args;
}

// The copies of a --password value among the arguments, once parsed.
class PasswordArgumentsWiped {
 public:
  explicit PasswordArgumentsWiped(std::vector<std::string>& args) : args_(args) {}
  ~PasswordArgumentsWiped() {
    for (size_t i = 1; i < args_.size(); ++i) {
      if (args_[i - 1] == "--password" || args_[i].starts_with("--password=")) {
        WipeSecret(args_[i]);
      }
    }
  }
  PasswordArgumentsWiped(const PasswordArgumentsWiped&) = delete;
  PasswordArgumentsWiped& operator=(const PasswordArgumentsWiped&) = delete;

 private:
  std::vector<std::string>& args_;
};

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any password is read. A station that cannot is still of use.
  platform::ForbidCoreDumps();
  // Linked in: a station started from anywhere has its TLS.
  platform::UseLinkedCryptoModule(TransportServiceCryptoModule(platform::kCryptoInterfaceVersion,
                                                               &platform::ProgramSocketCalls()));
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
  std::vector<std::string> args = TakeArguments(argc, argv);
  PasswordArgumentsWiped wiped(args);
  std::string configError;
  std::optional<StationConfig> config = ReadStationConfig(StationConfigPath(), configError);
  if (!config) {
    std::fprintf(stderr, "station: %s\n", configError.c_str());
    return kExitUsage;
  }
  AddGlobalHelp(app, GlobalOptionsText(app));
  app.footer(kFooter);
  bool wantsHelp = std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a == "--help" || a == "-h" || a == "--version";
  });
  std::optional<std::string> command = CommandWord(app, args);
  if (command && !wantsHelp) {
    bool known = false;
    for (const CLI::App* sub : app.get_subcommands({})) known = known || sub->check_name(*command);
    if (!known) {
      std::fprintf(stderr, "station: unknown command \"%s\" (\"station --help\" lists them)\n",
                   command->c_str());
      return kExitUsage;
    }
  }
  size_t panelAt = 0;
  std::string panel = PanelWord(args, &panelAt);
  if (!wantsHelp && !panel.empty() && config->groups.contains(Lower(panel))) {
    // Parsed once, for the options' checks and --jobs; the panels run the command.
    StationOptions fleetOptions;
    CLI::App probe{"", "station"};
    probe.allow_extras();
    AddGlobalOptions(probe, fleetOptions);
    try {
      // CLI11 takes the arguments last first, without the program's name.
      std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
      probe.parse(reversed);
    } catch (const CLI::ParseError& e) {
      return probe.exit(e) == 0 ? kExitDone : kExitUsage;
    }
    int code = Fleet(args, *config, Lower(panel), panelAt, fleetOptions);
    WipeSecret(fleetOptions.password);
    return code;
  }
  app.parse_complete_callback([&] { CompleteOptions(app, *config, context.options); });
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
