#include "station/cli/station_cli.h"

void AddLogCommands(CLI::App&, StationContext&) {}
