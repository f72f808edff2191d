// The panel's serial transport on a line that goes away and comes back. A
// socat process joining two pseudo-terminals stands for the cable: stopping it
// hangs up both ends and removes their names, as pulling a USB adapter does,
// and starting it again makes new terminals under the same names.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "orvelaTamrixLog/LogSrv.h"
#include "orvelaTamrixLog/log_rec.h"
#include "station/serial_link.h"
#include "tests/support/temp_dir.h"
#include "tests/transport/serial_fixture.h"
#include "transport/serial_transport.h"

extern char** environ;

namespace {

class SocatCable {
 public:
  explicit SocatCable(std::string dir) : dir_(std::move(dir)) {}
  ~SocatCable() { Unplug(); }
  SocatCable(const SocatCable&) = delete;
  SocatCable& operator=(const SocatCable&) = delete;

  std::string PanelPath() const { return dir_ + "/panel"; }
  std::string StationPath() const { return dir_ + "/station"; }

  // True once both names lead to a terminal.
  bool Plug() {
    std::string panel = "pty,raw,echo=0,link=" + PanelPath();
    std::string station = "pty,raw,echo=0,link=" + StationPath();
    char* argv[] = {const_cast<char*>("socat"), panel.data(), station.data(), nullptr};
    if (posix_spawnp(&pid_, "socat", nullptr, nullptr, argv, environ) != 0) {
      pid_ = -1;
      return false;
    }
    return WaitUntil([&] {
      return ::access(PanelPath().c_str(), F_OK) == 0 && ::access(StationPath().c_str(), F_OK) == 0;
    });
  }
  // socat removes the names before it exits.
  void Unplug() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

bool Logged(const std::string& text) {
  bool found = false;
  LogServer::Instance()->Buffer().ForEach([&](CLogRec& record) {
    std::string line;
    record.AppendText(line);
    if (line.find(text) != std::string::npos) found = true;
  });
  return found;
}

// A panel on COM1 that answers every message with the same bytes, and the
// cable to it. TIMEOUT=10: a wait for a record that spins lasts well beyond
// the time a test watches it.
class SerialHangUpTest : public testing::Test {
 protected:
  void SetUp() override {
    LogServer* log = LogServer::Instance();
    ASSERT_NE(log, nullptr);
    // A host started earlier in this process leaves the log writer running,
    // which would empty the buffer before Logged reads it, and masks loaded
    // from its profile.
    if (log->IsWriterRunning()) log->Stop();
    log->Params().SetModuleMask(kModuleTamrix, kLevelText);
    ASSERT_TRUE(cable_.Plug()) << "socat is needed (.ci/install-deps)";
    platform::SetSerialDeviceResolver([this](int) { return cable_.PanelPath(); });
    transport_ = std::make_unique<SerialTransport>(1, u"DEVICE=SERIELL;PORT=COM1;TIMEOUT=10;");
    transport_->SetReceiveCallback(this, &SerialHangUpTest::Echo);
    ASSERT_TRUE(transport_->IsWorking());
  }
  void TearDown() override {
    transport_.reset();
    platform::SetSerialDeviceResolver(nullptr);
  }

  // On the transport's worker.
  static int Echo(void* self, CMemFile& stream, Connection* sender) {
    auto* test = static_cast<SerialHangUpTest*>(self);
    Inbox::Callback(&test->inbox_, stream, sender);
    stream.SeekToBegin();
    Bytes bytes(stream.GetLength());
    stream.Read(bytes.data(), bytes.size());
    test->transport_->Send(u"", StreamOf(bytes));
    return 1;
  }

  std::unique_ptr<SerialLink> OpenStation() {
    return SerialLink::OpenDevice(cable_.StationPath(), 115200, 1000);
  }

  // Pulls the cable with the panel in the middle of a wait on the line, then
  // watches the process's other threads while it stays pulled.
  double CpuSecondsWhileUnplugged() {
    cable_.Unplug();
    double before = OtherThreadsCpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return OtherThreadsCpuSeconds() - before;
  }

  void PlugAgain() {
    ASSERT_TRUE(cable_.Plug());
    ASSERT_TRUE(WaitUntil([&] { return transport_->IsWorking(); }))
        << "the panel never opened its line again";
  }

