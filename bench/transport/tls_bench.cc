// The TLS port beside the legacy port of the same service program, in one
// run with rounds interleaved (the order alternating from round to round):
//   push   station push of one 64 MiB file and of 2,000 files of 4 KiB into
//          an empty folder, the station program over each port;
//   ask    kind-7 round trips over a connection already open and named;
//   burst  N stations at once (each from its own loopback address) that
//          connect, handshake, name themselves and ask one kind-7 request.
// Each line gives the median over the rounds and the spread (lowest-highest).
// The profile raises the connection caps to 512, so that a burst measures
// handshakes and not the caps.
//
// Usage: tls_bench [rounds] [stations]   (5, 200)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/station/program_cost.h"
#include "bench/transport/service_program.h"
#include "orvelaTamrixLog/log_classes.h"
#include "platform/crypto_module.h"
#include "platform/linux/crypto/crypto_entry.h"
#include "transport/tls_channel.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kAsksPerRound = 2000;
constexpr int kTimeoutMs = 60000;

struct Spread {
  double median = 0, low = 0, high = 0;
};

Spread Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  double median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.front(), v.back()};
}

uint16_t FreeLoopbackPort() {
  CBlockingSocket s;
  s.Create(1);
  s.Bind(SockAddr(kLoopback, 0));
  SockAddr bound;
  s.GetSockName(bound);
  return bound.Port();
}

bool Accepts(uint16_t port) {
  CBlockingSocket probe;
  probe.Create(1);
  return probe.Connect(SockAddr(kLoopback, port));
}

