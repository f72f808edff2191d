// A soak of the TCP/IP server, run as the real program, under the attacks its
// bounds are for, while busy stations keep asking: 64 sockets that connect and
// say nothing, 64 that name themselves and begin a 200 MiB frame they never
// finish (each reconnecting as soon as the panel closes it), and 50 stations
// alternating kind-7 and kind-1 requests. Every 10 s one line: the service's
// VmRSS and VmHWM, requests answered, failures, attacker connections, the
// service's threads and descriptors. At the end the totals, how fast the
// service lets go of everything once the clients are gone, and PASS only when
// no busy station missed a reply and the peak RSS stayed within the bound
// stated in the output. Never run in CI.
//
// Usage: soak_bench [--seconds N] [--partial-mib N] [--stations-late] [--log]
//   --seconds       length of the attack (default 600)
//   --partial-mib   bytes each partial-frame attacker sends of its frame (8)
//   --stations-late the busy stations connect 10 s into the attack, not before it
//   --log           the service logs its connection texts (module 4), and its
//                   device root is kept to read them
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/transport/service_program.h"
#include "orvelaTamrixLog/log_classes.h"
#include "platform/text.h"
#include "transport/frame_state.h"
#include "transport/limits.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kIdleAttackers = 64;
constexpr int kPartialAttackers = 64;
constexpr int kBusyStations = 50;
// The attackers share 127.0.2.1-8: 16 connections each, half the per-address cap.
constexpr int kAttackerAddresses = 8;
constexpr uint32_t kAnnouncedBytes = 200u << 20;
constexpr int kServiceTimeoutSeconds = 10;
// Far above any reply time a station would tolerate: a miss is a real loss.
constexpr int kReplyTimeoutMs = 30000;
constexpr auto kReportEvery = std::chrono::seconds(10);
constexpr auto kGuardEvery = std::chrono::seconds(1);
constexpr auto kDrainLimit = std::chrono::seconds(120);
constexpr double kMiB = 1024.0 * 1024.0;

// The service should hold about 100 threads here (one per connection, the
// caps admit 80 at once, and a few of its own); far more means connections it
// closed are not being released. Threads take process ids, which are shared by
// everything on the machine: the run ends before the service holds a quarter.
uint64_t ThreadGuard() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  uint64_t pidMax = 32768;
  in >> pidMax;
  return pidMax / 4;
}

struct Options {
  int seconds = 600;
  size_t partialBytes = size_t{8} << 20;
  bool stationsLate = false;
  bool log = false;
};

// What every thread adds to; read by the reporting thread.
struct Counters {
  // Set again when the attack begins; the station threads read it.
  std::atomic<Clock::time_point> start{Clock::now()};
  std::atomic<bool> stopAttack{false};
  std::atomic<bool> stopStations{false};
  std::atomic<uint64_t> answered{0};
  std::atomic<uint64_t> lost{0};        // the connection ended under a request
  std::atomic<uint64_t> unanswered{0};  // no reply within kReplyTimeoutMs
  std::atomic<uint64_t> wrongReply{0};
  std::atomic<uint64_t> reconnectFailed{0};
  std::atomic<int> stationsReady{0};
  std::atomic<uint64_t> idleOpened{0};
  std::atomic<uint64_t> partialOpened{0};
  std::atomic<uint64_t> partialSentWhole{0};
  std::atomic<uint64_t> attackConnectFailed{0};

  uint64_t Failures() const {
    return lost.load() + unanswered.load() + wrongReply.load() + reconnectFailed.load();
  }
  double Elapsed() const {
    return std::chrono::duration<double>(Clock::now() - start.load()).count();
  }
};

// Reply times in 10-microsecond buckets up to a second, slower ones kept
// exactly: percentiles over millions of requests without a sample each.
class Latencies {
 public:
  Latencies() : buckets_(kBuckets) {}

