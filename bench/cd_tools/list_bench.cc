// ListFileStatus over 10,000 files in 100 directories, recursive, beside
// `find DIR -printf '%p %s %T@\n'` over the same tree in the same run.
// Run: build/bench/bench/cd_tools/list_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/cd_tools/bench_root.h"
#include "cd_tools/file_system.h"

namespace {

constexpr int kDirectories = 100;
constexpr int kFilesPerDirectory = 100;
// A directory counts as an entry beside its files: 100 * (100 + 1) = 10,100.
constexpr int kEntries = kDirectories * (kFilesPerDirectory + 1);

// The static locals build the tree on the first call only. Both benchmarks call this ahead of
// their timed loops, so creating the files is never measured.
const BenchRoot& Tree() {
  static BenchRoot root;
  static bool made = [] {
    std::filesystem::create_directory(root.dir() + "/tree");
    for (int d = 0; d < kDirectories; ++d) {
      std::string dir = root.dir() + "/tree/dir" + std::to_string(d);
      std::filesystem::create_directory(dir);
      for (int f = 0; f < kFilesPerDirectory; ++f) {
        std::ofstream(dir + "/file" + std::to_string(f) + ".txt") << "content " << f;
      }
    }
    return true;
  }();
  (void)made;
  return root;
}

// -mindepth 1 leaves out the tree folder itself, so find prints the same 10,100 entries the
// listing returns. The time includes starting a shell and find in each pass.
void BM_FindPrintf(benchmark::State& state) {
  std::string command =
      "find " + Tree().dir() + "/tree -mindepth 1 -printf '%p %s %T@\\n' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_ListFileStatusRecursive(benchmark::State& state) {
  Tree();
  for (auto _ : state) {
    std::vector<CFileStatus> list;
    CD_FileSystem().ListFileStatus(list, u"\\tree", u"*.*", kAllEntries, true);
    // A short or overlong listing marks the run as failed, so its time cannot pass for a valid
    // figure.
    if (list.size() != kEntries) state.SkipWithError("wrong entry count");
    benchmark::DoNotOptimize(list.data());
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

// Wall time, because find works in a child process whose processor time is not charged to this
// one.
BENCHMARK(BM_FindPrintf)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListFileStatusRecursive)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
