// A panel for benches: the service program on a fresh device root on a
// loopback port, with the pauses that only pace a real panel turned off, and
// the little helpers the station benches share.
#ifndef BENCH_STATION_BENCH_PANEL_H_
#define BENCH_STATION_BENCH_PANEL_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace bench_panel {

namespace fs = std::filesystem;

// A port nobody listens on now.
inline uint16_t FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

inline bool Listening(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline void WriteRandomFile(const fs::path& path, size_t bytes, std::mt19937_64& random) {
  std::string data(bytes, '\0');
  for (size_t i = 0; i + 8 <= bytes; i += 8) {
    uint64_t v = random();
    std::copy_n(reinterpret_cast<const char*>(&v), 8, data.data() + i);
  }
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// The service program on a fresh device root, pauses off. BENCH_SERVICE_PROGRAM
// names another build of it (an older one, to compare with).
class Panel {
 public:
  Panel(const fs::path& root, uint16_t port) {
    const char* other = std::getenv("BENCH_SERVICE_PROGRAM");
    std::string program = other != nullptr && *other != 0 ? other : SERVICE_PROGRAM;
    fs::create_directories(root);
    std::ofstream(root / "ORVELA6.INI", std::ios::binary)
        << "[SYS_REMOTE]\r\nFILEPauseContents=0\r\nFILEPauseList=0\r\nFILEPauseCompare=0\r\n";
    std::vector<std::string> args = {
        program,       "--headless",   "--root",
        root.string(), "--connection", "DEVICE=TCP/IP;PORT=" + std::to_string(port) + ";"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 01, 0);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Panel() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool Started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace bench_panel

#endif  // BENCH_STATION_BENCH_PANEL_H_
