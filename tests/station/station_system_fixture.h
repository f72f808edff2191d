// End-to-end helpers for the station tool's system commands: a panel (the
// service program in a fresh device root) and runs of the station program.
#ifndef TESTS_STATION_STATION_SYSTEM_FIXTURE_H_
#define TESTS_STATION_STATION_SYSTEM_FIXTURE_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"

// The service program serving one connection string in its own device root;
// ended with SIGTERM on destruction.
class PanelProcess {
 public:
  // profile: text put into ORVELA6.INI before the start ("\n" becomes CRLF).
  PanelProcess(const std::string& connection, const std::string& profile);
  ~PanelProcess();
  PanelProcess(const PanelProcess&) = delete;
  PanelProcess& operator=(const PanelProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  const TempDir& Root() const { return root_; }
  std::string File(const std::string& name) const;

 private:
  TempDir root_;
  pid_t pid_ = -1;
};

// A panel on a free loopback port, accepting connections once constructed.
class TcpPanel : public PanelProcess {
 public:
  // profile: further sections of ORVELA6.INI.
  explicit TcpPanel(const std::string& profile = "") : TcpPanel(profile, FreePort()) {}
  uint16_t Port() const { return port_; }
  bool Ready() const { return ready_; }
  // The station's global options that reach this panel, then args.
  std::vector<std::string> Args(std::vector<std::string> args) const;

 private:
  TcpPanel(const std::string& profile, uint16_t port);

  uint16_t port_;
  bool ready_ = false;
};

struct StationRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs the station program with args; env entries (NAME=VALUE) are added to
// an environment without STATION_PASSWORD; input is its standard input (not
// a terminal).
StationRun RunStation(const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {}, const std::string& input = "");

std::string FileText(const std::string& path);

#endif  // TESTS_STATION_STATION_SYSTEM_FIXTURE_H_
