// Round trips of the system data service through the whole stack on loopback
// (station library, TCP framing, host, service, reply queue), printed beside a
// raw loopback echo of a message of the same size measured in the same run;
// then kind-1 requests per second from 8 stations at once, and the cost of one
// check of a password in digest form.
//
// Usage: sysdata_bench [round-trips]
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
#include "platform/devicefs.h"
#include "platform/host_name.h"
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

std::vector<double> Kind7RoundTrips(uint16_t port, int count) {
  auto station = Connect(port, u"BENCH");
  auto request = Request(kIdentify, u"BENCH");
  std::vector<double> times;
  // With a count of 5,000 this makes 5,100 exchanges and keeps the last 5,000.
  for (int i = 0; i < count + 100; ++i) {
    auto start = Clock::now();
    if (!station->SendObject(0, *request) || !station->ReceiveObject(10000)) std::abort();
    if (i >= 100) times.push_back(Micros(Clock::now() - start));  // after a warm-up
  }
  return times;
}

double Kind1PerSecond(uint16_t port, int stations, std::chrono::milliseconds span,
                      uint32_t verify) {
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < stations; ++i) {
    // The index is captured by value because the loop changes it while threads start. The rest is
    // captured by reference and stays valid because the threads are joined before the function
    // returns.
    threads.emplace_back([&, i] {
      // Gives each station its own name: eight stations become STA to STH.
      std::u16string name = u"ST" + std::u16string(1, static_cast<char16_t>(u'A' + i));
      auto station = Connect(port, name);
      auto request = Request(kGetSystemInfo, name);
      request->Number2 = verify;
      request->Text6 = u"bench password";
      while (!stop.load()) {
        if (!station->SendObject(0, *request) || !station->ReceiveObject(10000)) std::abort();
        ++done;
      }
    });
  }
  // The clock starts once the threads are launched, so connecting and identifying may fall partly
  // inside the measured span.
  auto start = Clock::now();
  std::this_thread::sleep_for(span);
  stop = true;
  for (auto& t : threads) t.join();
  // A station finishes its current request after stop is set, and that request counts. The divisor
  // is therefore the time up to the last join, not span: 40,200 requests in 2.01 s give 20,000 per
  // second.
  return done.load() / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 5000;
  RegisterSysdataClasses();
  RegisterLogClasses();
  // The process id in the name keeps runs at the same time apart.
  auto root = std::filesystem::temp_directory_path() / ("orv-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(root);
  std::ofstream(root / "ORVELA6.INI", std::ios::binary)
      << "[DEFAULT]\r\nDEFANWENDUNG30=Proj\r\n[PATH]\r\nVBF30=\\Data\r\n[TRANSPASS]\r\nKEY=\r\n";
  if (!platform::SetDeviceRoot(root.string())) return 1;

  {
    auto host = MakeServiceHost(true, u"DEVICE=TCP/IP;PORT=0;TIMEOUT=10;");
    // Port 0 lets the system choose, so the real port is asked from the transport. The cast is
    // unchecked and relies on the connection string above selecting TCP/IP.
    uint16_t port = static_cast<TcpTransport*>(host->GetTransport())->ListeningPort();
    size_t requestBytes = FrameBytes(*Request(kIdentify, u"BENCH"));
    // The reply's size is computed from a kind-7 record carrying this machine's name, not taken
    // from a received reply.
    size_t replyBytes = FrameBytes(*Request(kIdentify, platform::ResolveHostName()));

    double raw = Median(RawEcho(requestBytes, replyBytes, count));
    double kind7 = Median(Kind7RoundTrips(port, count));
    std::printf("kind-7 round trip, median of %d: %8.1f us  (request %zu B, reply %zu B)\n", count,
                kind7, requestBytes, replyBytes);
    std::printf("raw loopback echo, same sizes:   %8.1f us\n", raw);
    std::printf("ratio:                           %8.2f x\n", kind7 / raw);

    std::printf("kind-1 (no password check), 8 stations: %8.0f requests/s\n",
                Kind1PerSecond(port, 8, std::chrono::seconds(2), 0));
    std::printf("kind-1 (plain password check), 8 stations: %5.0f requests/s\n",
                Kind1PerSecond(port, 8, std::chrono::seconds(2), 1));
  }
  {
    // Opening the file this way truncates it, so the settings of the first part are replaced. The
    // digest is made from the same password the stations send in Text6.
    std::ofstream(root / "ORVELA6.INI", std::ios::binary)
        << "[TRANSPASS]\r\nKEY=" << platform::WideToAnsi(MakePasswordDigest(u"bench password"))
        << "\r\n";
    auto host = MakeServiceHost(true, u"DEVICE=TCP/IP;PORT=0;TIMEOUT=10;");
    uint16_t port = static_cast<TcpTransport*>(host->GetTransport())->ListeningPort();
    std::printf("kind-1 (digest password check), 8 stations: %4.0f requests/s\n",
                Kind1PerSecond(port, 8, std::chrono::seconds(2), 1));
  }
  std::u16string digest = MakePasswordDigest(u"bench password");
  std::vector<double> checks;
  for (int i = 0; i < 200; ++i) {
    auto start = Clock::now();
    // Calls the check directly, without host or network, so its cost can be told apart from that
    // of a whole request. A mismatch ends the program, since it would mean the wrong case was
    // timed.
    if (!PasswordMatches(digest, u"bench password")) return 1;
    checks.push_back(Micros(Clock::now() - start));
  }
  // kDigestCost is an exponent: a cost of 10 would print 1,024 iterations.
  std::printf("one digest check (%d iterations), median: %8.1f us\n", 1 << kDigestCost,
              Median(checks));
  std::filesystem::remove_all(root);
  return 0;
}
