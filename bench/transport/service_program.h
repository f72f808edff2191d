// What the benches that run the real service program share: the program
// headless on a fresh device root and a free loopback port, its memory figures
// from /proc, and the system data request a station makes and awaits.
//
// One thread owns a ServiceProgram; Ask is for the thread that owns the client.
#ifndef BENCH_TRANSPORT_SERVICE_PROGRAM_H_
#define BENCH_TRANSPORT_SERVICE_PROGRAM_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/service_host.h"
#include "station/station_client.h"
#include "sysdata/sysdata_records.h"
#include "transport/blocking_socket.h"

extern char** environ;

constexpr uint32_t kLoopback = 0x7F000001;

// 127.a.b.c in host order.
constexpr uint32_t LoopbackAddress(uint32_t a, uint32_t b, uint32_t c) {
  return 0x7F000000u | a << 16 | b << 8 | c;
}

inline std::string DottedAddress(uint32_t hostOrder) {
  in_addr a{htonl(hostOrder)};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

class ServiceProgram {
 public:
  // Starts `program` on a new folder under the system's temporary directory,
  // holding the device root (a minimal profile without a password) and the
  // program's standard error, and waits until the port accepts. The
  // connection string's TIMEOUT is `timeoutSeconds`; `profileExtra` is
  // appended to the profile.
  ServiceProgram(const std::string& program, int timeoutSeconds, const std::string& tag,
                 const std::string& profileExtra = "") {
    folder_ = std::filesystem::temp_directory_path() /
              ("orv-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(++count_));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_ / "root");
    std::ofstream(folder_ / "root" / "ORVELA6.INI", std::ios::binary)
        << "[DEFAULT]\r\nDEFANWENDUNG30=Proj\r\n[PATH]\r\nVBF30=\\Data\r\n[TRANSPASS]\r\nKEY=\r\n"
        << profileExtra;
    port_ = FreePort();
    std::vector<std::string> args = {program,
                                     "--headless",
                                     "--root",
                                     (folder_ / "root").string(),
                                     "--connection",
                                     "DEVICE=TCP/IP;PORT=" + std::to_string(port_) +
                                         ";TIMEOUT=" + std::to_string(timeoutSeconds) + ";"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string errors = (folder_ / "service.stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ > 0 && !AwaitListening()) Stop();
  }
  ~ServiceProgram() {
    Stop();
    if (!keep_) std::filesystem::remove_all(folder_);
  }
  ServiceProgram(const ServiceProgram&) = delete;
  ServiceProgram& operator=(const ServiceProgram&) = delete;

  bool Started() const { return pid_ > 0; }
  bool Alive() {
    if (pid_ > 0 && !exited_ && waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return pid_ > 0 && !exited_;
  }
  // How it ended by itself, for a run that lost it.
  std::string EndText() const {
    if (!exited_) return "running";
    if (WIFSIGNALED(status_)) return std::string("killed by ") + strsignal(WTERMSIG(status_));
    return "exited with status " + std::to_string(WEXITSTATUS(status_));
  }
  pid_t Pid() const { return pid_; }
  SockAddr Address() const { return SockAddr(kLoopback, port_); }
  const std::filesystem::path& Folder() const { return folder_; }
  // The folder stays for a look at the program's log after a failed run.
  void KeepFolder() { keep_ = true; }

  // SIGTERM; the exit status, or -1 when it did not exit normally within a
  // minute (it is killed then) or was not running.
  int Stop() {
    if (pid_ <= 0) return -1;
    if (exited_) {
      pid_ = -1;
      return -1;
    }
    kill(pid_, SIGTERM);
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 600 && (done = waitpid(pid_, &status, WNOHANG)) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (done == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      status = -1;
    }
    pid_ = -1;
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  size_t OpenDescriptors() const {
    std::error_code error;
    std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid_) + "/fd", error);
    return error ? 0 : static_cast<size_t>(std::distance(fds, {}));
  }

  // A figure of /proc/PID/status (the "Vm..." ones are in KiB), 0 when unreadable.
  uint64_t StatusValue(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
    }
    return 0;
  }

 private:
  static uint16_t FreePort() {
    CBlockingSocket s;
    s.Create(1);
    s.Bind(SockAddr(kLoopback, 0));
    SockAddr bound;
    s.GetSockName(bound);
    return bound.Port();
  }

  bool AwaitListening() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && Alive()) {
      CBlockingSocket probe;
      probe.Create(1);
      if (probe.Connect(Address())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  static inline int count_ = 0;
  std::filesystem::path folder_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
  bool keep_ = false;
};

inline std::unique_ptr<CD_CSysSystem_Data> Request(uint32_t kind, std::u16string station) {
  auto r = std::make_unique<CD_CSysSystem_Data>();
  r->Kind = kind;
  r->Station = std::move(station);
  return r;
}

// One request and its reply: true when a system data record of the request's
// kind came back within timeoutMs.
inline bool Ask(StationClient& station, const CD_CSysSystem_Data& request, int timeoutMs) {
  if (!station.SendObject(kSystemDataServiceId, request)) return false;
  uint32_t id = 0xFFFFFFFFu;
  auto reply = station.ReceiveObject(timeoutMs, &id);
  auto* record = dynamic_cast<CD_CSysSystem_Data*>(reply.get());
  return id == kSystemDataServiceId && record != nullptr && record->Kind == request.Kind;
}

#endif  // BENCH_TRANSPORT_SERVICE_PROGRAM_H_
