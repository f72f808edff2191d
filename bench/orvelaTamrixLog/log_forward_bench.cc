// The log writer with forwarding to a real rsyslogd over TCP, beside the
// writer alone and beside a collector that accepts and never reads, in
// rounds that alternate the three (writer alone, forwarding, stuck
// collector) so that a change of the machine's speed falls on all of them.
//
// Each round: two threads call LogText for kPerThread records each at the
// default parameters, pausing while the buffer is more than half full (the
// figure is then the rate the writer sustains, nothing dropped). Writer
// rate: records / time until the last is in the file. Forwarded rate:
// records / time until the collector acknowledged the last (the
// forwarder's sent count); the collector's output file is counted after.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/service_assembly.h"
#include "core/service_host.h"
#include "orvelaTamrixLog/LogCliLib/LogCmd.h"
#include "orvelaTamrixLog/LogSrv.h"
#include "orvelaTamrixLog/log_forwarder.h"
#include "platform/devicefs.h"
#include "transport/blocking_socket.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPerThread = 200'000;
constexpr int kRounds = 5;
constexpr char16_t kText[] = u"Tamrix Client:PC-ENGINEERING in List Insert";
constexpr char kRsyslogd[] = "/usr/sbin/rsyslogd";

void Pause() { std::this_thread::sleep_for(std::chrono::microseconds(200)); }

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

struct Spread {
  double median, low, high;
};
Spread Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

uint16_t FreePort() {
  CBlockingSocket s;
  s.Create(1);
  s.Bind(SockAddr(0x7F000001, 0));
  SockAddr bound;
  s.GetSockName(bound);
  return bound.Port();
}