  void Add(Clock::duration d) {
    int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    max_ = std::max(max_, us);
    ++count_;
    if (us < kBuckets * kWidthUs) {
      ++buckets_[static_cast<size_t>(us / kWidthUs)];
    } else {
      slow_.push_back(us);
    }
  }
  void Merge(const Latencies& other) {
    for (size_t i = 0; i < buckets_.size(); ++i) buckets_[i] += other.buckets_[i];
    slow_.insert(slow_.end(), other.slow_.begin(), other.slow_.end());
    max_ = std::max(max_, other.max_);
    count_ += other.count_;
  }
  // The q-quantile in milliseconds: the upper edge of its bucket, or exact
  // beyond a second.
  double QuantileMs(double q) {
    if (count_ == 0) return 0;
    uint64_t rank = std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(q * count_)));
    uint64_t seen = 0;
    for (size_t i = 0; i < buckets_.size(); ++i) {
      seen += buckets_[i];
      if (seen >= rank) return std::min<int64_t>((i + 1) * kWidthUs, max_) / 1000.0;
    }
    std::sort(slow_.begin(), slow_.end());
    return slow_[rank - seen - 1] / 1000.0;
  }
  double MaxMs() const { return max_ / 1000.0; }

 private:
  static constexpr int64_t kWidthUs = 10;
  static constexpr int64_t kBuckets = 100000;
  std::vector<uint64_t> buckets_;
  std::vector<int64_t> slow_;
  int64_t max_ = 0;
  uint64_t count_ = 0;
};

std::u16string NumberedName(const char* prefix, int n) {
  char text[32];
  std::snprintf(text, sizeof text, "%s%02d", prefix, n);
  return std::u16string(text, text + std::strlen(text));
}

SockAddr AttackerAddress(int n) {
  return SockAddr(LoopbackAddress(2, 0, 1 + n % kAttackerAddresses), 0);
}

// Waits until the panel closes the connection (it sends attackers nothing).
void AwaitClose(StationClient& client, const std::atomic<bool>& stop) {
  while (!stop.load() && !client.PeerClosed()) client.ReceivePayload(200);
}

// Connects attacker n from its own address; a failed connect is counted and
// paced, so that a refusing panel is not hammered in a tight loop.
bool ConnectAttacker(StationClient& client, Counters& counters, SockAddr server, int n) {
  if (client.Connect(server, kServiceTimeoutSeconds, AttackerAddress(n))) return true;
  ++counters.attackConnectFailed;
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return false;
}

void IdleAttacker(Counters& counters, SockAddr server, int n) {
  StationClient client;
  while (!counters.stopAttack.load()) {
    if (!ConnectAttacker(client, counters, server, n)) continue;
    ++counters.idleOpened;
    AwaitClose(client, counters.stopAttack);
  }
}

void PartialAttacker(Counters& counters, SockAddr server, int n, size_t partialBytes) {
  const std::u16string name = NumberedName("PARTIAL", n);
  const uint8_t header[kFrameHeaderSize] = {0xF4,
                                            0xF3,
                                            0xF2,
                                            0xF1,
                                            8,
                                            0,
                                            0,
                                            0,
                                            static_cast<uint8_t>(kAnnouncedBytes),
                                            static_cast<uint8_t>(kAnnouncedBytes >> 8),
                                            static_cast<uint8_t>(kAnnouncedBytes >> 16),
                                            static_cast<uint8_t>(kAnnouncedBytes >> 24)};
  const std::vector<uint8_t> block(256 * 1024, 0x5A);
  StationClient client;
  while (!counters.stopAttack.load()) {
    if (!ConnectAttacker(client, counters, server, n)) continue;
    ++counters.partialOpened;
    bool sending = client.Identify(name) && client.SendRaw(header);
    size_t sent = 0;
    while (sending && sent < partialBytes && !counters.stopAttack.load()) {
      size_t piece = std::min(block.size(), partialBytes - sent);
      sending = client.SendRaw({block.data(), piece});
      if (sending) sent += piece;
    }
    if (sent == partialBytes) ++counters.partialSentWhole;
    AwaitClose(client, counters.stopAttack);
  }
}

