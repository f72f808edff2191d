// The service program on a serial line: its profile maps the COM port to the
// panel's end of a pseudo-terminal, and a station link works the other end.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/collections.h"
#include "orvelaTamrixLog/LogClasses.h"
#include "platform/serial_port.h"
#include "station/serial_link.h"
#include "tests/support/temp_dir.h"

extern char** environ;

void RegisterClassesForTests() { RegisterLogClasses(); }

namespace {

// One run of the service program, ended with SIGTERM.
class ServiceProcess {
 public:
  explicit ServiceProcess(std::vector<std::string> args) {
    args.insert(args.begin(), SERVICE_PROGRAM);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, SERVICE_PROGRAM, nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~ServiceProcess() {
    if (pid_ > 0) Stop();
  }
  bool Started() const { return pid_ > 0; }
  // SIGTERM, then the exit status (-1 when it did not end normally).
  int Stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST(SerialProgram, ServesTheComPortItsProfileMapsAndStopsOnSigterm) {
  TempDir root;
  platform::PseudoTerminal pty;
  ASSERT_TRUE(pty.IsOpen());
  {
    std::ofstream out(root / "ORVELA6.INI", std::ios::binary);
    out << "[SYS_REMOTE]\r\nCONFIG=DEVICE=TCP/IP;\r\n[SERIAL]\r\nCOM2=" << pty.SlavePath()
        << "\r\n";
  }
  ServiceProcess service(
      {"--headless", "--root", root.path(), "--connection", "DEVICE=SERIELL;PORT=COM2;TIMEOUT=1;"});
  ASSERT_TRUE(service.Started());
  auto port = std::make_unique<platform::SerialPort>(0, platform::SerialLineSettings{});
  ASSERT_TRUE(port->Attach(pty.TakeMaster()));
  SerialLink link(std::move(port), 1000);
  // Until the program has its line open, what the station sends is lost.
  bool answered = false;
  for (int i = 0; i < 30 && !answered; ++i) answered = link.SendTurn({});
  ASSERT_TRUE(answered);

  // The panel takes its turns: a message of several records and the end of
  // the station's turn are each acknowledged.
  CStringList list;
  list.AddTail(std::u16string(1500, u'x'));
  std::vector<SerialMessage> turn = {MakeMessage(0, list)};
  ASSERT_GT(turn[0].size(), 3000u);
  EXPECT_TRUE(link.SendTurn(turn));
  // Nothing is queued for the station, so the panel sends nothing back.
  std::vector<SerialMessage> replies;
  EXPECT_EQ(link.ReceiveTurn(500, replies), SerialLink::Turn::kNothing);
  EXPECT_EQ(service.Stop(), 0);
}

}  // namespace