  TempDir dir_;
  SocatCable cable_{dir_.path()};
  Inbox inbox_;
  std::unique_ptr<SerialTransport> transport_;
};

// The next record on the station's line: header and data.
Bytes ReadRecord(platform::SerialPort& port) {
  Bytes header(kRecordHeaderSize);
  header.resize(port.Read(header.data(), header.size(), 10000));
  if (header.size() != kRecordHeaderSize) return header;
  Bytes data(RecordLength(header.data()));
  data.resize(port.Read(data.data(), data.size(), 10000));
  header.insert(header.end(), data.begin(), data.end());
  return header;
}

Bytes ReadOk(platform::SerialPort& port) {
  Bytes answer(2);
  answer.resize(port.Read(answer.data(), answer.size(), 10000));
  return answer;
}

TEST_F(SerialHangUpTest, AHangUpInTheMiddleOfAMessageIsSurvivedWithoutSpinning) {
  auto station = OpenStation();
  ASSERT_NE(station, nullptr);
  std::vector<SerialMessage> replies;
  ASSERT_TRUE(station->Exchange({'o', 'n', 'e'}, 10000, replies));
  EXPECT_EQ(replies, (std::vector<SerialMessage>{{'o', 'n', 'e'}}));

  // One answered data record and no end of message: the panel waits for the
  // next record when the line goes.
  Bytes half = Record(0x0A, {'h', 'a', 'l', 'f'});
  ASSERT_TRUE(station->Port().Write(half.data(), half.size()));
  ASSERT_EQ(ReadOk(station->Port()), kOk);
  station.reset();
  EXPECT_LT(CpuSecondsWhileUnplugged(), 0.1) << "the worker spins on the hung-up line";
  EXPECT_TRUE(WaitUntil([&] { return !transport_->IsWorking(); }))
      << "a line that hung up still counts as open";
  EXPECT_TRUE(Logged("Serial COM1: line lost (read " + cable_.PanelPath() + ": hung up)"));

  PlugAgain();
  station = OpenStation();
  ASSERT_NE(station, nullptr);
  ASSERT_TRUE(station->Exchange({'t', 'w', 'o'}, 10000, replies));
  EXPECT_EQ(replies, (std::vector<SerialMessage>{{'t', 'w', 'o'}}))
      << "half a message from before the hang-up was kept";
  EXPECT_EQ(inbox_.Messages(), (std::vector<Bytes>{{'o', 'n', 'e'}, {'t', 'w', 'o'}}));
  EXPECT_TRUE(Logged("Serial COM1: line open (" + cable_.PanelPath() + ")"));
}

TEST_F(SerialHangUpTest, AMessageCutOffByAHangUpGoesAgainFromItsStart) {
  auto station = OpenStation();
  ASSERT_NE(station, nullptr);
  // 1500 bytes: a record of 1021 and one of 479. The first is answered, the
  // second is not when the line goes.
  Bytes message = Pattern(1500);
  transport_->Send(u"", StreamOf(message));
  ASSERT_EQ(ReadRecord(station->Port()).size(), kRecordHeaderSize + 1021);
  ASSERT_TRUE(station->Port().Write(kOk.data(), kOk.size()));
  ASSERT_EQ(ReadRecord(station->Port()).size(), kRecordHeaderSize + 479);
  station.reset();
  EXPECT_LT(CpuSecondsWhileUnplugged(), 0.1) << "the worker spins on the hung-up line";
  EXPECT_EQ(transport_->QueuedCount(), 1u);

  ASSERT_TRUE(cable_.Plug());
  // The station's end first: the panel sends as soon as it has its line again.
  station = OpenStation();
  ASSERT_NE(station, nullptr);
  std::vector<SerialMessage> messages;
  EXPECT_EQ(station->ReceiveTurn(10000, messages), SerialLink::Turn::kReceived);
  EXPECT_EQ(messages, std::vector<SerialMessage>{message});
  EXPECT_TRUE(WaitUntil([&] { return transport_->QueuedCount() == 0; }));
}

}  // namespace