void Note(const Counters& counters, const std::u16string& name, const char* what) {
  std::fprintf(stderr, "[%7.1f s] %s: %s\n", counters.Elapsed(), platform::WideToUtf8(name).c_str(),
               what);
}

// Connects once and asks until told to stop; only a failure makes it connect
// again (and counts), a second later.
void BusyStation(Counters& counters, SockAddr server, int n, Latencies& latencies) {
  const std::u16string name = NumberedName("BUSY", n);
  const SockAddr local(LoopbackAddress(1, 0, 1 + n), 0);
  auto identify = Request(kIdentify, name);
  auto info = Request(kGetSystemInfo, name);
  StationClient client;
  bool connected = false;
  bool ready = false;
  for (uint64_t i = 0; !counters.stopStations.load(); ++i) {
    if (!connected) {
      connected = client.Connect(server, kServiceTimeoutSeconds, local) && client.Identify(name);
      if (!connected) {
        ++counters.reconnectFailed;
        Note(counters, name, "could not connect and name itself");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        continue;
      }
    }
    const CD_CSysSystem_Data& request = i % 2 == 0 ? *identify : *info;
    auto start = Clock::now();
    if (Ask(client, request, kReplyTimeoutMs)) {
      latencies.Add(Clock::now() - start);
      ++counters.answered;
      if (!ready) ++counters.stationsReady;
      ready = true;
      continue;
    }
    char what[96];
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (client.PeerClosed() || !client.IsConnected()) {
      ++counters.lost;
      std::snprintf(what, sizeof what, "kind %u: connection lost after %.1f ms", request.Kind, ms);
    } else if (ms >= kReplyTimeoutMs) {
      ++counters.unanswered;
      std::snprintf(what, sizeof what, "kind %u: no reply in %d ms", request.Kind, kReplyTimeoutMs);
    } else {
      ++counters.wrongReply;
      std::snprintf(what, sizeof what, "kind %u: unexpected reply", request.Kind);
    }
    Note(counters, name, what);
    connected = false;  // a late reply must not pass for the next one's
    std::this_thread::sleep_for(std::chrono::seconds(1));  // as a station program would
  }
}

