// A panel for transfer tests: the service program started on a fresh device
// root with the transfer pauses off, on a free TCP port, stopped with SIGTERM.
#ifndef TESTS_STATION_STATION_TRANSFER_FIXTURE_H_
#define TESTS_STATION_STATION_TRANSFER_FIXTURE_H_

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "station/panel_link.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"
#include "transport/blocking_socket.h"

extern char** environ;

inline void WriteHostFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string ReadHostFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Seconds since 1970 of a file's modification time.
inline int64_t ModifiedSeconds(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec;
}

inline void SetModifiedSeconds(const std::string& path, int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class PanelProcess {
 public:
  // profileExtra: more lines for the profile (sections and keys, CRLF ends).
  explicit PanelProcess(const std::string& profileExtra = "") : port_(FreePort()) {
    WriteHostFile(root_ / "ORVELA6.INI",
                  "[SYS_REMOTE]\r\nFILEPauseContents=0\r\nFILEPauseList=0\r\n"
                  "FILEPauseCompare=0\r\n" +
                      profileExtra);
    std::vector<std::string> args = {
        SERVICE_PROGRAM, "--headless",   "--root",
        root_.path(),    "--connection", "DEVICE=TCP/IP;PORT=" + std::to_string(port_) + ";"};
    pid_ = SpawnQuiet(std::move(args));
  }
  ~PanelProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  PanelProcess(const PanelProcess&) = delete;
  PanelProcess& operator=(const PanelProcess&) = delete;

  // A named link, once the panel listens (null after about 5 s).
  std::unique_ptr<PanelLink> Connect(std::u16string_view station = u"XFERTEST") {
    std::string error;
    for (int i = 0; i < 100 && pid_ > 0; ++i) {
      auto link = TcpPanelLink::Connect("127.0.0.1", port_, station, 2000, error);
      if (link) return link;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
  }

  uint16_t port() const { return port_; }
  // Host path of a file in the device root ("Prj/A.ZPP").
  std::string operator/(const std::string& relative) const { return root_ / relative; }

 private:
  TempDir root_;
  uint16_t port_;
  pid_t pid_ = -1;
};

#endif  // TESTS_STATION_STATION_TRANSFER_FIXTURE_H_
