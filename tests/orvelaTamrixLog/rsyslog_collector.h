// A real rsyslogd for one test: its own configuration, work directory,
// loopback port and output file (one received message a line, in the
// protocol-23 format, which writes a message as it came). No system daemon
// is touched.
#ifndef TESTS_ORVELATAMRIXLOG_RSYSLOG_COLLECTOR_H_
#define TESTS_ORVELATAMRIXLOG_RSYSLOG_COLLECTOR_H_

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iomanip>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

inline constexpr char kRsyslogd[] = "/usr/sbin/rsyslogd";

inline bool RsyslogAvailable() { return ::access(kRsyslogd, X_OK) == 0; }

class RsyslogCollector {
 public:
  enum class Input { kTcp, kTls, kUdp };
  // tls: the directory holding ca.pem, cert.pem and key.pem.
  RsyslogCollector(const TempDir& dir, Input input, std::string tlsDir = {})
      : dir_(dir.path()), input_(input), tlsDir_(std::move(tlsDir)), port_(FreePort()) {}
  ~RsyslogCollector() { Stop(); }
  RsyslogCollector(const RsyslogCollector&) = delete;
  RsyslogCollector& operator=(const RsyslogCollector&) = delete;

  uint16_t port() const { return port_; }
  std::string OutputPath() const { return dir_ + "/out.log"; }

  // Starts the daemon and waits until it listens.
  bool Start() {
    WriteConfig();
    ::unlink((dir_ + "/rsyslogd.pid").c_str());
    pid_ =
        SpawnQuiet({kRsyslogd, "-n", "-f", dir_ + "/rsyslog.conf", "-i", dir_ + "/rsyslogd.pid"});
    if (pid_ < 0) return false;
    return WaitUntil([&] { return Listening(); });
  }
  // Ends it (it writes what it received first) and waits for its end.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::ifstream in(OutputPath(), std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  bool Listening() const {
    if (input_ == Input::kUdp) {
      // A socket bound to the port: "0100007F:PORT" among the local addresses.
      std::ifstream udp("/proc/net/udp");
      std::ostringstream wanted;
      wanted << "0100007F:" << std::uppercase << std::hex << std::setw(4) << std::setfill('0')
             << port_;
      std::string all((std::istreambuf_iterator<char>(udp)), std::istreambuf_iterator<char>());
      return all.find(wanted.str()) != std::string::npos;
    }
    try {
      CBlockingSocket s;
      s.Create(1);
      bool ok = s.Connect(SockAddr(0x7F000001, port_));
      return ok;
    } catch (...) {
      return false;
    }
  }
  void WriteConfig() const {
    std::ostringstream c;
    c << "global(workDirectory=\"" << dir_ << "\" maxMessageSize=\"64k\"";
    if (input_ == Input::kTls) {
      c << " defaultNetstreamDriver=\"ossl\" defaultNetstreamDriverCAFile=\"" << tlsDir_
        << "/ca.pem\" defaultNetstreamDriverCertFile=\"" << tlsDir_
        << "/cert.pem\" defaultNetstreamDriverKeyFile=\"" << tlsDir_ << "/key.pem\"";
    }
    c << ")\n";
    // Received messages are written before the input takes the next, so a
    // stop loses none that were received.
    c << "main_queue(queue.type=\"Direct\")\n";
    switch (input_) {
      case Input::kTcp:
        c << "module(load=\"imtcp\")\n";
        c << "input(type=\"imtcp\" port=\"" << port_ << "\" address=\"127.0.0.1\")\n";
        break;
      case Input::kTls:
        c << "module(load=\"imtcp\" streamDriver.name=\"ossl\" streamDriver.mode=\"1\" "
             "streamDriver.authMode=\"anon\")\n";
        c << "input(type=\"imtcp\" port=\"" << port_ << "\" address=\"127.0.0.1\")\n";
        break;
      case Input::kUdp:
        c << "module(load=\"imudp\")\n";
        c << "input(type=\"imudp\" port=\"" << port_ << "\" address=\"127.0.0.1\")\n";
        break;
    }
    c << "action(type=\"omfile\" file=\"" << OutputPath()
      << "\" template=\"RSYSLOG_SyslogProtocol23Format\")\n";
    std::ofstream(dir_ + "/rsyslog.conf") << c.str();
  }

  std::string dir_;
  Input input_;
  std::string tlsDir_;
  uint16_t port_;
  pid_t pid_ = -1;
};

#endif  // TESTS_ORVELATAMRIXLOG_RSYSLOG_COLLECTOR_H_
