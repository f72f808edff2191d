// Round trips of the system data service through the whole stack on loopback
// (station library, TCP framing, host, service, reply queue). Kind 1 (system
// information) is set beside kind 7 (identify, the leanest request): the
// same station code sends both, on the same connection, in interleaved
// rounds (7, 1, 7, 1, ...), once with no runtime on the device and once with
// one running; then both from 8 stations at once, also interleaved. Each
// figure is the median of the rounds' medians with the rounds' range. A raw
// socket echo of the same sizes is printed as a floor only: its client is
// not the station's. Last, the cost of one check of a password in digest form.
//
// Usage: sysdata_bench [round-trips-per-round] [rounds]
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "app/service_assembly.h"
#include "core/memfile.h"
#include "core/object_stream.h"
#include "core/serialize.h"
#include "core/service_host.h"
#include "orvelaTamrixLog/log_classes.h"
#include "platform/crypto_module.h"
#include "platform/devicefs.h"
#include "platform/host_name.h"
#include "platform/linux/crypto/crypto_entry.h"
#include "platform/process.h"
#include "platform/text.h"
#include "station/station_client.h"
#include "sysdata/sysdata_records.h"
#include "sysdata/transport_password.h"
#include "transport/tcp_transport.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs the service host inside this process and measures it through real loopback connections made
// by StationClient. Round trips are timed one at a time and set against RawEcho, which moves the
// same number of bytes over plain sockets; Kind1PerSecond then counts requests from several
// station threads. The device root and its INI file are set up before a host is made, and each
// host lives in its own block, so the first is gone before the INI is rewritten for the second. A
// failed connection or exchange aborts the program, so no figure is computed from partial results.
double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Spread {
  double median, low, high;
};

Spread SpreadOf(const std::vector<double>& v) {
  return {Median(v), *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
}

void Row(const char* what, const char* unit, const Spread& s) {
  std::printf("  %-44s %9.1f %s [%.1f - %.1f]\n", what, s.median, unit, s.low, s.high);
}

// A TCP read may return fewer bytes than asked for, so it loops until n bytes have arrived. End of
// stream and any error, an interrupted call included, give false.
bool ReadFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The counterpart of ReadFull: a write may take only part of the buffer, so the pointer and the
// remaining count advance by what was accepted.
bool WriteFull(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// A blocking echo of fixed-size messages on a loopback socket: the floor
// below which no request and reply of that size can go.
std::vector<double> RawEcho(size_t requestBytes, size_t replyBytes, int count) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The socket already listens before the server thread starts, so the client's connect can
  // succeed even if accept has not been reached yet. The port was left 0, and getsockname puts the
  // chosen one into addr for the client.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  std::thread server([&] {
    int c = ::accept(listener, nullptr, nullptr);
    std::vector<uint8_t> in(requestBytes), out(replyBytes, 0x55);
    // Answers one full request with one full reply until the client closes its end and ReadFull
    // returns false.
    while (ReadFull(c, in.data(), in.size()) && WriteFull(c, out.data(), out.size())) {
    }
    ::close(c);
  });
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  std::vector<uint8_t> request(requestBytes, 0xAA), reply(replyBytes);
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    if (!WriteFull(client, request.data(), request.size()) ||
        !ReadFull(client, reply.data(), reply.size())) {
      std::abort();
    }
    times.push_back(Micros(Clock::now() - start));
  }
  ::close(client);
  // The client socket has to be closed before this join; otherwise the server thread would stay
  // blocked in its read.
  server.join();
  ::close(listener);
  return times;
}

// Serializes the object into memory to learn its length; an object of 100 bytes gives a frame of
// 116.
size_t FrameBytes(const CObject& object) {
  CMemFile stream;
  CD_CSerialize context;
  ObjectToFile(stream, &object, &context);
  return 12 + 4 + static_cast<size_t>(stream.GetLength());  // header, service id, object
}

