// station push into a panel on loopback beside `rsync -a --fsync` of the same
// tree into a local folder (durable, as the panel's writes are), measured in
// the same run: 2,000 files of 4 KiB, and one file of 64 MiB; a first run into
// an empty destination and a second, unchanged run. Both sides run as the
// programs people run (the station program, rsync), the panel with its
// transfer pauses off. Each figure is the median of the repetitions.
//
// Usage: station_push_bench [repetitions]   (default 3)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/station/bench_panel.h"
#include "bench/station/program_cost.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace bench_panel;

using Cost = ProgramCost;

Cost Measure(std::vector<std::string> args) { return RunForCost(std::move(args)); }

// Processor seconds a process has used so far (user and system).
double ProcessCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t end = text.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Medians of the first and the unchanged second run.
struct Figures {
  Cost first;
  Cost second;
};

Cost MedianCost(std::vector<Cost> runs) {
  std::vector<double> wall, cpu;
  for (const Cost& c : runs) {
    wall.push_back(c.wall);
    cpu.push_back(c.cpu);
  }
  return {Median(wall), Median(cpu)};
}

Figures MeasureRsync(const fs::path& source, const fs::path& target, int repetitions) {
  std::vector<Cost> first, second;
  for (int i = 0; i < repetitions; ++i) {
    fs::remove_all(target);
    std::vector<std::string> args = {"rsync", "-a", "--fsync", source.string() + "/",
                                     target.string() + "/"};
    first.push_back(Measure(args));
    second.push_back(Measure(args));
  }
  return {MedianCost(first), MedianCost(second)};
}

// The station program's run; its processor time includes the panel's share.
Cost MeasurePushOnce(const std::vector<std::string>& args, pid_t panel) {
  double before = ProcessCpu(panel);
  Cost cost = Measure(args);
  cost.cpu += ProcessCpu(panel) - before;
  return cost;
}

Figures MeasurePush(const fs::path& source, const fs::path& deviceFolder, uint16_t port,
                    const std::string& deviceDir, pid_t panel, int repetitions) {
  std::vector<Cost> first, second;
  for (int i = 0; i < repetitions; ++i) {
    fs::remove_all(deviceFolder);
    std::vector<std::string> args = {STATION_PROGRAM, "--port",        std::to_string(port),
                                     "push",          source.string(), deviceDir};
    first.push_back(MeasurePushOnce(args, panel));
    second.push_back(MeasurePushOnce(args, panel));
  }
  return {MedianCost(first), MedianCost(second)};
}

void PrintRow(const std::string& name, const Cost& rsync, const Cost& push, const char* target) {
  std::printf("%-30s %8.3f s %8.3f s %6.2fx   %8.3f s %8.3f s %6.2fx   %s\n", name.c_str(),
              rsync.wall, push.wall, push.wall / rsync.wall, rsync.cpu, push.cpu,
              push.cpu / rsync.cpu, target);
}

void Print(const char* name, const Figures& rsync, const Figures& push) {
  PrintRow(std::string(name) + ", first", rsync.first, push.first, "(target 1.5x)");
  PrintRow(std::string(name) + ", unchanged", rsync.second, push.second, "(target 2x)");
}

}  // namespace

int main(int argc, char** argv) {
  int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::string pattern = (fs::temp_directory_path() / "station-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path work = pattern;
  std::mt19937_64 random(11);
  const fs::path small = work / "small";
  for (int i = 0; i < 2000; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "d%02d/f%04d.dat", i / 100, i);
    WriteRandomFile(small / name, 4096, random);
  }
  const fs::path large = work / "large";
  WriteRandomFile(large / "big.bin", 64u << 20, random);

  const uint16_t port = FreePort();
  const fs::path root = work / "panel";
  Panel panel(root, port);
  for (int i = 0; i < 100 && panel.Started() && !Listening(port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!Listening(port)) return 1;

  std::printf("station push into a panel on loopback beside rsync -a --fsync, median of %d\n",
              repetitions);
  std::printf("(processor time: rsync's processes; station and panel together)\n");
  std::printf("%-30s %10s %10s %7s   %10s %10s %7s\n", "", "rsync", "push", "wall", "rsync", "push",
              "cpu");
  Figures rsyncSmall = MeasureRsync(small, work / "rsync-small", repetitions);
  Figures pushSmall = MeasurePush(small, root / "Small", port, "\\Small", panel.pid(), repetitions);
  Print("2,000 files of 4 KiB", rsyncSmall, pushSmall);
  Figures rsyncLarge = MeasureRsync(large, work / "rsync-large", repetitions);
  Figures pushLarge = MeasurePush(large, root / "Large", port, "\\Large", panel.pid(), repetitions);
  Print("one file of 64 MiB", rsyncLarge, pushLarge);
  fs::remove_all(work);
  return 0;
}
