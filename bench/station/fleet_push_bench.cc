// A project of 2,000 files of 4 KiB in 20 folders pushed to 8 panels at once
// (8 service programs on loopback, each with its own root, one group of the
// station's configuration, --jobs 8), beside the same push to one panel and
// beside 8 runs of rsync -a --fsync one after another. Rounds interleaved
// (fleet, one, rsync; again), fresh targets every round; median and spread.
//
//   fleet_push_bench [ROUNDS]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/station/bench_panel.h"
#include "bench/station/program_cost.h"

namespace {

namespace fs = std::filesystem;
using namespace bench_panel;

// Sets both the number of panels and the number of rsync copies per round. The "--jobs 8" argument
// and the printed labels spell the 8 out, so a new count must be changed there too.
constexpr int kPanels = 8;

struct Spread {
  double median, low, high;
};

// Sorts its own copy, so the caller's round order stays intact. The vector must not be empty; with
// an even count the upper middle value is taken, so 4 rounds give the third smallest.
Spread SpreadOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// The last column is the median over the baseline in seconds: 3.0 s against 2.0 s prints 1.50x,
// and above 1 means slower.
void Row(const char* name, const Spread& s, double baseline) {
  std::printf("%-48s %8.2f s  [%6.2f - %6.2f]  %5.2fx\n", name, s.median, s.low, s.high,
              s.median / baseline);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1, so SpreadOf gets at least one figure.
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string pattern = (fs::temp_directory_path() / "fleet-bench-XXXXXX").string();
  // mkdtemp fills in the X's in place, so the pattern is a usable path only after this call.
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path work = pattern;
  std::mt19937_64 random(21);
  const fs::path project = work / "project";
  for (int i = 0; i < 2000; ++i) {
    char name[64];
    // A hundred files share a folder: file 1234 becomes d12/f1234.dat.
    std::snprintf(name, sizeof name, "d%02d/f%04d.dat", i / 100, i);
    WriteRandomFile(project / name, 4096, random);
  }

  std::vector<std::unique_ptr<Panel>> panels;
  std::string config = "[defaults]\ntimeout = 60\n";
  std::string group = "[group all]\npanels =";
  for (int i = 0; i < kPanels; ++i) {
    uint16_t port = FreePort();
    panels.push_back(std::make_unique<Panel>(work / ("panel" + std::to_string(i)), port));
    // The Panel constructor returns once the process is spawned, not once it listens, so this
    // polls for about 10 s at most.
    for (int t = 0; t < 200 && !Listening(port); ++t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!Listening(port)) return 1;
    config += "[panel p" + std::to_string(i) + "]\nhost = 127.0.0.1:" + std::to_string(port) + "\n";
    group += " p" + std::to_string(i);
  }
  fs::create_directories(work / "config/station");
  std::ofstream(work / "config/station/config") << config << group << "\n";
  // RunForCost hands this environment on to the station program; the panels were spawned before it
  // was set.
  setenv("XDG_CONFIG_HOME", (work / "config").c_str(), 1);

  std::vector<double> fleet, one, rsync;
  for (int r = 0; r < rounds; ++r) {
    // The round number and the F or O suffix keep targets apart, since p0 receives both pushes:
    // \R0F and \R0O in the first round.
    std::string folder = "\\R" + std::to_string(r);
    ProgramCost f = RunForCost({STATION_PROGRAM, "-P", "all", "--jobs", "8", "push", "-q",
                                project.string(), folder + "F"});
    ProgramCost o =
        RunForCost({STATION_PROGRAM, "-P", "p0", "push", "-q", project.string(), folder + "O"});
    double rsyncAll = 0;
    bool rsyncOk = true;
    for (int i = 0; i < kPanels; ++i) {
      fs::path target = work / ("rsync" + std::to_string(r) + "-" + std::to_string(i));
      ProgramCost c =
          RunForCost({"rsync", "-a", "--fsync", project.string() + "/", target.string() + "/"});
      rsyncAll += c.wall;
      rsyncOk = rsyncOk && c.ok;
    }
    // Checked before anything is recorded, so the three vectors cover the same rounds.
    if (!f.ok || !o.ok || !rsyncOk) {
      std::fprintf(stderr, "a run failed; no figures\n");
      return 1;
    }
    fleet.push_back(f.wall);
    one.push_back(o.wall);
    rsync.push_back(rsyncAll);
  }
  Spread oneSpread = SpreadOf(one);
  std::printf("2,000 x 4 KiB in 20 folders, %d rounds interleaved, median [min - max]\n", rounds);
  Row("push to 1 panel", oneSpread, oneSpread.median);
  Row("push to 8 panels, -P group --jobs 8 (vs 1)", SpreadOf(fleet), oneSpread.median);
  Row("8 x rsync -a --fsync, one after another (vs 1)", SpreadOf(rsync), oneSpread.median);
  std::printf("targets: 8 panels <= 2x one panel, and below 8 sequential rsync runs\n");
  // Destroying the panels ends and reaps their processes before the roots they write to are
  // removed.
  panels.clear();
  fs::remove_all(work);
  return 0;
}
