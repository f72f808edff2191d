// One command on every panel of a group: each panel gets a station process of
// its own (the same program, "--panel NAME --json"), at most `jobs` at once,
// so that a panel that fails or hangs holds up nobody else. On a terminal one
// line per panel shows how far it is; at the end a table (or, with --json, an
// array) says what each did, and the worst exit status is the result.
#ifndef STATION_CLI_FLEET_H_
#define STATION_CLI_FLEET_H_

#include <string>
#include <vector>

struct FleetRun {
  std::string program;              // this station program
  std::vector<std::string> args;    // the command line without -P GROUP
  std::vector<std::string> panels;  // the group's members, in order
  std::string group;
  int jobs = 8;
  bool json = false;
  // --password's value: each panel's process finds it in its environment
  // (STATION_PASSWORD), which only its user can read, never on its command
  // line, which the process list shows to everyone.
  std::string password;
};

int RunFleet(const FleetRun& run);

#endif  // STATION_CLI_FLEET_H_
