// Every fixture in fixtures/ played against the service program, on TCP/IP
// and on a serial line as the fixture says. Each run gets a fresh panel: the
// device root described in fixtures/README.md and the program serving it. A
// fixture passes when every message the panel sends matches, when the panel
// then answers a closing request with nothing else in between (so a
// request that must stay unanswered did), and when the device files the
// fixture names hold what it says.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/conformance/fixture_file.h"
#include "tests/conformance/panel_lines.h"
#include "tests/support/temp_dir.h"

extern char** environ;

// The exchange is bytes only: no class of the project is needed.
void RegisterClassesForTests() {}

namespace conformance {
namespace {

namespace fs = std::filesystem;

constexpr Millis kAnswerLimit(20000);
// A known fault is often an answer that never comes: waiting for it as long
// as for a real one would only slow every run.
constexpr Millis kKnownFaultAnswerLimit(5000);
// The fixture whose exchange closes every run: its answer carries a mark no
// other answer does.
const char kProbeFixture[] = "sysdata-08-compare-nothing.hex";

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// modified, accessed: seconds since 1970-01-01 UTC; 0 leaves the times the
// file gets from being written.
void WriteFile(const std::string& path, const std::string& content, time_t modified = 0,
               time_t accessed = 0) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
  if (modified == 0) return;
  timespec times[2] = {{accessed, 0}, {modified, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

const char kProfile[] =
    "[SYS_REMOTE]\r\n"
    "LOGDirectory=\\LOG\r\n"
    "LOGLogUpdateTime=100\r\n"
    "LOGLogLifeTime=0\r\n"
    "[DEFAULT]\r\n"
    "DEFANWENDUNG30=Linie7\r\n"
    "[PATH]\r\n"
    "VBF30=\\Projekte\r\n"
    "EXE=\\Bin\r\n";

// The panel every fixture talks to; fixtures/README.md lists what it holds.
// password: the transport password, or empty for none. serialSection: the
// profile's mapping of COM ports, or empty.
void MakeDevice(const TempDir& root, const std::string& password,
                const std::string& serialSection) {
  std::string profile = kProfile;
  if (!password.empty()) profile += "[TRANSPASS]\r\nKEY=" + password + "\r\n";
  std::ofstream(root / "ORVELA6.INI", std::ios::binary) << profile << serialSection;
  fs::create_directories(root / "Bin");
  WriteFile(root / "Data/one.txt", "eins\r\n", 1700469000, 1700555400);
  std::string big;
  for (int i = 0; i < 4000; ++i) big += "0123456789";
  WriteFile(root / "Data/big.bin", big, 1700469000, 1700555400);
  WriteFile(root / "Data/Sub/X.TXT", "x", 1654084800, 1654171200);
  WriteFile(root / "Data/Sub/X.BLD", "b");
  WriteFile(root / "LOG/LOG240305140709.TXT", "Zeile 1\r\n", 1709647629, 1709734029);
  WriteFile(root / "Prj/A.ZPP", "AAAA", 1700469004, 1700469004);
  WriteFile(root / "Prj/A.BLD", "a");
  WriteFile(root / "Prj/B.ZPP", "BBBB");
  WriteFile(root / "Prj/B.BLD", "b");
  WriteFile(root / "Prj/D.ZPP", "DDDD", 1700469005, 1700469005);
  WriteFile(root / "Prj/E.ZPP", "EEEEE", 1700469000, 1700469000);
  WriteFile(root / "Prj/RGM_FB/old.dat", "o");
  WriteFile(root / "Projekte/Linie7/P.ZPP", "P");
}

std::string HostPath(const TempDir& root, const std::string& devicePath) {
  std::string relative = devicePath;
  std::replace(relative.begin(), relative.end(), '\\', '/');
  while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
  return root / relative;
}

// A loopback port that was free a moment ago; the program's own report of
// what it serves tells whether it still was.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// One run of the service program on a device root, its standard error kept
// in a file, ended with SIGTERM.
class ServiceRun {
 public:
  ServiceRun(const std::string& root, const std::string& connection, std::string errors)
      : errors_(std::move(errors)) {
    std::vector<std::string> args = {SERVICE_PROGRAM, "--headless", "--root", root,
                                     "--connection",  connection};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errors_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (posix_spawn(&pid_, SERVICE_PROGRAM, &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  // A program that does not stop within 20 s of SIGTERM is killed, so a hang
  // on the way out costs the run its time-out only once.
  ~ServiceRun() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 400; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(Millis(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ServiceRun(const ServiceRun&) = delete;
  ServiceRun& operator=(const ServiceRun&) = delete;

  // Waits until the program's standard error holds one of the texts: its
  // index, or -1 when the program ended or said none of them in time.
  int WaitToSay(const std::vector<std::string>& texts) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      std::string said = ReadText(errors_);
      for (size_t i = 0; i < texts.size(); ++i) {
        if (said.find(texts[i]) != std::string::npos) return static_cast<int>(i);
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
      std::this_thread::sleep_for(Millis(20));
    }
    return -1;
  }
  std::string Said() const { return ReadText(errors_); }

 private:
  std::string errors_;
  pid_t pid_ = -1;
};

struct Case {
  std::string file;
  bool serial = false;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << fs::path(c.file).filename().string() << (c.serial ? " on the serial line" : " on TCP/IP");
}

std::vector<Case> AllCases() {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(FIXTURE_DIR)) {
    if (entry.path().extension() == ".hex") files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  std::vector<Case> cases;
  for (const std::string& file : files) {
    Fixture fixture;
    std::string error;
    // A fixture that does not parse still gets its case, which reports why.
    bool parsed = ParseFixture(file, &fixture, &error);
    if (!parsed || fixture.tcp) cases.push_back({file, false});
    if (parsed && fixture.serial) cases.push_back({file, true});
  }
  return cases;
}

std::string CaseName(const testing::TestParamInfo<Case>& info) {
  std::string name = fs::path(info.param.file).stem().string();
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name + (info.param.serial ? "_serial" : "_tcp");
}

class PanelExchange : public testing::TestWithParam<Case> {
 protected:
  // Starts the program on a fresh device and opens the station's line to it.
  void Connect(bool serial, const std::string& password) {
    if (serial) {
      cable_ = std::make_unique<SocatCable>(host_.path());
      ASSERT_TRUE(cable_->Plug()) << "socat made no pseudo-terminals";
      MakeDevice(root_, password, "[SERIAL]\r\nCOM1=" + cable_->PanelEnd() + "\r\n");
      // TIMEOUT=1: a panel waiting on a record the station never sends gives
      // up within the test's patience.
      service_ = std::make_unique<ServiceRun>(root_.path(), "DEVICE=SERIELL;PORT=COM1;TIMEOUT=1;",
                                              host_ / "stderr.txt");
      // The line is there from the start: a program that could not open it would end.
      ASSERT_EQ(service_->WaitToSay({"serving a station on COM1", "not serving"}), 0)
          << service_->Said();
      auto line = std::make_unique<SerialStationLine>();
      ASSERT_TRUE(line->Open(cable_->StationEnd())) << line->why();
      line_ = std::move(line);
      return;
    }
    MakeDevice(root_, password, "");
    for (int attempt = 0; attempt < 5; ++attempt) {
      uint16_t port = FreePort();
      service_ = std::make_unique<ServiceRun>(
          root_.path(), "DEVICE=TCP/IP;PORT=" + std::to_string(port) + ";", host_ / "stderr.txt");
      int said = service_->WaitToSay(
          {"serving stations on TCP port " + std::to_string(port), "not serving"});
      ASSERT_NE(said, -1) << service_->Said();
      if (said == 1) continue;  // another program took the port meanwhile
      auto line = std::make_unique<TcpStationLine>();
      ASSERT_TRUE(line->Open(port, u"FIX1")) << line->why();
      line_ = std::move(line);
      return;
    }
    FAIL() << "no free port for the panel";
  }

  // Plays the fixture's messages in order: sends the station's, matches the
  // panel's. A mismatch does not stop the exchange, a missing message does.
  void Play(const Fixture& fixture) {
    for (const Message& message : fixture.messages) {
      if (message.fromStation) {
        ASSERT_TRUE(line_->Send(StationBytes(message))) << line_->why();
        continue;
      }
      std::optional<Bytes> got = line_->Receive(answerLimit_);
      ASSERT_TRUE(got.has_value()) << fixture.path << ":" << message.line << ": " << line_->why();
      std::string mismatch = Mismatch(message, *got, fixture.path);
      EXPECT_TRUE(mismatch.empty()) << mismatch;
    }
  }

  // The closing request must be answered next: anything the panel sends
  // before that answer is a message no fixture line asked for.
  void CloseWithProbe() {
    Fixture probe;
    std::string error;
    ASSERT_TRUE(ParseFixture(std::string(FIXTURE_DIR) + "/" + kProbeFixture, &probe, &error))
        << error;
    ASSERT_GE(probe.messages.size(), 2u);
    ASSERT_TRUE(line_->Send(StationBytes(probe.messages[0]))) << line_->why();
    std::optional<Bytes> got = line_->Receive(answerLimit_);
    ASSERT_TRUE(got.has_value()) << "no answer to the closing request: " << line_->why();
    std::string mismatch = Mismatch(probe.messages[1], *got, probe.path);
    EXPECT_TRUE(mismatch.empty())
        << "the panel sent a message that the fixture does not expect, in place of the answer "
           "to the closing request:\n"
        << mismatch;
  }

  // A program that a request started writes when it gets to it: each check
  // is given a few seconds to come true.
  void CheckFiles(const Fixture& fixture) {
    for (const FileCheck& check : fixture.checks) {
      std::string host = HostPath(root_, check.devicePath);
      auto content = [&] {
        std::string text = ReadText(host);
        return Bytes(text.begin(), text.end());
      };
      auto holds = [&] {
        if (check.kind == FileCheck::kAbsent) return !fs::exists(host);
        if (!fs::exists(host)) return false;
        Bytes bytes = content();
        if (check.kind == FileCheck::kHolds) return bytes == check.bytes;
        return std::search(bytes.begin(), bytes.end(), check.bytes.begin(), check.bytes.end()) !=
               bytes.end();
      };
      auto deadline = std::chrono::steady_clock::now() + checkLimit_;
      while (!holds() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(Millis(50));
      }
      std::string where = fixture.path + ":" + std::to_string(check.line) + ": ";
      if (check.kind == FileCheck::kAbsent) {
        EXPECT_TRUE(holds()) << where << check.devicePath << " is still there";
      } else if (!fs::exists(host)) {
        ADD_FAILURE() << where << check.devicePath << " is missing";
      } else {
        EXPECT_TRUE(holds()) << where << check.devicePath
                             << (check.kind == FileCheck::kHolds ? " holds\n"
                                                                 : " lacks the bytes; it holds\n")
                             << HexDump(content());
      }
    }
  }

  Millis answerLimit_ = kAnswerLimit;
  Millis checkLimit_ = Millis(10000);
  TempDir host_;  // the test's own files: terminals, the program's notes
  TempDir root_;  // the device root
  std::unique_ptr<SocatCable> cable_;
  std::unique_ptr<ServiceRun> service_;
  std::unique_ptr<StationLine> line_;
};

TEST_P(PanelExchange, MatchesTheFixture) {
  Fixture fixture;
  std::string error;
  ASSERT_TRUE(ParseFixture(GetParam().file, &fixture, &error)) << error;
  if (GetParam().serial && !SocatCable::Installed()) GTEST_SKIP() << "socat is not installed";
  ASSERT_NO_FATAL_FAILURE(Connect(GetParam().serial, fixture.password));
  if (!fixture.knownFault.empty()) {
    // The exchange must fail as the fixture says; its failures are the
    // expected ones and are not reported.
    answerLimit_ = kKnownFaultAnswerLimit;
    checkLimit_ = Millis(1000);
    testing::TestPartResultArray failures;
    {
      testing::ScopedFakeTestPartResultReporter intercept(
          testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      Play(fixture);
      bool broke = false;
      for (int i = 0; i < failures.size(); ++i)
        broke |= failures.GetTestPartResult(i).fatally_failed();
      if (!broke) CloseWithProbe();
      CheckFiles(fixture);
    }
    if (failures.size() == 0) {
      ADD_FAILURE() << fixture.path << " passes: the known fault (" << fixture.knownFault
                    << ") is gone, so its @fails line goes too";
    } else {
      // Elsewhere, the difference would be a fault of the fixture or a new
      // one of the panel, hidden behind the known one.
      std::string first = failures.GetTestPartResult(0).message();
      std::string at = fixture.path + ":" + std::to_string(fixture.knownFaultLine) + ":";
      EXPECT_NE(first.find(at), std::string::npos)
          << "the run parts from the fixture elsewhere than at line " << fixture.knownFaultLine
          << " (@fails):\n"
          << first;
      std::printf("known fault (%s): %s\n", fixture.path.c_str(), fixture.knownFault.c_str());
    }
    return;
  }
  ASSERT_NO_FATAL_FAILURE(Play(fixture));
  ASSERT_NO_FATAL_FAILURE(CloseWithProbe());
  CheckFiles(fixture);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PanelExchange, testing::ValuesIn(AllCases()), CaseName);

}  // namespace
}  // namespace conformance
