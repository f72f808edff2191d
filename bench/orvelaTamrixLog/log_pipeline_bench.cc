// The two halves of the log server's file path, each on its own: a producer
// calling LogText into the buffer, and the writer's Flush of a full buffer
// into a file. Together they show which side limits the lines per second of
// log_server_bench.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "orvelaTamrixLog/LogSrv.h"
#include "platform/devicefs.h"

namespace {

constexpr char16_t kText[] = u"Tamrix Client:PC-ENGINEERING in List Insert";

class Root {
 public:
  Root() {
    path_ = std::filesystem::temp_directory_path() / ("orv-pipe-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path_);
    platform::SetDeviceRoot(path_.string());
    std::ofstream(path_ / "ORVELA6.INI", std::ios::binary) << "[SYS_REMOTE]\r\nModul0=255\r\n";
  }
  ~Root() { std::filesystem::remove_all(path_); }

 private:
  std::filesystem::path path_;
};

// Records per round: the default buffer limit, so nothing is dropped.
size_t RoundSize(LogServer& server) { return server.Params().Get(CSrvParam::kMaxBufferedRecs); }

void BM_ProduceLogText(benchmark::State& state) {
  Root root;
  LogServer& server = *LogServer::Instance();
  server.LoadParams();
  const size_t round = RoundSize(server);
  for (auto _ : state) {
    for (size_t i = 0; i < round; ++i) server.LogText(0, kText);
    state.PauseTiming();
    server.Buffer().RemoveAll();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * round));
}
BENCHMARK(BM_ProduceLogText)->Unit(benchmark::kMicrosecond);

void BM_FlushToFile(benchmark::State& state) {
  Root root;
  LogServer& server = *LogServer::Instance();
  server.LoadParams();
  const size_t round = RoundSize(server);
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 0; i < round; ++i) server.LogText(0, kText);
    state.ResumeTiming();
    server.Flush();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * round));
}
BENCHMARK(BM_FlushToFile)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
