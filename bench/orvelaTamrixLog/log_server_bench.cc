// The log server writing files, beside spdlog's synchronous file logger in the
// same run, and the online log reaching one viewer over loopback; then the
// time from AddRecord to the line in the file at the default update time.
//
// Files: one, then two threads call LogText at the default parameters, in
// rounds that alternate with spdlog's (A, B, A, B); the medians and the
// spread of the rounds are printed. They pause while the buffer is more than
// half full, so nothing is dropped and the figure is the rate the writer
// sustains; the run checks the line count in the files. spdlog:
// basic_logger_mt with its default pattern, the same threads and text,
// flushed at the end.
//
// Online: one viewer over loopback while one producer logs at full rate;
// the share of the records it receives, and their rate, over rounds.
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/service_assembly.h"
#include "core/service_host.h"
#include "orvelaTamrixLog/LogCliLib/LogCmd.h"
#include "orvelaTamrixLog/LogSrv.h"
#include "platform/devicefs.h"
#include "platform/text.h"
#include "station/station_client.h"
#include "transport/tcp_transport.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPerThread = 500'000;
constexpr char16_t kText[] = u"Tamrix Client:PC-ENGINEERING in List Insert";

// A producer that waits for the writer leaves it the processor.
void Pause() { std::this_thread::sleep_for(std::chrono::microseconds(200)); }

constexpr int kRounds = 7;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

class Root {
 public:
  explicit Root(const std::string& profile) {
    path_ = std::filesystem::temp_directory_path() / ("orv-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path_);
    platform::SetDeviceRoot(path_.string());
    std::ofstream(path_ / "ORVELA6.INI", std::ios::binary) << profile;
  }
  ~Root() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

  size_t CountLines(std::string_view marker) const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(path_ / "LOG")) {
      std::ifstream in(e.path(), std::ios::binary);
      std::string line;
      while (std::getline(in, line)) n += line.find(marker) != std::string::npos;
    }
    return n;
  }

 private:
  std::filesystem::path path_;
};

double LogServerFiles(int threads) {
  Root root("[SYS_REMOTE]\r\nModul0=255\r\n");
  LogServer& server = *LogServer::Instance();
  auto host = MakeServiceHost(true, u"DEVICE=NONE;");
  const size_t half = server.Params().Get(CSrvParam::kMaxBufferedRecs) / 2;
  auto start = Clock::now();
  auto produce = [&] {
    for (int i = 0; i < kPerThread; ++i) {
      while (server.Buffer().GetCount() > half) Pause();
      server.LogText(0, kText);
    }
  };
  std::vector<std::thread> producers;
  for (int t = 0; t < threads; ++t) producers.emplace_back(produce);
  for (auto& t : producers) t.join();
  server.FlushNow();
  double s = Seconds(start);
  host.reset();
  size_t lines = root.CountLines("PC-ENGINEERING");
  if (lines != static_cast<size_t>(threads) * kPerThread) {
    std::printf("  log server  lines %zu of %d\n", lines, threads * kPerThread);
  }
  return threads * kPerThread / s;
}

