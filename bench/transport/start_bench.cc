// The headless service program's start and memory beside a small C echo
// server (bench/transport/echo_server.c), in alternating rounds: the time from
// spawning each program until its port accepts a connection, both polled the
// same way; the resident size of each once it listens and has been idle for a
// moment; and the service's resident size after eight pushes of a project
// (station push, each into a fresh folder), as a multiple of its idle size.
// Medians of the rounds with their spread [least-most].
//
// Usage: start_bench [rounds (7)]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/station/bench_panel.h"
#include "bench/station/program_cost.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench_panel::FreePort;
using bench_panel::Listening;

constexpr int kPushes = 8;
constexpr auto kIdleSettle = std::chrono::milliseconds(500);

// A program started with its standard error to /dev/null.
pid_t Spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 01, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

bool Running(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

// Seconds from the spawn until the port accepts; negative when the program
// ended first or took more than ten seconds.
double SpawnUntilAccepting(const std::vector<std::string>& args, uint16_t port, pid_t& pid) {
  auto start = Clock::now();
  pid = Spawn(args);
  if (pid <= 0) return -1;
  while (!Listening(port)) {
    if (!Running(pid) || Clock::now() - start > std::chrono::seconds(10)) return -1;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// VmRSS of /proc/PID/status in MiB, 0 when unreadable.
double ResidentMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// A small panel project: 200 files of 4 KiB in 10 folders, 8 of 256 KiB and
// one of 24 MiB, the kind of file that arrives in one large message.
void WriteProject(const fs::path& folder) {
  std::mt19937_64 random(5);
  for (int i = 0; i < 200; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "screens%02d/s%03d.pdl", i / 20, i);
    bench_panel::WriteRandomFile(folder / name, 4096, random);
  }
  for (int i = 0; i < 8; ++i) {
    bench_panel::WriteRandomFile(folder / ("pictures/p" + std::to_string(i) + ".bmp"), 256 << 10,
                                 random);
  }
  bench_panel::WriteRandomFile(folder / "Proj.bin", 24 << 20, random);
}

struct ServiceRound {
  double start = 0, idle = 0, pushed = 0;
  bool ok = false;
};

ServiceRound MeasureService(const std::string& program, const fs::path& root,
                            const fs::path& project) {
  ServiceRound r;
  fs::create_directories(root);
  std::ofstream(root / "ORVELA6.INI", std::ios::binary)
      << "[SYS_REMOTE]\r\nFILEPauseContents=0\r\nFILEPauseList=0\r\nFILEPauseCompare=0\r\n";
  uint16_t port = FreePort();
  pid_t service = -1;
  r.start = SpawnUntilAccepting({program, "--headless", "--root", root.string(), "--connection",
                                 "DEVICE=TCP/IP;PORT=" + std::to_string(port) + ";"},
                                port, service);
  std::this_thread::sleep_for(kIdleSettle);
  r.idle = ResidentMiB(service);
  bool pushed = r.start > 0;
  for (int i = 0; i < kPushes && pushed; ++i) {
    pushed = RunForCost({STATION_PROGRAM, "--port", std::to_string(port), "push", project.string(),
                         "\\Proj" + std::to_string(i)})
                 .ok;
  }
  std::this_thread::sleep_for(kIdleSettle);
  r.pushed = ResidentMiB(service);
  Stop(service);
  fs::remove_all(root);
  r.ok = r.start > 0 && pushed;
  return r;
}

struct Round {
  double echoStart = 0, echoIdle = 0;
  ServiceRound service, other;
  bool ok = false;
};

Round MeasureRound(const fs::path& work, const fs::path& project, int n, const std::string& other) {
  Round r;
  uint16_t port = FreePort();
  pid_t echo = -1;
  r.echoStart = SpawnUntilAccepting({ECHO_PROGRAM, std::to_string(port)}, port, echo);
  std::this_thread::sleep_for(kIdleSettle);
  r.echoIdle = ResidentMiB(echo);
  Stop(echo);
  r.service = MeasureService(SERVICE_PROGRAM, work / ("root" + std::to_string(n)), project);
  if (!other.empty()) {
    r.other = MeasureService(other, work / ("other" + std::to_string(n)), project);
  }
  r.ok = r.echoStart > 0 && r.service.ok && (other.empty() || r.other.ok);
  return r;
}

struct Figures {
  std::vector<double> start, startRatio, idle, pushed, pushedRatio;
  void Add(const ServiceRound& s, double echoStart) {
    start.push_back(s.start);
    startRatio.push_back(s.start / echoStart);
    idle.push_back(s.idle);
    pushed.push_back(s.pushed);
    pushedRatio.push_back(s.pushed / s.idle);
  }
};

struct Spread {
  double median, least, most;
};

Spread Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

void Row(const char* name, Spread a, Spread b, Spread ratio, const char* unit, double scale,
         const char* target) {
  std::printf("%-34s %7.2f [%.2f-%.2f] %s  %7.2f [%.2f-%.2f] %s  %5.2fx [%.2f-%.2f]  %s\n", name,
              a.median * scale, a.least * scale, a.most * scale, unit, b.median * scale,
              b.least * scale, b.most * scale, unit, ratio.median, ratio.least, ratio.most, target);
}

void PrintService(const std::string& name, const Figures& f, const std::vector<double>& echoStart,
                  const std::vector<double>& echoIdle) {
  std::printf("%s\n", name.c_str());
  std::vector<double> idleRatio;
  for (size_t i = 0; i < f.idle.size(); ++i) idleRatio.push_back(f.idle[i] / echoIdle[i]);
  Row("  start until the port accepts", Of(echoStart), Of(f.start), Of(f.startRatio), "ms", 1000,
      "(target <= 3x)");
  Row("  resident when idle", Of(echoIdle), Of(f.idle), Of(idleRatio), "MiB", 1,
      "(target service <= 8 MiB)");
  Spread pushed = Of(f.pushed), ratio = Of(f.pushedRatio);
  std::printf("%-34s %24s  %7.2f [%.2f-%.2f] MiB  %5.2fx [%.2f-%.2f]  %s\n",
              "  resident after 8 pushes", "", pushed.median, pushed.least, pushed.most,
              ratio.median, ratio.least, ratio.most, "(of its idle size; target <= 1.5x)");
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::string other = argc > 2 ? argv[2] : "";
  std::string pattern = (fs::temp_directory_path() / "start-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path work = pattern;
  const fs::path project = work / "project";
  WriteProject(project);

  std::vector<double> echoStart, echoIdle;
  Figures service, earlier;
  for (int n = 0; n < rounds; ++n) {
    Round r = MeasureRound(work, project, n, other);
    if (!r.ok) {
      std::fprintf(stderr, "round %d failed\n", n);
      fs::remove_all(work);
      return 1;
    }
    echoStart.push_back(r.echoStart);
    echoIdle.push_back(r.echoIdle);
    service.Add(r.service, r.echoStart);
    if (!other.empty()) earlier.Add(r.other, r.echoStart);
  }
  fs::remove_all(work);

  std::printf("headless service beside a C echo server, %d alternating rounds, median [spread]\n",
              rounds);
  std::printf("%-34s %24s  %24s  %20s\n", "", "echo server", "service", "service/echo");
  PrintService("this build", service, echoStart, echoIdle);
  if (!other.empty()) PrintService(other, earlier, echoStart, echoIdle);
  return 0;
}
