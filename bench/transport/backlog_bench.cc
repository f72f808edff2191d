// A burst of stations at once, as after a power cut on a line of machines: 300
// threads, released together, each connect from its own loopback address, name
// themselves and ask one kind-7 request; a station whose connection is closed
// or refused tries again at once, as the station program would. The figure is
// the wall time until all 300 were answered, for the service program of this
// build and for a baseline program (another listen backlog), in alternating
// rounds on fresh device roots; the medians side by side.
//
// Usage: backlog_bench BASELINE_PROGRAM [rounds] [connections]   (5, 300)
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "bench/transport/service_program.h"
#include "orvelaTamrixLog/log_classes.h"

namespace {

using Clock = std::chrono::steady_clock;

// The system's own SYN retries take over two minutes; a burst that is not
// served in three is broken, not slow.
constexpr auto kGiveUpAfter = std::chrono::minutes(3);
constexpr int kConnectTimeoutSeconds = 120;
constexpr int kReplyTimeoutMs = 30000;

struct Burst {
  double seconds = 0;         // until the last station was answered
  int unanswered = 0;         // stations still unanswered when given up
  long retries = 0;           // connections beyond the first, all stations
  int answeredAfterOneS = 0;  // stations whose answer took a second or more
  // Connects that took a second or more: the system resent a dropped SYN.
  long slowConnects = 0;
};

// What one station saw.
struct Attempts {
  double answeredAt = -1;  // seconds after the release
  int tries = 0;
  int slowConnects = 0;
};

// One station: tries until answered or the burst is given up.
void Station(SockAddr server, int n, std::latch& go, const Clock::time_point& released,
             Attempts& attempts) {
  char text[16];
  std::snprintf(text, sizeof text, "BURST%03d", n);
  const std::u16string name(text, text + std::char_traits<char>::length(text));
  const SockAddr local(LoopbackAddress(3, n / 250, 1 + n % 250), 0);
  auto request = Request(kIdentify, name);
  StationClient client;
  go.wait();
  const auto deadline = released + kGiveUpAfter;
  while (Clock::now() < deadline) {
    ++attempts.tries;
    auto start = Clock::now();
    bool connected = client.Connect(server, kConnectTimeoutSeconds, local);
    if (Clock::now() - start >= std::chrono::seconds(1)) ++attempts.slowConnects;
    if (connected && client.Identify(name) && Ask(client, *request, kReplyTimeoutMs)) {
      attempts.answeredAt = std::chrono::duration<double>(Clock::now() - released).count();
      return;
    }
  }
}

Burst RunBurst(const std::string& program, int connections) {
  Burst burst;
  ServiceProgram service(program, 10, "backlog");
  if (!service.Started()) {
    std::fprintf(stderr, "backlog: %s did not start\n", program.c_str());
    burst.unanswered = connections;
    return burst;
  }
  std::vector<Attempts> attempts(connections);
  std::latch go(1);
  Clock::time_point released;
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back(Station, service.Address(), i, std::ref(go), std::cref(released),
                         std::ref(attempts[i]));
  }
  released = Clock::now();
  go.count_down();
  for (auto& t : threads) t.join();
  for (const Attempts& a : attempts) {
    if (a.answeredAt < 0) ++burst.unanswered;
    burst.seconds = std::max(burst.seconds, a.answeredAt);
    burst.retries += a.tries - 1;
    burst.slowConnects += a.slowConnects;
    if (a.answeredAt >= 1.0) ++burst.answeredAfterOneS;
  }
  if (burst.unanswered > 0) {
    burst.seconds = std::chrono::duration<double>(Clock::now() - released).count();
  }
  return burst;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void PrintBurst(const char* label, const Burst& b) {
  std::printf(
      "  %-9s %7.2f s  answered after 1 s or more %3d  connects of 1 s or more %4ld  "
      "connections closed or refused before the answer %4ld",
      label, b.seconds, b.answeredAfterOneS, b.slowConnects, b.retries);
  if (b.unanswered > 0) std::printf("  UNANSWERED %d", b.unanswered);
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: backlog_bench BASELINE_PROGRAM [rounds] [connections]\n");
    return 2;
  }
  const std::string baseline = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int connections = argc > 3 ? std::atoi(argv[3]) : 300;
  if (rounds < 1 || connections < 1 || connections > 500) return 2;
  signal(SIGPIPE, SIG_IGN);
  RegisterSysdataClasses();
  RegisterLogClasses();

  std::printf(
      "backlog: %d stations at once, each connect, name, one kind-7 request; %d rounds\n"
      "  this build: %s\n  baseline:   %s\n",
      connections, rounds, SERVICE_PROGRAM, baseline.c_str());
  std::vector<double> current, base;
  bool complete = true;
  for (int r = 0; r < rounds; ++r) {
    std::printf("round %d\n", r + 1);
    // Alternating which goes first keeps a drift of the machine's load out
    // of the difference.
    for (int k = 0; k < 2; ++k) {
      bool ours = (k == 0) == (r % 2 == 0);
      Burst b = RunBurst(ours ? SERVICE_PROGRAM : baseline, connections);
      PrintBurst(ours ? "this" : "baseline", b);
      (ours ? current : base).push_back(b.seconds);
      complete = complete && b.unanswered == 0;
    }
  }
  double mine = Median(current), theirs = Median(base);
  std::printf(
      "\nmedian wall time until all %d answered:  this build %.2f s   baseline %.2f s   "
      "(baseline / this %.1f x)\n",
      connections, mine, theirs, theirs / mine);
  return complete ? 0 : 1;
}
