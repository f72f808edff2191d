// The station tool over a serial line: the panel's COM port is one
// pseudo-terminal, the station's --serial device another, and the test joins
// their master ends as a cable would.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "platform/host_name.h"
#include "platform/serial_port.h"
#include "platform/text.h"
#include "tests/station/station_system_fixture.h"
#include "transport/transport.h"

namespace {

using nlohmann::json;

// Copies bytes between two master ends until destroyed.
class Cable {
 public:
  // The thread starts in the body, when all three descriptors are already set. The eventfd begins
  // at zero, so it is not readable until the destructor writes to it.
  Cable(int a, int b) : a_(a), b_(b), stop_(eventfd(0, EFD_CLOEXEC)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Cable() {
    // An eventfd takes writes of eight bytes, hence the uint64_t. The write wakes the poll, which
    // has no timeout; joining before the close keeps the thread from polling a closed descriptor.
    uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
    thread_.join();
    close(stop_);
  }

 private:
  void Run() {
    char buffer[4096];
    for (;;) {
      pollfd fds[3] = {{a_, POLLIN, 0}, {b_, POLLIN, 0}, {stop_, POLLIN, 0}};
      // The stop signal is looked at before the data, so bytes still waiting at that moment are
      // not copied.
      if (poll(fds, 3, -1) < 0 || fds[2].revents != 0) return;
      for (int i = 0; i < 2; ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) (void)!write(i == 0 ? b_ : a_, buffer, static_cast<size_t>(n));
      }
    }
  }

  int a_;
  int b_;
  int stop_;
  std::thread thread_;
};

// Until the panel has its line open, what is sent to it is lost: wait for an
// "OK" to an end of turn.
bool PanelAnswers(int master) {
  // Each round sends again, because an earlier request may have been lost, and waits up to 200 ms:
  // 50 rounds are about ten seconds. This must run before the cable exists, whose thread would
  // read the answer from the same master end.
  for (int i = 0; i < 50; ++i) {
    const unsigned char endOfTurn[3] = {0x0C, 0, 0};
    if (write(master, endOfTurn, 3) != 3) return false;
    pollfd fd = {master, POLLIN, 0};
    char answer[2];
    if (poll(&fd, 1, 200) == 1 && read(master, answer, 2) == 2 && answer[0] == 'O') return true;
  }
  return false;
}

class SerialStation : public ::testing::Test {
 protected:
  void Start(const std::string& profile) {
    ASSERT_TRUE(panelLine_.IsOpen() && stationLine_.IsOpen());
    panel_ = std::make_unique<PanelProcess>("DEVICE=SERIELL;PORT=COM1;TIMEOUT=1;",
                                            "[SYS_REMOTE]\nCONFIG=DEVICE=TCP/IP;\n[SERIAL]\nCOM1=" +
                                                panelLine_.SlavePath() + "\n" + profile);
    ASSERT_TRUE(panel_->Started());
    ASSERT_TRUE(PanelAnswers(panelLine_.MasterFd()));
    // The cable comes last, when the panel has answered and nothing else reads from its master
    // end.
    cable_ = std::make_unique<Cable>(panelLine_.MasterFd(), stationLine_.MasterFd());
  }
  StationRun Run(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    // The global options go in front of the command.
    args.insert(args.begin(), {"--serial", stationLine_.SlavePath(), "--timeout", "5"});
    return RunStation(args, env);
  }

  // Members are destroyed in reverse order: first the cable stops its thread, then the service
  // ends, and the terminals whose descriptors both use go last.
  platform::PseudoTerminal panelLine_;
  platform::PseudoTerminal stationLine_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<Cable> cable_;
};

TEST_F(SerialStation, IdentifyAndInfoOnAnOpenPanel) {
  Start("[DEFAULT]\nDEFANWENDUNG30=Linie7\n");
  StationRun identify = Run({"identify"});
  ASSERT_EQ(identify.exitCode, 0) << identify.err;
  // The service runs on this machine, so its station name is the local host name.
  EXPECT_EQ(identify.out, platform::WideToUtf8(platform::ResolveHostName()) + "\n");
  StationRun info = Run({"info", "--json"});
  ASSERT_EQ(info.exitCode, 0) << info.err;
  EXPECT_EQ(json::parse(info.out)["defaultProject"], "Linie7");
}

// Three sessions in a row: each must leave the panel's turn whole for the next.
TEST_F(SerialStation, ProtectedPanelWithRightWrongAndMissingPassword) {
  Start("[TRANSPASS]\nKEY=Geheim 1\n");
  StationRun missing = Run({"profile", "set", "A", "B", "C"});
  EXPECT_EQ(missing.exitCode, 4) << missing.err;
  StationRun wrong = Run({"--password", "Geheim", "profile", "set", "A", "B", "C"});
  EXPECT_EQ(wrong.exitCode, 4) << wrong.err;
  // Neither refused command may have left its section in the profile.
  EXPECT_EQ(panel_->File("ORVELA6.INI").find("[A]"), std::string::npos);
  StationRun right = Run({"profile", "set", "A", "B", "C"}, {"STATION_PASSWORD=Geheim 1"});
  ASSERT_EQ(right.exitCode, 0) << right.err;
  EXPECT_NE(panel_->File("ORVELA6.INI").find("[A]\r\nB=C\r\n"), std::string::npos);
}

// Two failures are told apart: a device that opens but stays silent ends in 3 after the timeout, a
// device that cannot be opened ends in 1.
TEST(SerialStationAlone, ALineWithoutAPanelEndsInExitCode3) {
  platform::PseudoTerminal line;
  ASSERT_TRUE(line.IsOpen());
  StationRun run = RunStation({"--serial", line.SlavePath(), "--timeout", "0.3", "identify"});
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_NE(run.err.find("does not answer"), std::string::npos) << run.err;
  StationRun missing = RunStation({"--serial", "/nonexistent/tty", "identify"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("cannot open"), std::string::npos) << missing.err;
}

}  // namespace
