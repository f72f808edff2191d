// station push into a panel on loopback beside rsync into a local folder,
// measured in the same run with rounds interleaved (rsync, push; rsync, push;
// ...), each timed run starting after a `sync`: 20,000 and 2,000 files of
// 4 KiB in one folder, 2,000 in 20 folders, and one file of 64 MiB. A first
// run into an empty destination is set beside `rsync -a --fsync` (durable, as
// the panel's writes are), a second, unchanged run beside `rsync -a`. Both
// sides run as the programs people run (the station program, rsync), the
// panel with its transfer pauses off. Figures: median [min - max] of the rounds.
//
// Usage: station_push_bench [rounds]   (default 5)
//        BENCH_SERVICE_PROGRAM=PATH runs another build of the panel.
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

// Builds two random source trees in a temporary folder, starts one panel process, and times rsync
// and the station program copying the same trees. Each measured program runs as a child process
// through Measure, which yields a Cost; the push side adds the processor time the panel used
// meanwhile. MeasureRsync and MeasurePush empty the destination before each repetition and then
// run the same command twice, so the first run copies and the second finds the tree in place. The
// panel must accept connections before the first push, so main polls its port first.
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
  // The second field is the program name in parentheses and may itself contain spaces or
  // parentheses, so counting starts after the last ')'. Skipping two characters lands on field 3.
  // An unreadable file gives an empty text and a result of 0.
  size_t end = text.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    // Fields 14 and 15 are user and system time in clock ticks; with 100 ticks per second, 180 +
    // 70 ticks give 2.5 s.
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Spread {
  double median = 0, low = 0, high = 0;
};

Spread SpreadOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {Median(v), v.front(), v.back()};
}

// The station program's run; its processor time includes the panel's share.
Cost MeasurePushOnce(const std::vector<std::string>& args, pid_t panel) {
  double before = ProcessCpu(panel);
  Cost cost = Measure(args);
  cost.cpu += ProcessCpu(panel) - before;
  return cost;
}

// One tree, pushed and copied in every round: wall and processor times of
// each side, first and unchanged run.
struct Case {
  std::string name;
  fs::path source;
  std::string device;  // the panel folder, "\\Small"
  bool unchanged = true;
  std::vector<double> rsyncFirst, pushFirst, rsyncSecond, pushSecond;
  std::vector<double> rsyncFirstCpu, pushFirstCpu, rsyncSecondCpu, pushSecondCpu;
};

Case MakeCase(std::string name, fs::path source, std::string device, bool unchanged) {
  Case c;
  c.name = std::move(name);
  c.source = std::move(source);
  c.device = std::move(device);
  c.unchanged = unchanged;
  return c;
}

void SyncDisk() { (void)std::system("sync"); }

void RunRound(Case& c, const fs::path& work, const fs::path& root, uint16_t port, pid_t panel) {
  const fs::path copy = work / ("rsync-" + c.device.substr(1));
  fs::remove_all(copy);
  SyncDisk();
  std::vector<std::string> fsyncArgs = {"rsync", "-a", "--fsync", c.source.string() + "/",
                                        copy.string() + "/"};
  Cost first = Measure(fsyncArgs);
  c.rsyncFirst.push_back(first.wall);
  c.rsyncFirstCpu.push_back(first.cpu);
  if (c.unchanged) {
    SyncDisk();
    Cost second = Measure({"rsync", "-a", c.source.string() + "/", copy.string() + "/"});
    c.rsyncSecond.push_back(second.wall);
    c.rsyncSecondCpu.push_back(second.cpu);
  }

  fs::remove_all(root / c.device.substr(1));
  SyncDisk();
  std::vector<std::string> pushArgs = {STATION_PROGRAM, "--port",          std::to_string(port),
                                       "push",          c.source.string(), c.device};
  first = MeasurePushOnce(pushArgs, panel);
  c.pushFirst.push_back(first.wall);
  c.pushFirstCpu.push_back(first.cpu);
  if (c.unchanged) {
    SyncDisk();
    Cost second = MeasurePushOnce(pushArgs, panel);
    c.pushSecond.push_back(second.wall);
    c.pushSecondCpu.push_back(second.cpu);
  }
}