class Dir {
 public:
  explicit Dir(const std::string& name) {
    path_ = std::filesystem::temp_directory_path() /
            ("orv-fwd-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~Dir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& n) const { return (path_ / n).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// rsyslogd on loopback writing what it gets to out.log, set up for intake
// rather than for its defaults: with imtcp, one main queue worker and a file
// flushed at every batch it took about 1M records/s here, below what one
// panel's writer produces, so the figure measured the collector. imptcp, four
// queue workers parsing in batches and buffered file writes took 1.5M.
class Collector {
 public:
  Collector() : dir_("rsyslog"), port_(FreePort()) {
    std::ofstream(dir_ / "rsyslog.conf")
        << "global(workDirectory=\"" << dir_.path().string() << "\" maxMessageSize=\"64k\")\n"
        << "main_queue(queue.size=\"200000\" queue.dequeueBatchSize=\"4096\" "
           "queue.workerThreads=\"4\")\n"
        << "module(load=\"imptcp\" threads=\"2\")\n"
        << "input(type=\"imptcp\" port=\"" << port_
        << "\" address=\"127.0.0.1\" SupportOctetCountedFraming=\"on\")\n"
        << "action(type=\"omfile\" file=\"" << dir_ / "out.log"
        << "\" template=\"RSYSLOG_SyslogProtocol23Format\" asyncWriting=\"on\" "
           "ioBufferSize=\"1m\" flushOnTXEnd=\"off\")\n";
    std::vector<std::string> args = {kRsyslogd, "-n",        "-f", dir_ / "rsyslog.conf",
                                     "-i",      dir_ / "pid"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 500 && !Listening(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Collector() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  uint16_t port() const { return port_; }
  size_t Lines() const {
    std::ifstream in(dir_ / "out.log", std::ios::binary);
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
      n += line.find("PC-ENGINEERING") != std::string::npos;
    return n;
  }

 private:
  bool Listening() const {
    try {
      CBlockingSocket s;
      s.Create(1);
      return s.Connect(SockAddr(0x7F000001, port_));
    } catch (...) {
      return false;
    }
  }
  Dir dir_;
  uint16_t port_;
  pid_t pid_ = -1;
};

// A collector that takes the connection and never reads from it.
class StuckCollector {
 public:
  StuckCollector() {
    listener_.Create(1);
    listener_.Bind(SockAddr(0x7F000001, 0));
    listener_.Listen();
    SockAddr bound;
    listener_.GetSockName(bound);
    port_ = bound.Port();
    acceptor_ = std::thread([this] {
      SockAddr peer;
      try {
        listener_.Accept(accepted_, peer);
      } catch (...) {
      }
    });
  }
  ~StuckCollector() {
    listener_.Shutdown();
    acceptor_.join();
  }
  uint16_t port() const { return port_; }

 private:
  CBlockingSocket listener_;
  CBlockingSocket accepted_;
  std::thread acceptor_;
  uint16_t port_ = 0;
};

struct Round {
  double writer = 0;     // records/s into the files
  double forwarded = 0;  // records/s acknowledged by the collector
  uint64_t dropped = 0;
  size_t arrived = 0;
};

Round Run(uint16_t forwardPort) {
  Dir root("root");
  platform::SetDeviceRoot(root.path().string());
  std::string profile = "[SYS_REMOTE]\r\nModul0=255\r\n";
  if (forwardPort != 0) {
    profile += "[LOGFORWARD]\r\nHOST=127.0.0.1\r\nPORT=" + std::to_string(forwardPort) +
               "\r\nQUEUEMB=512\r\n";
  }
  std::ofstream(root / "ORVELA6.INI", std::ios::binary) << profile;
  LogServer& server = *LogServer::Instance();
  auto host = MakeServiceHost(true, u"DEVICE=NONE;");
  const size_t half = server.Params().Get(CSrvParam::kMaxBufferedRecs) / 2;
  const uint64_t sentBefore = server.ForwardStatus().sent;
  auto start = Clock::now();
  auto produce = [&] {
    for (int i = 0; i < kPerThread; ++i) {
      while (server.Buffer().GetCount() > half) Pause();
      server.LogText(0, kText);
    }
  };
  std::thread a(produce), b(produce);
  a.join();
  b.join();
  server.FlushNow();
  Round r;
  r.writer = 2 * kPerThread / Seconds(start);
  if (forwardPort != 0) {
    // Our own start records go too; wait for ours.
    const uint64_t wanted = sentBefore + 2 * kPerThread;
    auto waitFrom = Clock::now();
    while (server.ForwardStatus().sent < wanted && Seconds(waitFrom) < 30) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    r.forwarded = static_cast<double>(server.ForwardStatus().sent - sentBefore) / Seconds(start);
    r.dropped = server.ForwardStatus().dropped;
  }
  host.reset();
  return r;
}

}  // namespace

int main() {
  RegisterLogCmdClasses();
  if (::access(kRsyslogd, X_OK) != 0) {
    std::printf("rsyslogd is not installed (%s): nothing measured\n", kRsyslogd);
    return 1;
  }
  std::printf("Writer alone | forwarding to rsyslogd over TCP | collector that never reads\n");
  std::printf("two threads, %d records each, %d rounds interleaved A,B,C\n", kPerThread, kRounds);
  std::vector<double> alone, withFwd, forwarded, stuck;
  std::vector<double> ratioFwd, ratioWriter, ratioStuck;
  for (int round = 0; round < kRounds; ++round) {
    Round a = Run(0);
    Round b;
    size_t arrived = 0;
    {
      Collector collector;
      b = Run(collector.port());
      for (int i = 0; i < 3000 && collector.Lines() < 2 * kPerThread; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      arrived = collector.Lines();
    }
    Round c;
    {
      StuckCollector never;
      c = Run(never.port());
    }
    alone.push_back(a.writer);
    withFwd.push_back(b.writer);
    forwarded.push_back(b.forwarded);
    stuck.push_back(c.writer);
    ratioFwd.push_back(b.forwarded / a.writer);
    ratioWriter.push_back(b.writer / a.writer);
    ratioStuck.push_back(c.writer / a.writer);
    std::printf(
        "  round %d  alone %9.0f  fwd-on writer %9.0f  forwarded %9.0f (in file %zu, "
        "dropped %llu)  stuck writer %9.0f rec/s\n",
        round + 1, a.writer, b.writer, b.forwarded, arrived,
        static_cast<unsigned long long>(b.dropped), c.writer);
  }
  auto line = [](const char* what, const std::vector<double>& v, const char* unit) {
    Spread s = Of(v);
    std::printf("%-40s median %9.2f  [%9.2f .. %9.2f] %s\n", what, s.median, s.low, s.high, unit);
  };
  line("writer alone", alone, "rec/s");
  line("writer, forwarding on", withFwd, "rec/s");
  line("forwarded to rsyslogd", forwarded, "rec/s");
  line("writer, collector never reads", stuck, "rec/s");
  line("forwarded / writer alone (>= 0.5)", ratioFwd, "x");
  line("writer fwd on / off (>= 0.8)", ratioWriter, "x");
  line("writer stuck collector / off (>= 0.9)", ratioStuck, "x");
  return 0;
}
