/*
 * Starts the service and the station as child processes and turns what they leave behind into
 * values a test can check. A panel gets its profile written into its own root, is spawned, and
 * over TCP counts as ready once a probe has connected; its destructor ends it. A station run gets
 * files for its input, output and errors, is waited for, and only then read back. Both use the
 * same helper for argument arrays, but just the station gets a filtered environment.
 */
#include "tests/station/station_system_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "station/station_client.h"
#include "transport/blocking_socket.h"

extern char** environ;

namespace {

// The station reads its panel and password from these; a test gives them
// itself or goes without, whatever the machine's user has set up.
bool StationSetting(const std::string& entry) {
  // The = belongs to the names, so that a variable that merely begins alike is kept.
  for (const char* name : {"STATION_PASSWORD=", "STATION_HOST=", "XDG_CONFIG_HOME="}) {
    if (entry.rfind(name, 0) == 0) return true;
  }
  return false;
}

std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env(extra.begin(), extra.end());
  bool configGiven = false;
  for (const std::string& e : extra)
    configGiven = configGiven || e.rfind("XDG_CONFIG_HOME=", 0) == 0;
  // When the test gives no directory, one that doesn't exist keeps the station from falling back
  // to the user's own configuration.
  if (!configGiven) env.push_back("XDG_CONFIG_HOME=/nonexistent/station-test-config");
  for (char** e = environ; *e != nullptr; ++e) {
    if (!StationSetting(*e)) env.push_back(*e);
  }
  return env;
}

// The result points into strings, which has to outlive it and stay unchanged until the spawn is
// done. posix_spawn expects the closing null.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

PanelProcess::PanelProcess(const std::string& connection, const std::string& profile) {
  std::string text;
  for (char c : profile) text += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::ofstream(root_ / "ORVELA6.INI", std::ios::binary) << text;
  std::vector<std::string> args = {SERVICE_PROGRAM, "--headless",   "--root",
                                   root_.path(),    "--connection", connection};
  std::vector<char*> argv = Pointers(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The service's start-up notes would clutter the test output.
  std::string errors = root_ / "service-stderr.txt";
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // posix_spawn returns an error number; pid_ is set back to -1 because its value is unspecified
  // after a failure.
  if (posix_spawn(&pid_, SERVICE_PROGRAM, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

PanelProcess::~PanelProcess() {
  // kill with -1 would signal every process the user may reach.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // Waiting here means the service has ended before root_, destroyed after this body, goes away.
  waitpid(pid_, &status, 0);
}

std::string PanelProcess::File(const std::string& name) const { return FileText(root_ / name); }

TcpPanel::TcpPanel(const std::string& profile, uint16_t port)
    : PanelProcess("DEVICE=TCP/IP;PORT=" + std::to_string(port) + ";",
                   "[SYS_REMOTE]\nCONFIG=DEVICE=TCP/IP;\n" + profile),
      port_(port) {
  if (!Started()) return;
  ready_ = WaitUntil([&] {
    StationClient probe;
    return probe.Connect(u"127.0.0.1", port_, 1);
  });
}

std::vector<std::string> TcpPanel::Args(std::vector<std::string> args) const {
  // The global options stand before the command, so args goes last.
  std::vector<std::string> all = {"--host",    "127.0.0.1", "--port", std::to_string(port_),
                                  "--timeout", "5"};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

StationRun RunStation(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const std::string& input) {
  TempDir io;
  std::ofstream(io / "in", std::ios::binary) << input;
  std::vector<std::string> argStrings = {STATION_PROGRAM};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings = Environment(env);
  std::vector<char*> argv = Pointers(argStrings);
  std::vector<char*> envp = Pointers(envStrings);
  std::string in = io / "in", out = io / "out", err = io / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With files instead of pipes the station can't block on a full pipe while this side waits for
  // it to end.
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Without a controlling terminal nobody can be prompted.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  StationRun run;
  pid_t pid = -1;
  if (posix_spawn(&pid, STATION_PROGRAM, &actions, &attributes, argv.data(), envp.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A run ended by a signal gives -1, as one that never started does.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  run.out = FileText(out);
  run.err = FileText(err);
  return run;
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that can't be opened gives an empty text.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