double SpdlogFiles(int threads) {
  auto dir = std::filesystem::temp_directory_path() / ("orv-spdlog-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto logger = spdlog::basic_logger_mt("bench", (dir / "log.txt").string(), true);
  std::string text = platform::WideToAnsi(kText);
  auto start = Clock::now();
  auto produce = [&] {
    for (int i = 0; i < kPerThread; ++i) logger->info(text);
  };
  std::vector<std::thread> producers;
  for (int t = 0; t < threads; ++t) producers.emplace_back(produce);
  for (auto& t : producers) t.join();
  logger->flush();
  double s = Seconds(start);
  spdlog::drop("bench");
  std::filesystem::remove_all(dir);
  return threads * kPerThread / s;
}

// Records that reach one viewer over loopback, per second.
double OnlineViewer(int records, int* received) {
  Root root("[SYS_REMOTE]\r\nModul0=255\r\n");
  LogServer& server = *LogServer::Instance();
  auto host = MakeServiceHost(true, u"DEVICE=TCP/IP;PORT=0;");
  auto* tcp = static_cast<TcpTransport*>(host->GetTransport());
  StationClient viewer;
  viewer.Connect(SockAddr(0x7F000001, tcp->ListeningPort()));
  viewer.Identify(u"VIEWER");
  while (!tcp->HasClient(u"VIEWER")) std::this_thread::yield();
  viewer.SendObject(kLogServiceId, CLogOnlinelog(true, 1, 1));
  while (server.SubscriberCount() == 0) std::this_thread::yield();
  server.FlushNow();
  *received = 0;
  auto start = Clock::now();
  std::thread producer([&] {
    const size_t half = server.Params().Get(CSrvParam::kMaxBufferedRecs) / 2;
    for (int i = 0; i < records; ++i) {
      while (server.Buffer().GetCount() > half) Pause();
      server.LogText(0, u"online PC-ENGINEERING");
    }
    server.FlushNow();
  });
  double last = 0;
  while (auto o = viewer.ReceiveObject(3000)) {
    auto* push = dynamic_cast<CLogNewOnlineData*>(o.get());
    if (push == nullptr || push->Record() == nullptr) continue;
    const CLogField* f = push->Record()->FindField(kFieldIdDiagnostic);
    if (f != nullptr && f->GetText() == u"online PC-ENGINEERING") {
      ++*received;
      last = Seconds(start);
    }
    if (*received == records) break;
  }
  producer.join();
  viewer.Close();
  host.reset();
  return *received / last;
}

// Milliseconds from AddRecord to the line in the file, at the default update time.
std::vector<double> WriterLatency(int samples) {
  Root root("[SYS_REMOTE]\r\nModul0=255\r\n");
  LogServer& server = *LogServer::Instance();
  auto host = MakeServiceHost(true, u"DEVICE=NONE;");
  std::vector<double> ms;
  for (int i = 0; i < samples; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(377 * i % 2000));
    std::string marker = "latency-" + std::to_string(i);
    auto start = Clock::now();
    server.LogText(0, platform::Utf8ToWide(marker));
    while (root.CountLines(marker) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ms.push_back(Seconds(start) * 1000);
  }
  host.reset();
  return ms;
}

struct Figures {
  double median, low, high;
};

Figures Spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.front(), values.back()};
}

void FileRounds(int threads, bool withSpdlog) {
  std::printf("Log lines to files, %d thread(s), %d lines each, %d alternating rounds\n", threads,
              kPerThread, kRounds);
  // Alternating rounds: this machine's speed changes over seconds, and a
  // change must not fall on one side only.
  std::vector<double> ours, theirs, ratios;
  for (int round = 0; round < kRounds; ++round) {
    ours.push_back(LogServerFiles(threads));
    theirs.push_back(withSpdlog ? SpdlogFiles(threads) : 1);
    ratios.push_back(ours.back() / theirs.back());
    std::printf("  round %d     %10.0f %10.0f lines/s  %5.2f\n", round + 1, ours.back(),
                theirs.back(), ratios.back());
  }
  Figures o = Spread(ours), t = Spread(theirs), r = Spread(ratios);
  std::printf("  log server  %10.0f lines/s [%.0f-%.0f]\n", o.median, o.low, o.high);
  std::printf("  spdlog _mt  %10.0f lines/s [%.0f-%.0f]\n", t.median, t.low, t.high);
  // Each round's pair ran seconds apart, so its ratio is the least touched
  // by the machine's changes of speed.
  std::printf("  ratio of the rounds: median %.2f [%.2f-%.2f]\n", r.median, r.low, r.high);
}

}  // namespace

int main(int argc, char** argv) {
  RegisterLogCmdClasses();
  // "files" runs the side-by-side file figures only; "server" only the log
  // server's rounds (both for profiling).
  const std::string_view mode = argc > 1 ? argv[1] : "";
  const bool filesOnly = mode == "files" || mode == "server";
  FileRounds(1, mode != "server");
  FileRounds(2, mode != "server");
  if (filesOnly) return 0;
  const int online = 200'000;
  std::vector<double> shares, rates;
  std::printf("Online log to one viewer over loopback, %d records, %d rounds\n", online, kRounds);
  for (int round = 0; round < kRounds; ++round) {
    int received = 0;
    rates.push_back(OnlineViewer(online, &received));
    shares.push_back(100.0 * received / online);
    std::printf("  round %d     %6.1f %%  %10.0f records/s\n", round + 1, shares.back(),
                rates.back());
  }
  Figures sh = Spread(shares), ra = Spread(rates);
  std::printf("  received    %6.1f %% [%.1f-%.1f]\n  rate        %10.0f records/s [%.0f-%.0f]\n",
              sh.median, sh.low, sh.high, ra.median, ra.low, ra.high);
  std::printf("Writer latency at the default update time (ms):");
  for (double v : WriterLatency(6)) std::printf(" %.0f", v);
  std::printf("\n");
  return 0;
}