void PrintRow(const std::string& name, const std::vector<double>& rsync,
              const std::vector<double>& push, const std::vector<double>& rsyncCpu,
              const std::vector<double>& pushCpu, const char* target) {
  Spread r = SpreadOf(rsync), p = SpreadOf(push);
  std::printf("%-44s %7.3f [%7.3f-%7.3f] %7.3f [%7.3f-%7.3f] %5.2fx  cpu %5.2fx  %s\n",
              name.c_str(), r.median, r.low, r.high, p.median, p.low, p.high, p.median / r.median,
              SpreadOf(pushCpu).median / SpreadOf(rsyncCpu).median, target);
}

void Print(const Case& c, const char* firstTarget, const char* secondTarget) {
  PrintRow(c.name + ", fresh (rsync -a --fsync)", c.rsyncFirst, c.pushFirst, c.rsyncFirstCpu,
           c.pushFirstCpu, firstTarget);
  if (c.unchanged) {
    PrintRow(c.name + ", unchanged (rsync -a)", c.rsyncSecond, c.pushSecond, c.rsyncSecondCpu,
             c.pushSecondCpu, secondTarget);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string pattern = (fs::temp_directory_path() / "station-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path work = pattern;
  std::mt19937_64 random(11);
  auto makeTree = [&](const char* dir, int files, int perFolder) {
    const fs::path tree = work / dir;
    for (int i = 0; i < files; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "d%02d/f%05d.dat", i / perFolder, i);
      WriteRandomFile(tree / name, 4096, random);
    }
    return tree;
  };
  std::vector<Case> cases;
  cases.push_back(MakeCase("20,000 x 4 KiB, one folder", makeTree("flat20k", 20000, 20000),
                           "\\Flat20k", false));
  cases.push_back(
      MakeCase("2,000 x 4 KiB, one folder", makeTree("flat2k", 2000, 2000), "\\Flat2k", false));
  cases.push_back(
      MakeCase("2,000 x 4 KiB in 20 folders", makeTree("small", 2000, 100), "\\Small", true));
  const fs::path large = work / "large";
  WriteRandomFile(large / "big.bin", 64u << 20, random);
  cases.push_back(MakeCase("one file of 64 MiB", large, "\\Large", true));

  const uint16_t port = FreePort();
  const fs::path root = work / "panel";
  Panel panel(root, port);
  for (int i = 0; i < 100 && panel.Started() && !Listening(port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!Listening(port)) return 1;

  for (int r = 0; r < rounds; ++r) {
    for (Case& c : cases) RunRound(c, work, root, port, panel.pid());
    std::fprintf(stderr, "round %d of %d done\n", r + 1, rounds);
  }

  std::printf("station push into a panel on loopback beside rsync, %d rounds interleaved\n",
              rounds);
  std::printf(
      "(seconds, median [min-max]; processor time: rsync's processes, station and panel "
      "together)\n");
  std::printf("%-44s %25s %25s %6s\n", "", "rsync", "push", "wall");
  Print(cases[0], "(target <= 1x)", "");
  Print(cases[1], "", "");
  Print(cases[2], "(target <= 0.8x)", "(target <= 1x)");
  Print(cases[3], "", "");
  std::printf("%-44s %.1f (target <= 12); rsync %.1f\n", "push 20,000 / 2,000 in one folder",
              SpreadOf(cases[0].pushFirst).median / SpreadOf(cases[1].pushFirst).median,
              SpreadOf(cases[0].rsyncFirst).median / SpreadOf(cases[1].rsyncFirst).median);
  fs::remove_all(work);
  return 0;
}