// The service program with both ports, pauses and caps out of the way.
class Panel {
 public:
  explicit Panel(const fs::path& root) : root_(root) {
    fs::create_directories(root);
    std::ofstream(root / "ORVELA6.INI", std::ios::binary)
        << "[TRANSPASS]\r\nKEY=\r\n[SYS_REMOTE]\r\nFILEPauseContents=0\r\nFILEPauseList=0\r\n"
        << "FILEPauseCompare=0\r\nTCPMaxConnections=512\r\nTCPMaxUnidentified=512\r\n"
        << "TCPMaxPerAddress=512\r\n";
    plain_ = FreeLoopbackPort();
    do tls_ = FreeLoopbackPort();
    while (tls_ == plain_);
    std::vector<std::string> args = {SERVICE_PROGRAM,
                                     "--headless",
                                     "--root",
                                     root.string(),
                                     "--connection",
                                     "DEVICE=TCP/IP;PORT=" + std::to_string(plain_) +
                                         ";TLS=" + std::to_string(tls_) + ";TIMEOUT=30;"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string errors = (root.parent_path() / "service.stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (posix_spawn(&pid_, SERVICE_PROGRAM, &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 600 && pid_ > 0 && !(Accepts(plain_) && Accepts(tls_)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Panel() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    fs::remove_all(root_.string() + "-private");
  }
  bool Ready() { return pid_ > 0 && Accepts(plain_) && Accepts(tls_); }
  uint16_t Port(bool tls) const { return tls ? tls_ : plain_; }

 private:
  fs::path root_;
  uint16_t plain_ = 0, tls_ = 0;
  pid_t pid_ = -1;
};

void WriteRandomFile(const fs::path& path, size_t bytes, std::mt19937_64& random) {
  std::string data(bytes, '\0');
  for (size_t i = 0; i + 8 <= bytes; i += 8) {
    uint64_t v = random();
    std::memcpy(data.data() + i, &v, 8);
  }
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

double Push(const Panel& panel, bool tls, const fs::path& source, const fs::path& target,
            const std::string& deviceDir) {
  fs::remove_all(target);
  std::vector<std::string> args = {STATION_PROGRAM, "--port", std::to_string(panel.Port(tls))};
  if (tls) args.push_back("--tls");
  for (const char* a : {"--timeout", "60", "push"}) args.push_back(a);
  args.push_back(source.string());
  args.push_back(deviceDir);
  ProgramCost cost = RunForCost(args);
  return cost.ok ? cost.wall : -1;
}

// An open, named connection.
std::unique_ptr<StationClient> Open(const Panel& panel, bool tls, const std::u16string& name,
                                    uint32_t local = kLoopback) {
  auto client = std::make_unique<StationClient>();
  if (!client->Connect(SockAddr(kLoopback, panel.Port(tls)), 60, SockAddr(local, 0))) {
    return nullptr;
  }
  if (tls) {
    std::string error;
    static std::shared_ptr<TlsContext> context = TlsContext::ForClient("", error);
    if (!context || !client->StartTls(context, "127.0.0.1")) return nullptr;
  }
  if (!client->Identify(name)) return nullptr;
  return client;
}

// Microseconds per kind-7 round trip.
double AskRound(StationClient& client, const std::u16string& name) {
  auto request = Request(kIdentify, name);
  auto start = Clock::now();
  for (int i = 0; i < kAsksPerRound; ++i) {
    if (!Ask(client, *request, kTimeoutMs)) return -1;
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kAsksPerRound;
}

struct Burst {
  double seconds = 0;
  int served = 0;
};

Burst RunBurst(const Panel& panel, bool tls, int stations, int round) {
  std::atomic<int> served{0};
  std::latch go(1);
  std::vector<std::thread> threads;
  for (int n = 0; n < stations; ++n) {
    threads.emplace_back([&, n] {
      char text[24];
      std::snprintf(text, sizeof text, "B%d%c%03d", round, tls ? 'T' : 'P', n);
      std::u16string name(text, text + std::char_traits<char>::length(text));
      go.wait();
      auto client = Open(panel, tls, name, LoopbackAddress(4, n / 250, 1 + n % 250));
      if (client && Ask(*client, *Request(kIdentify, name), kTimeoutMs)) ++served;
    });
  }
  auto start = Clock::now();
  go.count_down();
  for (auto& t : threads) t.join();
  return {std::chrono::duration<double>(Clock::now() - start).count(), served.load()};
}

void Row(const char* what, const Spread& plain, const Spread& tls, const char* unit,
         const char* note) {
  std::printf("%-24s plain %9.3f %s (%.3f-%.3f)   TLS %9.3f %s (%.3f-%.3f)   TLS/plain %.2fx  %s\n",
              what, plain.median, unit, plain.low, plain.high, tls.median, unit, tls.low, tls.high,
              tls.median / plain.median, note);
}

}  // namespace

int main(int argc, char** argv) {
  // Linked in, as the station links it: the digests and the TLS of this process.
  platform::UseLinkedCryptoModule(TransportServiceCryptoModule(platform::kCryptoInterfaceVersion,
                                                               &platform::ProgramSocketCalls()));
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int stations = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 500) : 200;
  signal(SIGPIPE, SIG_IGN);
  RegisterSysdataClasses();
  RegisterLogClasses();
  std::string pattern = (fs::temp_directory_path() / "tls-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path work = pattern;
  // The station program pins the panel in its own known panels file.
  setenv("XDG_CONFIG_HOME", (work / "config").c_str(), 1);

  std::mt19937_64 random(23);
  const fs::path small = work / "small";
  for (int i = 0; i < 2000; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "d%02d/f%04d.dat", i / 100, i);
    WriteRandomFile(small / name, 4096, random);
  }
  const fs::path large = work / "large";
  WriteRandomFile(large / "big.bin", 64u << 20, random);

  const fs::path root = work / "panel";
  int status = 0;
  {
    Panel panel(root);
    if (!panel.Ready()) {
      std::fprintf(stderr, "tls_bench: the service did not start\n");
      return 1;
    }
    auto plainLink = Open(panel, false, u"ASKPLAIN");
    auto tlsLink = Open(panel, true, u"ASKTLS");
    if (!plainLink || !tlsLink) {
      std::fprintf(stderr, "tls_bench: no link for the round trips\n");
      return 1;
    }
    std::vector<double> bigPlain, bigTls, smallPlain, smallTls, askPlain, askTls, burstPlain,
        burstTls;
    int unserved = 0;
    std::printf("TLS port beside the plain port of one service, %d rounds interleaved\n", rounds);
    for (int r = 0; r < rounds; ++r) {
      for (int k = 0; k < 2; ++k) {
        bool tls = (k == 0) == (r % 2 == 1);
        (tls ? bigTls : bigPlain).push_back(Push(panel, tls, large, root / "Big", "\\Big"));
        (tls ? smallTls : smallPlain).push_back(Push(panel, tls, small, root / "Small", "\\Small"));
        (tls ? askTls : askPlain)
            .push_back(AskRound(tls ? *tlsLink : *plainLink, tls ? u"ASKTLS" : u"ASKPLAIN"));
        Burst b = RunBurst(panel, tls, stations, r);
        (tls ? burstTls : burstPlain).push_back(b.seconds);
        unserved += stations - b.served;
        std::printf(
            "round %d %-5s  64 MiB %.3f s  2000 x 4 KiB %.3f s  ask %.1f us  burst %.3f s "
            "(%d of %d served)\n",
            r + 1, tls ? "TLS" : "plain", (tls ? bigTls : bigPlain).back(),
            (tls ? smallTls : smallPlain).back(), (tls ? askTls : askPlain).back(), b.seconds,
            b.served, stations);
        std::fflush(stdout);
      }
    }
    for (const auto* v : {&bigPlain, &bigTls, &smallPlain, &smallTls, &askPlain, &askTls}) {
      if (std::any_of(v->begin(), v->end(), [](double x) { return x < 0; })) status = 1;
    }
    std::printf("\nmedian (lowest-highest) of %d rounds\n", rounds);
    Row("push 64 MiB", Of(bigPlain), Of(bigTls), "s ", "(throughput >= 0.7x: time <= 1.43x)");
    Row("push 2000 x 4 KiB", Of(smallPlain), Of(smallTls), "s ",
        "(throughput >= 0.7x: time <= 1.43x)");
    Row("kind-7 round trip", Of(askPlain), Of(askTls), "us", "(<= 1.5x)");
    char label[48];
    std::snprintf(label, sizeof label, "burst of %d stations", stations);
    Row(label, Of(burstPlain), Of(burstTls), "s ", "");
    Spread t = Of(burstTls);
    std::printf("TLS handshakes per second in the burst: %.0f (%.0f-%.0f); stations unserved: %d\n",
                stations / t.median, stations / t.high, stations / t.low, unserved);
    if (unserved > 0) status = 1;
  }
  fs::remove_all(work);
  return status;
}
