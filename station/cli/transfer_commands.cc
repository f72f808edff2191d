#include "station/cli/station_cli.h"

void AddTransferCommands(CLI::App&, StationContext&) {}
