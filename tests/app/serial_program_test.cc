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
#include "sysdata/sysdata_records.h"
#include "tests/support/temp_dir.h"
#include "transport/transport.h"

extern char** environ;

void RegisterClassesForTests() {
  RegisterSysdataClasses();
  RegisterLogClasses();
}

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

TEST(SerialProgram, AnswersAnIdentifyRequestOnThePseudoTerminal) {
  TempDir root;
  platform::PseudoTerminal pty;
  ASSERT_TRUE(pty.IsOpen());
  {
    std::ofstream out(root / "ORVELA6.INI", std::ios::binary);
    out << "[SYS_REMOTE]\r\nCONFIG=DEVICE=TCP/IP;\r\n[SERIAL]\r\nCOM1=" << pty.SlavePath()
        << "\r\n";
  }
  ServiceProcess service(
      {"--headless", "--root", root.path(), "--connection", "DEVICE=SERIELL;PORT=COM1;TIMEOUT=1;"});
  ASSERT_TRUE(service.Started());
  auto port = std::make_unique<platform::SerialPort>(0, platform::SerialLineSettings{});
  ASSERT_TRUE(port->Attach(pty.TakeMaster()));
  SerialLink link(std::move(port), 1000);
  bool answered = false;
  for (int i = 0; i < 30 && !answered; ++i) answered = link.SendTurn({});
  ASSERT_TRUE(answered);

  CD_CSysSystem_Data request;
  request.Kind = kIdentify;
  request.Station = u"PC1";
  std::vector<SerialMessage> replies;
  ASSERT_TRUE(link.Exchange(MakeMessage(0, request), 5000, replies));
  ASSERT_EQ(replies.size(), 1u);
  uint32_t id = 99;
  auto object = ReadMessage(replies[0], &id);
  auto* reply = dynamic_cast<CD_CSysSystem_Data*>(object.get());
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(reply->Kind, kIdentify);
  EXPECT_EQ(reply->Station, ResolveHostName());
  EXPECT_EQ(service.Stop(), 0);
}

}  // namespace
