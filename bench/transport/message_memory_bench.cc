// Peak resident size of the service program while it receives one large
// message over TCP and handles it: an 8-bit text, a 16-bit text (both in a
// kind-7 request, whose answer tells that the handling is over) and a store
// request (kind 9) with one file. Each message goes to a fresh process; its
// resident size before the message, its peak (VmHWM) and the growth as a
// multiple of the message are printed. A second program (the build before a
// change) is measured the same way in the same run when given; beside them
// stand the peaks a tester measured before the one-message bound (200 MiB
// messages: 817, 439 and 439 MiB).
//
// Usage: message_memory_bench [MiB (200)] [other transport-service program]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "orvelaTamrixLog/log_classes.h"
#include "station/station_client.h"
#include "sysdata/sysdata_records.h"
#include "transport/blocking_socket.h"

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr double kMiB = 1024.0 * 1024.0;

void PutDWord(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutShortText(Bytes& b, std::string_view ascii) {
  b.push_back(static_cast<uint8_t>(ascii.size()));
  b.insert(b.end(), ascii.begin(), ascii.end());
}
void PutNewClass(Bytes& b, std::string_view name) {
  b.insert(b.end(), {0xFF, 0xFF, 0x00, 0x00, static_cast<uint8_t>(name.size()), 0x00});
  b.insert(b.end(), name.begin(), name.end());
}

// Service id 0 and CD_CSysSystem_Data up to and with its Station text.
Bytes SysDataHead(uint32_t kind) {
  Bytes b;
  b.reserve(256);  // also keeps GCC 12 from false overflow warnings on the first growth
  PutDWord(b, 0);
  PutNewClass(b, "CD_CSysSystem_Data");
  PutDWord(b, 0);
  PutDWord(b, kind);
  PutDWord(b, 0);
  b.insert(b.end(), 32, 0x00);
  PutShortText(b, "BENCH");
  return b;
}

// A kind-7 request whose Text1 holds `bytes` bytes of text.
Bytes TextMessage(size_t bytes, bool wide) {
  Bytes b = SysDataHead(7);
  if (wide) b.insert(b.end(), {0xFF, 0xFE, 0xFF});
  b.insert(b.end(), {0xFF, 0xFF, 0xFF});
  PutDWord(b, static_cast<uint32_t>(wide ? bytes / 2 : bytes));
  size_t at = b.size();
  b.resize(at + bytes);
  for (size_t i = 0; i < bytes; ++i) {
    b[at + i] = wide ? static_cast<uint8_t>(i % 2 == 0 ? 0x10 + i / 2 % 200 : 0x04)
                     : static_cast<uint8_t>(0x41 + i % 26);
  }
  b.insert(b.end(), 5 + 12 + 6, 0x00);  // Text2..6, numbers, names, values, objects
  return b;
}

// A kind-9 request with one packet of `bytes` bytes for \BIG.BIN.
Bytes StoreMessage(size_t bytes) {
  Bytes b = SysDataHead(9);
  b.insert(b.end(), 6 + 12 + 4, 0x00);  // Text1..6, numbers, names, values
  b.insert(b.end(), {0x01, 0x00});
  PutNewClass(b, "CD_CBackupFile");
  PutShortText(b, "\\BIG.BIN");
  PutShortText(b, "\\BIG.BIN");
  PutShortText(b, "");
  PutShortText(b, "1");
  b.insert(b.end(), 4, 0x00);
  PutDWord(b, static_cast<uint32_t>(bytes));
  b.insert(b.end(), 13, 0x00);
  PutDWord(b, static_cast<uint32_t>(bytes));
  size_t at = b.size();
  b.resize(at + bytes);
  for (size_t i = 0; i < bytes; ++i) b[at + i] = static_cast<uint8_t>(i * 31 + (i >> 20));
  return b;
}

uint16_t FreePort() {
  CBlockingSocket s;
  s.Create(1);
  s.Bind(SockAddr(0x7F000001, 0));
  SockAddr bound;
  s.GetSockName(bound);
  return bound.Port();
}

double StatusMiB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field))) / 1024.0;
  }
  return 0;
}

struct Peak {
  bool ok = false;
  double before = 0;  // resident size (MiB) with a station connected, before the message
  double peak = 0;    // VmHWM (MiB) once the message is handled
};

// One fresh service process, one station, one message.
Peak Measure(const std::string& program, const Bytes& message) {
  Peak result;
  std::string pattern = "/tmp/orv-memory-bench-XXXXXX";
  std::string root = mkdtemp(pattern.data());
  uint16_t port = FreePort();
  std::ofstream(root + "/ORVELA6.INI", std::ios::binary)
      << "[SYS_REMOTE]\r\nCONFIG=DEVICE=TCP/IP;PORT=" << port
      << ";\r\nTCPMaxMessageBytes=" << message.size() + 1024 << "\r\n";
  std::vector<std::string> args = {program, "--headless", "--root", root};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0) {
      envp.push_back(*e);
    }
  }
  envp.push_back(nullptr);
  // The program's own start and stop lines would hide the figures.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program.c_str(), &quiet, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) {
    std::fprintf(stderr, "cannot start %s\n", program.c_str());
    return result;
  }
  {
    StationClient station;
    bool connected = false;
    for (int i = 0; i < 300 && !connected; ++i) {
      connected = station.Connect(u"127.0.0.1", port, 1);
      if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (connected && station.Identify(u"BENCH")) {
      // An identify round trip first: the service is settled before the message.
      Bytes hello = TextMessage(0, false);
      if (station.SendPayload(hello) && station.ReceivePayload(30000)) {
        result.before = StatusMiB(pid, "VmRSS:");
        result.ok = station.SendPayload(message) && station.ReceivePayload(600000) != nullptr;
        result.peak = StatusMiB(pid, "VmHWM:");
      }
    }
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return result;
}

void Print(const char* what, const char* program, const Peak& p, double messageMiB) {
  if (!p.ok) {
    std::printf("%-12s %-6s failed\n", what, program);
    return;
  }
  std::printf(
      "%-12s %-6s before %6.1f MiB  peak %7.1f MiB  growth %7.1f MiB = %.2f x the message\n", what,
      program, p.before, p.peak, p.peak - p.before, (p.peak - p.before) / messageMiB);
}

}  // namespace

int main(int argc, char** argv) {
  RegisterSysdataClasses();
  RegisterLogClasses();
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  std::string other = argc > 2 ? argv[2] : "";
  size_t bytes = mib << 20;
  struct {
    const char* what;
    Bytes message;
    int testerPeak;
  } cases[] = {
      {"8-bit text", TextMessage(bytes, false), 817},
      {"16-bit text", TextMessage(bytes, true), 439},
      {"file store", StoreMessage(bytes), 439},
  };
  std::printf("one message of %zu MiB to a fresh service; the bound is 2 x the message\n", mib);
  for (const auto& c : cases) {
    double messageMiB = static_cast<double>(c.message.size()) / kMiB;
    Print(c.what, "this", Measure(SERVICE_PROGRAM, c.message), messageMiB);
    if (!other.empty()) Print(c.what, "other", Measure(other, c.message), messageMiB);
    if (mib == 200)
      std::printf("%-12s tester, before the bound: peak %d MiB\n", c.what, c.testerPeak);
  }
  return 0;
}