double MiB(uint64_t kib) { return kib / 1024.0; }

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--stations-late") {
      options.stationsLate = true;
    } else if (arg == "--log") {
      options.log = true;
    } else if (arg == "--seconds" && i + 1 < argc) {
      options.seconds = std::atoi(argv[++i]);
    } else if (arg == "--partial-mib" && i + 1 < argc) {
      options.partialBytes = static_cast<size_t>(std::atoi(argv[++i])) << 20;
    } else {
      return false;
    }
  }
  return options.seconds > 0 && options.partialBytes > 0 && options.partialBytes < kAnnouncedBytes;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: soak_bench [--seconds N] [--partial-mib N (below 200)] "
                 "[--stations-late] [--log]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  RegisterSysdataClasses();
  RegisterLogClasses();
  ServiceProgram service(SERVICE_PROGRAM, kServiceTimeoutSeconds, "soak",
                         options.log ? "[SYS_REMOTE]\r\nModul4=255\r\n" : "");
  if (options.log) service.KeepFolder();
  if (!service.Started()) {
    std::fprintf(stderr, "soak: the service program did not start (see %s)\n",
                 service.Folder().c_str());
    service.KeepFolder();
    return 2;
  }
  const SockAddr server = service.Address();
  std::printf(
      "soak: service pid %d on port %u, %d s; %d idle and %d partial-frame attackers "
      "(%zu MiB of %u MiB each), %d busy stations %s\n",
      service.Pid(), server.Port(), options.seconds, kIdleAttackers, kPartialAttackers,
      options.partialBytes >> 20, kAnnouncedBytes >> 20, kBusyStations,
      options.stationsLate ? "joining 10 s into the attack" : "connected before it");
  const uint64_t baseKiB = service.StatusValue("VmRSS");
  const uint64_t baseThreads = service.StatusValue("Threads");

  Counters counters;
  std::vector<Latencies> latencies(kBusyStations);
  std::vector<std::thread> stations, attackers;
  auto startStations = [&] {
    for (int i = 0; i < kBusyStations; ++i) {
      stations.emplace_back(BusyStation, std::ref(counters), server, i + 1, std::ref(latencies[i]));
    }
  };
  auto startAttack = [&] {
    for (int i = 0; i < kIdleAttackers; ++i) {
      attackers.emplace_back(IdleAttacker, std::ref(counters), server, i);
    }
    for (int i = 0; i < kPartialAttackers; ++i) {
      attackers.emplace_back(PartialAttacker, std::ref(counters), server, i + 1,
                             options.partialBytes);
    }
  };
  if (!options.stationsLate) {
    startStations();
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (counters.stationsReady.load() < kBusyStations && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("soak: %d of %d busy stations answered before the attack\n",
                counters.stationsReady.load(), kBusyStations);
  }

  // The bound: all bytes of incomplete frames the panel admits, plus what it
  // holds without an attack (measured above: program, libraries, log buffers),
  // plus for each connection it admits at once (named and unnamed caps): the
  // connection's own buffers and thread (about 0.1 MiB), one receive of up to
  // 1 MiB that lands before the total is checked again, and the large page
  // (2 MiB) under the unfilled end of a large frame's stream.
  const TransportLimits limits;
  const double perConnectionMiB = 0.1 + 1 + 2;
  const double boundMiB = MiB(baseKiB) + limits.maxPendingBytes / kMiB +
                          (limits.maxConnections + limits.maxUnidentified) * perConnectionMiB;
  std::printf(
      "soak: RSS bound %.0f MiB = base %.1f MiB + TCPMaxPendingBytes %.0f MiB + "
      "(%u named + %u unnamed connections) x %.1f MiB (own buffers and thread 0.1, one "
      "receive before the check 1, a large page at the frame's end 2)\n",
      boundMiB, MiB(baseKiB), limits.maxPendingBytes / kMiB, limits.maxConnections,
      limits.maxUnidentified, perConnectionMiB);

  counters.start = Clock::now();
  startAttack();
  std::printf("%7s %11s %11s %10s %9s %12s %14s %8s %7s\n", "t(s)", "VmRSS(MiB)", "VmHWM(MiB)",
              "answered", "failures", "idle-conns", "partial-conns", "threads", "fds");
  const uint64_t threadGuard = ThreadGuard();
  const uint64_t answeredBeforeAttack = counters.answered.load();
  uint64_t answeredBefore = answeredBeforeAttack;
  uint64_t peakRssKiB = 0;
  uint64_t peakThreads = 0;
  bool lostService = false;
  bool guardTripped = false;
  const auto attackStart = counters.start.load();
  const auto end = attackStart + std::chrono::seconds(options.seconds);
  auto report = attackStart + kReportEvery;
  for (auto next = attackStart + kGuardEvery; next <= end && !guardTripped; next += kGuardEvery) {
    std::this_thread::sleep_until(next);
    if (!service.Alive()) {
      lostService = true;
      std::printf("soak: the service ended at %.0f s: %s\n", counters.Elapsed(),
                  service.EndText().c_str());
      break;
    }
    uint64_t threads = service.StatusValue("Threads");
    peakThreads = std::max(peakThreads, threads);
    guardTripped = threads > threadGuard;
    if (next < report && !guardTripped) continue;
    report += kReportEvery;
    if (options.stationsLate && stations.empty()) startStations();
    uint64_t rss = service.StatusValue("VmRSS");
    peakRssKiB = std::max(peakRssKiB, rss);
    uint64_t answered = counters.answered.load();
    std::printf("%7.0f %11.1f %11.1f %10llu %9llu %12llu %14llu %8llu %7zu\n", counters.Elapsed(),
                MiB(rss), MiB(service.StatusValue("VmHWM")),
                static_cast<unsigned long long>(answered - answeredBefore),
                static_cast<unsigned long long>(counters.Failures()),
                static_cast<unsigned long long>(counters.idleOpened.load()),
                static_cast<unsigned long long>(counters.partialOpened.load()),
                static_cast<unsigned long long>(threads), service.OpenDescriptors());
    std::fflush(stdout);
    answeredBefore = answered;
  }
  if (guardTripped) {
    std::printf(
        "soak: cut short: the service has more than %llu threads (process ids are shared "
        "with everything else on this machine)\n",
        static_cast<unsigned long long>(threadGuard));
  }

  // Stations first: the attackers stay on until the last reply is in.
  const double attackSeconds = counters.Elapsed();
  counters.stopStations = true;
  for (auto& t : stations) t.join();
  const uint64_t hwmKiB = lostService ? 0 : service.StatusValue("VmHWM");
  counters.stopAttack = true;
  for (auto& t : attackers) t.join();
  if (!lostService) peakRssKiB = std::max(peakRssKiB, hwmKiB);
  if (!lostService) {
    // Every client has gone: what the service still holds is its own.
    auto from = Clock::now();
    uint64_t threadsBefore = service.StatusValue("Threads");
    while (service.StatusValue("Threads") > baseThreads && Clock::now() - from < kDrainLimit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf(
        "soak: with every client gone, the service's threads went from %llu to %llu in "
        "%.1f s (%llu before the first client); VmRSS then %.1f MiB\n",
        static_cast<unsigned long long>(threadsBefore),
        static_cast<unsigned long long>(service.StatusValue("Threads")),
        std::chrono::duration<double>(Clock::now() - from).count(),
        static_cast<unsigned long long>(baseThreads), MiB(service.StatusValue("VmRSS")));
  }

  Latencies all;
  for (const auto& l : latencies) all.Merge(l);
  const uint64_t failures = counters.Failures();
  const uint64_t answeredInAttack = counters.answered.load() - answeredBeforeAttack;
  std::printf(
      "\nsoak: busy requests answered during the attack %llu (%.0f/s); failures %llu (connection "
      "lost %llu, "
      "no reply in %d s %llu, wrong reply %llu, could not reconnect %llu)\n",
      static_cast<unsigned long long>(answeredInAttack), answeredInAttack / attackSeconds,
      static_cast<unsigned long long>(failures),
      static_cast<unsigned long long>(counters.lost.load()), kReplyTimeoutMs / 1000,
      static_cast<unsigned long long>(counters.unanswered.load()),
      static_cast<unsigned long long>(counters.wrongReply.load()),
      static_cast<unsigned long long>(counters.reconnectFailed.load()));
  std::printf("soak: reply latency p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", all.QuantileMs(0.5),
              all.QuantileMs(0.99), all.MaxMs());
  std::printf(
      "soak: attacker connections: idle %llu, partial-frame %llu (%llu sent their %zu "
      "MiB whole), connects that failed %llu\n",
      static_cast<unsigned long long>(counters.idleOpened.load()),
      static_cast<unsigned long long>(counters.partialOpened.load()),
      static_cast<unsigned long long>(counters.partialSentWhole.load()), options.partialBytes >> 20,
      static_cast<unsigned long long>(counters.attackConnectFailed.load()));
  std::printf("soak: peak RSS (VmHWM) %.1f MiB, bound %.0f MiB; most threads seen %llu\n",
              MiB(peakRssKiB), boundMiB, static_cast<unsigned long long>(peakThreads));

  const bool served = failures == 0 && counters.stationsReady.load() == kBusyStations;
  const bool bounded = !lostService && !guardTripped && MiB(peakRssKiB) <= boundMiB;
  const bool pass = served && bounded;
  std::printf("%s: %s; %s\n", pass ? "PASS" : "FAIL",
              served ? "every busy station served" : "a busy station was not served",
              lostService    ? "the service was lost"
              : guardTripped ? "its threads grew without bound"
              : bounded      ? "peak RSS within the bound"
                             : "peak RSS above the bound");
  if (!pass || options.log) {
    service.KeepFolder();
    std::printf("soak: the service's device root and standard error are kept in %s\n",
                service.Folder().c_str());
  }
  return pass ? 0 : 1;
}
