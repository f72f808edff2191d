// Profile reads of an unchanged 64 KiB file, the key near its end, beside the
// one status query every read makes. Run: build/bench/bench/cd_tools/profile_bench
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "bench/cd_tools/bench_root.h"
#include "cd_tools/profile.h"

namespace {

constexpr size_t kProfileBytes = 64 * 1024;

// SECTION0 ... SECTIONn with ten keys each, then [LAST] with the key read.
const BenchRoot& Root() {
  static BenchRoot root;
  static bool written = [] {
    std::string text;
    for (int s = 0; text.size() < kProfileBytes - 64; ++s) {
      text += "[SECTION" + std::to_string(s) + "]\r\n";
      for (int k = 0; k < 10; ++k) {
        text += "Key" + std::to_string(k) + "=value of key " + std::to_string(k) + "\r\n";
      }
    }
    text += "[LAST]\r\nCONFIG=DEVICE=TCP/IP;\r\n";
    std::ofstream(root.dir() + "/ORVELA6.INI", std::ios::binary) << text;
    return true;
  }();
  (void)written;
  return root;
}

void BM_StatOfTheProfile(benchmark::State& state) {
  std::string path = Root().dir() + "/ORVELA6.INI";
  struct stat st {};
  for (auto _ : state) benchmark::DoNotOptimize(lstat(path.c_str(), &st));
  state.SetItemsProcessed(state.iterations());
}

void BM_ProfileReadKeyNearTheEnd(benchmark::State& state) {
  Root();
  char16_t buffer[150];
  for (auto _ : state) {
    int n = ProfileGetString(u"last", u"config", u"INI-Fehler", buffer, 150, kProfileFileName);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
}

// A different key each time: the search itself over the upper-cased text.
void BM_ProfileReadNewKeyEachTime(benchmark::State& state) {
  Root();
  char16_t buffer[150];
  std::u16string key = u"MISSING00000";
  uint32_t i = 0;
  for (auto _ : state) {
    for (size_t d = 0, v = ++i; d < 5; ++d, v /= 10) key[key.size() - 1 - d] = u'0' + v % 10;
    int n = ProfileGetString(u"LAST", key, u"", buffer, 150, kProfileFileName);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_StatOfTheProfile);
BENCHMARK(BM_ProfileReadKeyNearTheEnd);
BENCHMARK(BM_ProfileReadNewKeyEachTime);

}  // namespace

BENCHMARK_MAIN();