// Sets only the kind and the station name; the remaining fields keep what the constructor gave
// them.
std::unique_ptr<CD_CSysSystem_Data> Request(uint32_t kind, std::u16string station) {
  auto r = std::make_unique<CD_CSysSystem_Data>();
  r->Kind = kind;
  r->Station = std::move(station);
  return r;
}

std::unique_ptr<StationClient> Connect(uint16_t port, const std::u16string& name) {
  auto station = std::make_unique<StationClient>();
  if (!station->Connect(SockAddr(0x7F000001, port)) || !station->Identify(name)) std::abort();
  // The device enters the name before it handles the station's next frame.
  return station;
}

// Median round trip of count requests on one station, after a warm-up.
double RoundTrip(StationClient& station, const CD_CSysSystem_Data& request, int count) {
  std::vector<double> times;
  for (int i = 0; i < count + count / 10; ++i) {
    auto start = Clock::now();
    if (!station.SendObject(0, request) || !station.ReceiveObject(10000)) std::abort();
    if (i >= count / 10) times.push_back(Micros(Clock::now() - start));
  }
  return Median(times);
}

struct Load {
  double perSecond;
  double medianMicros;  // of every round trip of every station
};

// Stations that each send the request and wait for its reply, over and over.
Load Stations(uint16_t port, int stations, uint32_t kind, std::chrono::milliseconds span,
              uint32_t verify = 0) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> times(stations);
  std::vector<std::thread> threads;
  for (int i = 0; i < stations; ++i) {
    threads.emplace_back([&, i] {
      std::u16string name = u"ST" + std::u16string(1, static_cast<char16_t>(u'A' + i));
      auto station = Connect(port, name);
      auto request = Request(kind, name);
      request->Number2 = verify;
      request->Text6 = u"bench password";
      ++ready;
      while (!go.load()) std::this_thread::yield();
      while (!stop.load()) {
        auto start = Clock::now();
        if (!station->SendObject(0, *request) || !station->ReceiveObject(10000)) std::abort();
        times[i].push_back(Micros(Clock::now() - start));
      }
    });
  }
  while (ready.load() < stations) std::this_thread::yield();
  auto start = Clock::now();
  go = true;
  std::this_thread::sleep_for(span);
  stop = true;
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& t : times) all.insert(all.end(), t.begin(), t.end());
  return {static_cast<double>(all.size()) / seconds, Median(all)};
}

// Kind 7 and kind 1 from one station, interleaved.
void OneStation(uint16_t port, int count, int rounds, const char* situation) {
  auto station = Connect(port, u"BENCH");
  auto identify = Request(kIdentify, u"BENCH");
  auto info = Request(kGetSystemInfo, u"BENCH");
  std::vector<double> kind7, kind1, ratio;
  for (int r = 0; r < rounds; ++r) {
    kind7.push_back(RoundTrip(*station, *identify, count));
    kind1.push_back(RoundTrip(*station, *info, count));
    ratio.push_back(kind1.back() / kind7.back());
  }
  std::printf("one station, %s: %d rounds of %d round trips each kind\n", situation, rounds, count);
  Row("kind-7 round trip (baseline)", "us", SpreadOf(kind7));
  Row("kind-1 round trip", "us", SpreadOf(kind1));
  Row("kind-1 / kind-7, per round", "x ", SpreadOf(ratio));
}

void EightStations(uint16_t port, int rounds, const char* situation) {
  constexpr auto kSpan = std::chrono::milliseconds(500);
  std::vector<double> rate7, rate1, trip7, trip1, ratio;
  for (int r = 0; r < rounds; ++r) {
    Load a = Stations(port, 8, kIdentify, kSpan);
    Load b = Stations(port, 8, kGetSystemInfo, kSpan);
    rate7.push_back(a.perSecond);
    rate1.push_back(b.perSecond);
    trip7.push_back(a.medianMicros);
    trip1.push_back(b.medianMicros);
    ratio.push_back(b.medianMicros / a.medianMicros);
  }
  std::printf("8 stations at once, %s: %d rounds of %lld ms each kind\n", situation, rounds,
              static_cast<long long>(kSpan.count()));
  Row("kind-7 requests/s (baseline)", "/s", SpreadOf(rate7));
  Row("kind-1 requests/s", "/s", SpreadOf(rate1));
  Row("kind-7 round trip (baseline)", "us", SpreadOf(trip7));
  Row("kind-1 round trip", "us", SpreadOf(trip1));
  Row("kind-1 / kind-7 round trip, per round", "x ", SpreadOf(ratio));
}

}  // namespace

