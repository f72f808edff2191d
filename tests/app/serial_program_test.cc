// The service program on a serial line: its profile maps the COM port to the
// panel's end of a pseudo-terminal, and a station link works the other end.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/collections.h"
#include "orvelaTamrixLog/log_classes.h"
#include "platform/host_name.h"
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

// The program started on COMn, mapped to a fresh pseudo-terminal, and the
// station's link on the other end once the program answers it.
class SerialProgramTest : public ::testing::Test {
 protected:
  std::unique_ptr<SerialLink> StartOnComPort(int number) {
    if (!pty_.IsOpen()) return nullptr;
    std::ofstream(root_ / "ORVELA6.INI", std::ios::binary)
        << "[SYS_REMOTE]\r\nCONFIG=DEVICE=TCP/IP;\r\n[SERIAL]\r\nCOM" << number << "="
        << pty_.SlavePath() << "\r\n";
    std::string connection = "DEVICE=SERIELL;PORT=COM" + std::to_string(number) + ";TIMEOUT=1;";
    service_ = std::make_unique<ServiceProcess>(
        std::vector<std::string>{"--headless", "--root", root_.path(), "--connection", connection});
    if (!service_->Started()) return nullptr;
    auto port = std::make_unique<platform::SerialPort>(0, platform::SerialLineSettings{});
    if (!port->Attach(pty_.TakeMaster())) return nullptr;
    auto link = std::make_unique<SerialLink>(std::move(port), 1000);
    // Until the program has its line open, what the station sends is lost.
    for (int i = 0; i < 30; ++i) {
      if (link->SendTurn({})) return link;
    }
    return nullptr;
  }
  int StopService() { return service_->Stop(); }

 private:
  TempDir root_;
  platform::PseudoTerminal pty_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(SerialProgramTest, ServesTheComPortItsProfileMapsAndStopsOnSigterm) {
  auto link = StartOnComPort(2);
  ASSERT_NE(link, nullptr);
  // The panel takes its turns: a message of several records and the end of
  // the station's turn are each acknowledged.
  CStringList list;
  list.AddTail(std::u16string(1500, u'x'));
  std::vector<SerialMessage> turn = {MakeMessage(0, list)};
  ASSERT_GT(turn[0].size(), 3000u);
  EXPECT_TRUE(link->SendTurn(turn));
  // Nothing is queued for the station, so the panel sends nothing back.
  std::vector<SerialMessage> replies;
  EXPECT_EQ(link->ReceiveTurn(500, replies), SerialLink::Turn::kNothing);
  EXPECT_EQ(StopService(), 0);
}

TEST_F(SerialProgramTest, AnswersAnIdentifyRequestOnThePseudoTerminal) {
  auto link = StartOnComPort(1);
  ASSERT_NE(link, nullptr);
  CD_CSysSystem_Data request;
  request.Kind = kIdentify;
  request.Station = u"PC1";
  std::vector<SerialMessage> replies;
  ASSERT_TRUE(link->Exchange(MakeMessage(0, request), 5000, replies));
  ASSERT_EQ(replies.size(), 1u);
  uint32_t id = 99;
  auto object = ReadMessage(replies[0], &id);
  auto* reply = dynamic_cast<CD_CSysSystem_Data*>(object.get());
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(reply->Kind, kIdentify);
  EXPECT_EQ(reply->Station, platform::ResolveHostName());
  EXPECT_EQ(StopService(), 0);
}

}  // namespace
