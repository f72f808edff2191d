// station: the engineering station on the command line.
#include <CLI/CLI.hpp>

#include "orvelaTamrixLog/LogClasses.h"
#include "station/cli/station_cli.h"
#include "sysdata/sysdata_records.h"

int main(int argc, char** argv) {
  RegisterSysdataClasses();
  RegisterLogClasses();
  StationContext context;
  CLI::App app{"station: reach an operator panel's transport service"};
  app.require_subcommand(1);
  auto& o = context.options;
  app.add_option("--host", o.host, "the panel's host name or address")->capture_default_str();
  app.add_option("--port", o.port, "the panel's TCP port")->capture_default_str();
  app.add_option("--serial", o.serial, "reach the panel over this serial device instead");
  app.add_option("--baud", o.baud, "speed of the serial line")->capture_default_str();
  app.add_option("--name", o.name, "station name (default: this machine's host name)");
  app.add_option("--timeout", o.timeoutSeconds, "seconds to wait for the panel")
      ->capture_default_str();
  app.add_flag("--json", o.json, "print results as JSON");
  AddSystemCommands(app, context);
  AddTransferCommands(app, context);
  AddLogCommands(app, context);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? kExitDone : kExitUsage;
  }
  return context.exitCode;
}