int main(int argc, char** argv) {
  // Linked in, as the station links it: the digests and the TLS of this process.
  platform::UseLinkedCryptoModule(TransportServiceCryptoModule(platform::kCryptoInterfaceVersion,
                                                               &platform::ProgramSocketCalls()));
  int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  int rounds = argc > 2 ? std::max(5, std::atoi(argv[2])) : 7;
  RegisterSysdataClasses();
  RegisterLogClasses();
  auto root = std::filesystem::temp_directory_path() / ("orv-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(root);
  std::ofstream(root / "ORVELA6.INI", std::ios::binary)
      << "[DEFAULT]\r\nDEFANWENDUNG30=Proj\r\n[PATH]\r\nVBF30=\\Data\r\n[TRANSPASS]\r\nKEY=\r\n";
  if (!platform::SetDeviceRoot(root.string())) return 1;
  // A long sleeper installed under the runtime's name stands in for it.
  std::filesystem::copy_file("/bin/sleep", root / "ORVELARCE.exe");

  {
    auto host = MakeServiceHost(true, u"DEVICE=TCP/IP;PORT=0;TIMEOUT=10;");
    uint16_t port = static_cast<TcpTransport*>(host->GetTransport())->ListeningPort();
    size_t requestBytes = FrameBytes(*Request(kIdentify, u"BENCH"));
    size_t replyBytes = FrameBytes(*Request(kIdentify, platform::ResolveHostName()));
    std::printf("floor: raw socket echo of %zu B / %zu B, median: %.1f us (another client)\n",
                requestBytes, replyBytes, Median(RawEcho(requestBytes, replyBytes, count)));

    OneStation(port, count, rounds, "no runtime");
    EightStations(port, rounds, "no runtime");
    int32_t error = 0;
    auto runtime = platform::CurrentProcesses().Start(u"\\ORVELARCE.exe", u"600",
                                                      platform::StartOptions{}, &error);
    if (!runtime) return 1;
    OneStation(port, count, rounds, "runtime running");
    EightStations(port, rounds, "runtime running");
    runtime->Terminate(0);
    runtime->Wait(10000);

    std::printf("kind-1 (plain password check), 8 stations: %5.0f requests/s\n",
                Stations(port, 8, kGetSystemInfo, std::chrono::seconds(1), 1).perSecond);
  }
  {
    std::ofstream(root / "ORVELA6.INI", std::ios::binary)
        << "[TRANSPASS]\r\nKEY=" << platform::WideToAnsi(MakePasswordDigest(u"bench password"))
        << "\r\n";
    auto host = MakeServiceHost(true, u"DEVICE=TCP/IP;PORT=0;TIMEOUT=10;");
    uint16_t port = static_cast<TcpTransport*>(host->GetTransport())->ListeningPort();
    std::printf("kind-1 (digest password check), 8 stations: %4.0f requests/s\n",
                Stations(port, 8, kGetSystemInfo, std::chrono::seconds(1), 1).perSecond);
  }
  std::u16string digest = MakePasswordDigest(u"bench password");
  std::vector<double> checks;
  for (int i = 0; i < 200; ++i) {
    auto start = Clock::now();
    if (!PasswordMatches(digest, u"bench password")) return 1;
    checks.push_back(Micros(Clock::now() - start));
  }
  std::printf("one digest check (%d iterations), median: %8.1f us\n", 1 << kDigestCost,
              Median(checks));
  std::filesystem::remove_all(root);
  return 0;
}
