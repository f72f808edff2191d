// The service program as an operator starts it: its profile, its connection
// string and its orderly stop on SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cd_tools/backup_file.h"
#include "core/service_ids.h"
#include "orvelaTamrixLog/log_classes.h"
#include "station/station_client.h"
#include "sysdata/sysdata_records.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_environment.h"

extern char** environ;

void RegisterClassesForTests() {
  RegisterSysdataClasses();
  RegisterLogClasses();
}

namespace {

using namespace std::chrono_literals;

// One run of the service program, ended with SIGTERM when the test is done.
class ServiceProcess {
 public:
  // display: the value of QT_QPA_PLATFORM for the program, or empty for none
  // (and no display). input and errors: files for the program's standard
  // input and error, or empty.
  // extraEnv: NAME=VALUE entries added to the environment; output: a file
  // for the standard output, or empty; program: the program file to run.
  explicit ServiceProcess(std::vector<std::string> args, std::string display = "",
                          const std::string& input = "", const std::string& errors = "",
                          const std::vector<std::string>& extraEnv = {},
                          const std::string& output = "",
                          const std::string& program = SERVICE_PROGRAM) {
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      bool displayEntry = entry.rfind("DISPLAY=", 0) == 0 ||
                          entry.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
                          entry.rfind("QT_QPA_PLATFORM=", 0) == 0;
      if (!displayEntry) env.push_back(entry);
    }
    if (!display.empty()) env.push_back("QT_QPA_PLATFORM=" + display);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!input.empty()) posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    if (!errors.empty()) {
      posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    }
    if (!output.empty()) {
      posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    }
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ServiceProcess() {
    if (pid_ > 0) Stop();
  }
  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // SIGTERM, then the exit status (-1 when it did not end normally).
  int Stop() {
    kill(pid_, SIGTERM);
    return Wait();
  }
  void Signal(int number) { kill(pid_, number); }
  // The exit status once the program ends by itself.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace

// The profile is written before the connection is looked at; a connection
// that names no device is then refused and never stored over the default.
TEST(ServiceProgram, FirstStartWritesAProfileWithADefaultConnection) {
  TempDir root;
  ServiceProcess service({"--headless", "--root", root.path(), "--connection", "INI-Fehler"}, "",
                         "", root / "stderr.txt");
  ASSERT_TRUE(service.Started());
  EXPECT_EQ(service.Wait(), 2);
  std::string profile = root / "ORVELA6.INI";
  std::ifstream in(profile, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("[SYS_REMOTE]\r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\nCONFIG=DEVICE=TCP/IP;\r\n"), std::string::npos);
}

// A fresh root logs errors and warnings from its first start: the missing
// transport password and a port that cannot be bound are in its log file.
TEST(ServiceProgram, FirstStartLogsThePasswordWarningAndAFailedBind) {
  TempDir root;
  HeldPort taken;
  ServiceProcess service({"--headless", "--root", root.path(), "--connection",
                          "DEVICE=TCP/IP;PORT=" + std::to_string(taken.port()) + ";"});
  ASSERT_TRUE(service.Started());
  auto logText = [&] {
    std::string text;
    std::error_code ec;
    for (const auto& file : std::filesystem::directory_iterator(root / "LOG", ec)) {
      std::ifstream in(file.path(), std::ios::binary);
      text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text;
  };
  EXPECT_EQ(service.Wait(), 3);
  std::string text = logText();
  EXPECT_NE(text.find("Transport password not set"), std::string::npos) << text;
  EXPECT_NE(text.find("Bind error"), std::string::npos) << text;
  EXPECT_NE(text.find("the port is in use by another program"), std::string::npos) << text;
}

TEST(ServiceProgram, ServesTheConnectionOfItsProfileAndStopsOnSigterm) {
  TempDir root;
  uint16_t port = FreePort();
  {
    std::ofstream out(root / "ORVELA6.INI", std::ios::binary);
    out << "[SYS_REMOTE]\r\nCONFIG=DEVICE=TCP/IP;PORT=" << port << ";\r\n";
  }
  ServiceProcess service({"--headless", "--root", root.path()});
  ASSERT_TRUE(service.Started());
  StationClient station;
  ASSERT_TRUE(WaitUntil([&] { return station.Connect(u"127.0.0.1", port, 1); }));
  EXPECT_TRUE(station.Identify(u"pc1"));
  EXPECT_EQ(service.Stop(), 0);
  // The service closed the connection on its way out.
  EXPECT_EQ(station.ReceivePayload(2000), nullptr);
  EXPECT_TRUE(station.PeerClosed());
}

TEST(ServiceProgram, StoresItsConnectionAsConfigWhenItStops) {
  TempDir root;
  uint16_t port = FreePort();
  {
    std::ofstream out(root / "ORVELA6.INI", std::ios::binary);
    out << "[SYS_REMOTE]\r\nCONFIG=DEVICE=TCP/IP;\r\nINIT=0\r\n";
  }
  std::string connection = "DEVICE=TCP/IP;PORT=" + std::to_string(port) + ";";
  // INIT 0 ends only the dialog; without one the service starts at once.
  ServiceProcess service({"--headless", "--root", root.path(), "--connection", connection});
  ASSERT_TRUE(service.Started());
  StationClient station;
  ASSERT_TRUE(WaitUntil([&] { return station.Connect(u"127.0.0.1", port, 1); }));
  EXPECT_EQ(service.Stop(), 0);
  std::ifstream in(root / "ORVELA6.INI", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\r\nCONFIG=" + connection + "\r\n"), std::string::npos) << text;
}

namespace {

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// A headless start maps no window system, interface or font library: they
// belong to the dialog's program alone.
TEST(ServiceProgram, HeadlessServiceMapsNoWindowSystemLibraries) {
  TempDir root;
  uint16_t port = FreePort();
  // A display in the environment too: --headless alone keeps them out.
  ServiceProcess service({"--headless", "--root", root.path(), "--connection",
                          "DEVICE=TCP/IP;PORT=" + std::to_string(port) + ";"},
                         "offscreen");
  StationClient station;
  ASSERT_TRUE(WaitUntil([&] { return station.Connect(u"127.0.0.1", port, 1); }));
  EXPECT_TRUE(station.Identify(u"pc1"));
  std::string maps = FileText("/proc/" + std::to_string(service.Pid()) + "/maps");
  ASSERT_NE(maps.find("transport-service"), std::string::npos);
  for (const char* library : {"libQt6", "libicu", "libX11", "libxcb", "libEGL", "libGL", "libdbus",
                              "libfontconfig", "libfreetype", "libsystemd"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped:\n" << maps;
  }
  EXPECT_EQ(service.Stop(), 0);
}

// The crypto library is loaded with the crypto module only when something
// needs it: a start with neither a password nor TLS maps none of the three.
// The TLS port needs them, which shows that the maps tell them apart.
TEST(ServiceProgram, MapsTheCryptoLibrariesOnlyWhenTlsOrAPasswordNeedsThem) {
  struct Case {
    const char* name;
    bool tls;
    bool mapped;
  };
  for (const Case& c : {Case{"plain port", false, false}, Case{"TLS port", true, true}}) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const std::string stateFolder = root.path() + "-private";
    uint16_t port = FreePort();
    uint16_t tlsPort = FreePort();
    std::string connection = "DEVICE=TCP/IP;PORT=" + std::to_string(port) + ";";
    if (c.tls) connection += "TLS=" + std::to_string(tlsPort) + ";";
    ServiceProcess service({"--headless", "--root", root.path(), "--connection", connection});
    StationClient station;
    ASSERT_TRUE(WaitUntil([&] { return station.Connect(u"127.0.0.1", port, 1); }));
    if (c.tls) {
      StationClient tlsStation;
      ASSERT_TRUE(WaitUntil([&] { return tlsStation.Connect(u"127.0.0.1", tlsPort, 1); }));
    }
    EXPECT_TRUE(station.Identify(u"pc1"));
    std::string maps = FileText("/proc/" + std::to_string(service.Pid()) + "/maps");
    ASSERT_NE(maps.find("transport-service"), std::string::npos);
    for (const char* library : {"libssl", "libcrypto", "libtransport-service-crypto"}) {
      EXPECT_EQ(maps.find(library) != std::string::npos, c.mapped) << library << ":\n" << maps;
    }
    EXPECT_EQ(service.Stop(), 0);
    std::error_code ignored;
    std::filesystem::remove_all(stateFolder, ignored);
  }
}

#ifdef ORV_HAVE_QT
// The dialog's face of the same program: INIT 1 starts the service at once,
// and SIGTERM closes the dialog as its Exit does (stop, store CONFIG).
TEST(ServiceProgram, DialogStartsAtOnceWithInit1AndStoresConfigOnSigterm) {
  TempDir root;
  uint16_t port = FreePort();
  std::string connection = "DEVICE=TCP/IP;PORT=" + std::to_string(port) + ";";
  {
    std::ofstream out(root / "ORVELA6.INI", std::ios::binary);
    out << "[SYS_REMOTE]\r\nCONFIG=INI-Fehler\r\nINIT=1\r\n";
  }
  ServiceProcess service({"--root", root.path(), "--connection", connection}, "offscreen");
  ASSERT_TRUE(service.Started());
  StationClient station;
  ASSERT_TRUE(WaitUntil([&] { return station.Connect(u"127.0.0.1", port, 1); }));
  EXPECT_TRUE(station.Identify(u"pc1"));
  EXPECT_EQ(service.Stop(), 0);
  std::ifstream in(root / "ORVELA6.INI", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\r\nCONFIG=" + connection + "\r\n"), std::string::npos) << text;
}

// A service program whose dialog program is missing (here: a copy of the
// program alone in a folder) says so and ends before it reads or writes
// anything, rather than serving without the dialog that was asked for.
TEST(ServiceProgram, DialogWithoutItsProgramExits1AndSaysWhy) {
  TempDir dir;
  const std::string root = dir / "root";
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(dir / "bin");
  const std::string lone = dir / "bin/transport-service";
  std::filesystem::copy_file(SERVICE_PROGRAM, lone);
  ServiceProcess service({"--root", root}, "offscreen", "", dir / "err", {}, "", lone);
  ASSERT_TRUE(service.Started());
  EXPECT_EQ(service.Wait(), 1);
  std::string errors = FileText(dir / "err");
  EXPECT_NE(errors.find("the dialog cannot be shown"), std::string::npos) << errors;
  EXPECT_NE(errors.find("transport-service-dialog"), std::string::npos) << errors;
  EXPECT_NE(errors.find("--headless"), std::string::npos) << errors;
  EXPECT_FALSE(std::filesystem::exists(dir / "root/ORVELA6.INI"));
  // Asked not to show it, the same copy serves.
  uint16_t port = FreePort();
  ServiceProcess headless({"--headless", "--root", root, "--connection",
                           "DEVICE=TCP/IP;PORT=" + std::to_string(port) + ";"},
                          "offscreen", "", dir / "err", {}, "", lone);
  StationClient station;
  ASSERT_TRUE(WaitUntil([&] { return station.Connect(u"127.0.0.1", port, 1); }));
  EXPECT_EQ(headless.Stop(), 0);
}

TEST(ServiceProgram, DialogWithInit0EndsAtOnceWithoutStoringConfig) {
  TempDir root;
  const std::string profile = "[SYS_REMOTE]\r\nCONFIG=DEVICE=TCP/IP;\r\nINIT=0\r\n";
  {
    std::ofstream out(root / "ORVELA6.INI", std::ios::binary);
    out << profile;
  }
  ServiceProcess service({"--root", root.path(), "--connection", "DEVICE=X;"}, "offscreen");
  ASSERT_TRUE(service.Started());
  EXPECT_EQ(service.Wait(), 0);
  std::ifstream in(root / "ORVELA6.INI", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, profile);
}
#endif

namespace {

// Window sockets of the service of `root`: in the folder of the runtime
// directory (this test program's, inherited) whose root file names it.
size_t WindowSocketsOf(const std::string& root) {
  std::string canonical = std::filesystem::canonical(root).string() + "\n";
  size_t sockets = 0;
  std::error_code ec;
  for (const auto& folder : std::filesystem::directory_iterator(getenv("RUNTIME_DIRECTORY"), ec)) {
    if (FileText(folder.path() / "root") != canonical) continue;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path() / "windows", ec)) {
      if (entry.is_socket()) ++sockets;
    }
  }
  return sockets;
}

// The first socket or window folder below root, or "".
std::string PrivateStateBelow(const std::string& root) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    std::string name = entry.path().filename().string();
    if (entry.is_socket() || name == ".windows" || name == "windows") return entry.path();
  }
  return "";
}

}  // namespace

TEST(ServiceProgram, UpdaterRequestStartsTheUpdaterOfTheProgramFolder) {
  TempDir root;
  uint16_t port = FreePort();
  std::filesystem::copy_file(UPDATER_PROGRAM, root / "UpdateCE.exe");
  std::ofstream(root / "ORVELA6.INI", std::ios::binary)
      << "[SYS_REMOTE]\r\nCONFIG=DEVICE=TCP/IP;PORT=" << port << ";\r\n";
  ServiceProcess service({"--headless", "--root", root.path()}, "", "", root / "stderr.txt");
  ASSERT_TRUE(service.Started());
  StationClient station;
  ASSERT_TRUE(WaitUntil([&] { return station.Connect(u"127.0.0.1", port, 1); }));
  ASSERT_TRUE(station.Identify(u"PC1"));
  CD_CSysSystem_Data request;
  request.Kind = kStartUpdater;
  request.Station = u"PC1";
  ASSERT_TRUE(station.SendObject(0, request));
  EXPECT_TRUE(
      WaitUntil([&] { return FileText(root / "UpdaterRuns.txt").starts_with("UpdateCE"); }));
  // The request reached the program's window through its socket in the
  // runtime directory; nothing of it lies where stations look.
  EXPECT_EQ(WindowSocketsOf(root.path()), 1u);
  EXPECT_EQ(PrivateStateBelow(root.path()), "");
  EXPECT_EQ(service.Stop(), 0);
  EXPECT_EQ(WindowSocketsOf(root.path()), 0u);
  // Without a password every station may do everything: the program says so.
  EXPECT_NE(FileText(root / "stderr.txt").find("WARNING: no transport password"),
            std::string::npos);
}

TEST(ServiceProgram, SetPasswordStoresOnlyTheDigest) {
  TempDir root;
  std::ofstream(root / "password.txt") << "Geheim 1\n";
  ServiceProcess set({"--set-password", "--root", root.path()}, "", root / "password.txt",
                     root / "stderr.txt");
  ASSERT_TRUE(set.Started());
  EXPECT_EQ(set.Wait(), 0);
  std::string profile = FileText(root / "ORVELA6.INI");
  EXPECT_NE(profile.find("\r\nKEY=\x01P2$16$"), std::string::npos);
  EXPECT_EQ(profile.find("Geheim"), std::string::npos);
  EXPECT_EQ(FileText(root / "stderr.txt").find("Geheim"), std::string::npos);
}

// The program takes its crypto module from its own folder only: a copy of it
// elsewhere finds the module that lies beside the copy, and without one there
// it stores no password and says why, leaving the profile as it was.
TEST(ServiceProgram, SetPasswordNeedsTheCryptoModuleBesideTheProgram) {
  for (bool beside : {true, false}) {
    SCOPED_TRACE(beside ? "module beside the program" : "no module");
    TempDir root;
    TempDir folder;
    const std::string program = folder / "transport-service";
    std::filesystem::copy_file(SERVICE_PROGRAM, program);
    if (beside) {
      std::filesystem::copy_file(BuiltCryptoModuleFile(),
                                 folder / "libtransport-service-crypto.so");
    }
    std::ofstream(root / "ORVELA6.INI", std::ios::binary) << "[TRANSPASS]\r\nKEY=\r\n";
    std::ofstream(root / "password.txt") << "Geheim 1\n";
    ServiceProcess set({"--set-password", "--root", root.path()}, "", root / "password.txt",
                       root / "stderr.txt", {}, "", program);
    ASSERT_TRUE(set.Started());
    EXPECT_EQ(set.Wait(), beside ? 0 : 1);
    const std::string profile = FileText(root / "ORVELA6.INI");
    const std::string errors = FileText(root / "stderr.txt");
    EXPECT_EQ(profile.find("KEY=\x01P2$16$") != std::string::npos, beside) << profile;
    EXPECT_EQ(errors.find("the crypto module cannot be loaded") != std::string::npos, !beside)
        << errors;
    EXPECT_EQ(errors.find("Geheim"), std::string::npos);
  }
}

// A password written after --set-password is refused without being repeated,
// and blanked in the process list.
TEST(ServiceProgram, SetPasswordTakesNoValueAndNeverRepeatsIt) {
  TempDir root;
  ServiceProcess set({"--set-password", "Geheim 1", "--root", root.path()}, "", "",
                     root / "stderr.txt");
  ASSERT_TRUE(set.Started());
  EXPECT_EQ(set.Wait(), 2);
  std::string err = FileText(root / "stderr.txt");
  EXPECT_NE(err.find("--set-password takes no value"), std::string::npos) << err;
  EXPECT_EQ(err.find("Geheim"), std::string::npos) << err;
  EXPECT_EQ(FileText(root / "ORVELA6.INI").find("KEY=\x01"), std::string::npos);
}

// Right and wrong passwords from a station: the log names the station's
// address for each wrong one and holds neither text; a running service
// writes no core file.
TEST(ServiceProgram, PasswordsNeverReachTheLogAndTheServiceWritesNoCore) {
  TempDir root;
  uint16_t port = FreePort();
  {
    std::ofstream out(root / "ORVELA6.INI", std::ios::binary);
    out << "[SYS_REMOTE]\r\nCONFIG=DEVICE=TCP/IP;PORT=" << port
        << ";\r\nModul4=255\r\n[TRANSPASS]\r\nKEY=Richtig 7\r\n";
  }
  // Started with core files allowed, as a shell of a developer may start it.
  rlimit before = {};
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &before), 0);
  rlimit allowed = before;
  allowed.rlim_cur = before.rlim_max == RLIM_INFINITY ? 1 << 30 : before.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &allowed), 0);
  ServiceProcess service({"--headless", "--root", root.path()});
  setrlimit(RLIMIT_CORE, &before);
  ASSERT_TRUE(service.Started());
  StationClient station;
  ASSERT_TRUE(WaitUntil([&] { return station.Connect(u"127.0.0.1", port, 1); }));
  ASSERT_TRUE(station.Identify(u"PC1"));
  for (const char16_t* password : {u"Falsch 1", u"Falsch 2", u"Richtig 7"}) {
    CD_CSysSystem_Data request;
    request.Kind = kGetSystemInfo;
    request.Station = u"PC1";
    request.Number2 = 1;
    request.Text6 = password;
    ASSERT_TRUE(station.SendObject(kSystemDataServiceId, request));
    auto reply = station.ReceiveObject(10000);
    auto* data = dynamic_cast<CD_CSysSystem_Data*>(reply.get());
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->Text6, password[0] == u'R' ? u"TRUE" : u"FALSE");
  }
  std::string limits = FileText("/proc/" + std::to_string(service.Pid()) + "/limits");
  size_t core = limits.find("Max core file size");
  ASSERT_NE(core, std::string::npos) << limits;
  std::istringstream line(limits.substr(core + std::strlen("Max core file size")));
  std::string soft;
  line >> soft;
  EXPECT_EQ(soft, "0") << limits;
  EXPECT_EQ(service.Stop(), 0);

  std::string text;
  std::error_code ec;
  for (const auto& file : std::filesystem::directory_iterator(root / "LOG", ec)) {
    std::ifstream in(file.path(), std::ios::binary);
    text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(text.find("refused from 127.0.0.1: 2 wrong in a row"), std::string::npos) << text;
  EXPECT_NE(text.find("accepted from 127.0.0.1 after 2 wrong"), std::string::npos) << text;
  for (const char* secret : {"Falsch", "Richtig"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

// On a terminal the password is asked twice and never shown; two entries
// that differ store nothing.
TEST(ServiceProgram, SetPasswordOnATerminalAsksTwiceWithoutEcho) {
  for (bool same : {true, false}) {
    SCOPED_TRACE(same);
    TempDir root;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string terminal = ptsname(master);
    ServiceProcess set({"--set-password", "--root", root.path()}, "", terminal,
                       root / "stderr.txt");
    ASSERT_TRUE(set.Started());
    // Typed only once the prompt stands: the echo is turned off before it.
    ASSERT_TRUE(WaitUntil(
        [&] { return FileText(root / "stderr.txt").find("password: ") != std::string::npos; }));
    ASSERT_EQ(write(master, "Geheim 2\n", 9), 9);
    ASSERT_TRUE(WaitUntil(
        [&] { return FileText(root / "stderr.txt").find("Repeat it: ") != std::string::npos; }));
    const char* second = same ? "Geheim 2\n" : "Geheim 3\n";
    ASSERT_EQ(write(master, second, 9), 9);
    EXPECT_EQ(set.Wait(), same ? 0 : 2);
    // What the terminal showed: never the password.
    std::string shown;
    char buffer[256];
    fcntl(master, F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) shown.append(buffer, size_t(n));
    close(master);
    EXPECT_EQ(shown.find("Geheim"), std::string::npos) << shown;
    std::string profile = FileText(root / "ORVELA6.INI");
    EXPECT_EQ(profile.find("KEY=\x01P2$16$") != std::string::npos, same) << profile;
    EXPECT_EQ(profile.find("Geheim"), std::string::npos);
  }
}

// A store killed mid-write leaves its temporary file; the next start removes
// every one below the root and says so. Setting the password may run beside a
// serving service, whose stores in progress look the same, so it leaves them.
TEST(ServiceProgram, StartRemovesTheTemporaryFilesOfInterruptedWrites) {
  TempDir root;
  uint16_t port = FreePort();
  std::ofstream(root / "ORVELA6.INI", std::ios::binary)
      << "[SYS_REMOTE]\r\nCONFIG=DEVICE=TCP/IP;PORT=" << port << ";\r\n";
  std::filesystem::create_directories(root / "Prj/RGM_FB");
  const std::string leftovers[] = {root / ".ORVELA6.INI.orvela-temp.a1B2c3",
                                   root / "Prj/RGM_FB/.X.DAT.orvela-temp.000000"};
  const std::string kept[] = {root / "Prj/.X.DAT.a1B2c3", root / "Prj/X.DAT"};
  for (const std::string& f : leftovers) std::ofstream(f) << "partial";
  for (const std::string& f : kept) std::ofstream(f) << "real";
  std::ofstream(root / "password.txt") << "Geheim 1\n";

  ServiceProcess set({"--set-password", "--root", root.path()}, "", root / "password.txt",
                     root / "stderr.txt");
  ASSERT_TRUE(set.Started());
  EXPECT_EQ(set.Wait(), 0);
  for (const std::string& f : leftovers) EXPECT_TRUE(std::filesystem::exists(f)) << f;

  ServiceProcess service({"--headless", "--root", root.path()}, "", "", root / "stderr.txt");
  ASSERT_TRUE(service.Started());
  StationClient station;
  ASSERT_TRUE(WaitUntil([&] { return station.Connect(u"127.0.0.1", port, 1); }));
  for (const std::string& f : leftovers) EXPECT_FALSE(std::filesystem::exists(f)) << f;
  for (const std::string& f : kept) EXPECT_EQ(FileText(f), "real") << f;
  EXPECT_EQ(service.Stop(), 0);
  EXPECT_NE(FileText(root / "stderr.txt").find("removed 2 temporary files"), std::string::npos)
      << FileText(root / "stderr.txt");
}

// A program that arrives with the install action "execute" is stored as data
// and then started by the real process layer: it must be allowed to run, and
// get the packet's arguments as they were sent.
TEST(ServiceProgram, StoredProgramWithExecuteActionRunsWithItsArguments) {
  TempDir root;
  uint16_t port = FreePort();
  std::filesystem::create_directory(root / "Temp");
  std::ofstream(root / "ORVELA6.INI", std::ios::binary)
      << "[SYS_REMOTE]\r\nCONFIG=DEVICE=TCP/IP;PORT=" << port << ";\r\n";
  ServiceProcess service({"--headless", "--root", root.path()});
  ASSERT_TRUE(service.Started());
  StationClient station;
  ASSERT_TRUE(WaitUntil([&] { return station.Connect(u"127.0.0.1", port, 1); }));
  ASSERT_TRUE(station.Identify(u"PC1"));

  const std::string script =
      "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$(dirname \"$0\")/ran.txt\"\n";
  auto packet = std::make_unique<CD_CBackupFile>();
  packet->targetPath = u"\\Temp\\setup.exe";
  packet->action = kActionExecute;
  packet->arguments = u"/s /v";
  packet->content.Write(script.data(), script.size());
  packet->size = static_cast<uint32_t>(script.size());
  packet->modificationTime = 1700000000;
  CD_CSysSystem_Data request;
  request.Kind = kStoreFiles;
  request.Station = u"PC1";
  request.Objects.AddTail(packet.release());
  ASSERT_TRUE(station.SendObject(0, request));

  EXPECT_TRUE(WaitUntil([&] { return FileText(root / "Temp/ran.txt") == "2\n/s\n/v\n"; }))
      << FileText(root / "Temp/ran.txt");
  EXPECT_EQ(service.Stop(), 0);
}

// --- What the program says about its state, and its exit statuses ----------------

namespace {

// The profile after a run, to show that a refused connection was not stored.
void WriteProfile(const TempDir& root, const std::string& config) {
  std::ofstream(root / "ORVELA6.INI", std::ios::binary)
      << "[SYS_REMOTE]\r\nCONFIG=" << config << "\r\n";
}

}  // namespace

// A port that another program holds: the second instance must not claim to
// serve, must say why and exit 3, so that a service manager tries again.
TEST(ServiceProgram, SecondInstanceOnABusyPortExits3AndSaysThePortIsInUse) {
  TempDir first, second;
  uint16_t port = FreePort();
  std::string connection = "DEVICE=TCP/IP;PORT=" + std::to_string(port) + ";";
  WriteProfile(first, connection);
  WriteProfile(second, "DEVICE=TCP/IP;");
  ServiceProcess serving({"--headless", "--root", first.path()});
  StationClient station;
  ASSERT_TRUE(WaitUntil([&] { return station.Connect(u"127.0.0.1", port, 1); }));
  ServiceProcess busy({"--headless", "--root", second.path(), "--connection", connection}, "", "",
                      second / "stderr.txt");
  EXPECT_EQ(busy.Wait(), 3);
  std::string said = FileText(second / "stderr.txt");
  EXPECT_NE(said.find("not serving on TCP port " + std::to_string(port)), std::string::npos)
      << said;
  EXPECT_NE(said.find("in use by another program"), std::string::npos) << said;
  EXPECT_EQ(said.find("serving stations"), std::string::npos) << said;
  // A start that failed changes no setting.
  EXPECT_NE(FileText(second / "ORVELA6.INI").find("CONFIG=DEVICE=TCP/IP;\r\n"), std::string::npos);
  EXPECT_EQ(serving.Stop(), 0);
}

// Strings that cannot work are refused with exit 2 and never stored, so the
// next start does not fail alike.
TEST(ServiceProgram, BadConnectionStringsExit2WithoutBeingStored) {
  const struct {
    const char* connection;
    const char* said;
  } cases[] = {
      {"garbage", "names no device"},
      {"DEVICE=FOO;", "unknown device \"FOO\""},
      {"DEVICE=TCP/IP;PORT=99999;", "PORT 99999 is outside 1-65535"},
      {"DEVICE=TCP/IP;PORT=0;", "PORT 0 is outside 1-65535"},
      {"DEVICE=SERIELL;PORT=COM1;BAUDRATE=12345;", "BAUDRATE 12345"},
      {"DEVICE=TCP/IP;PORT=5000", "lacks its closing ';'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connection);
    TempDir root;
    WriteProfile(root, "DEVICE=TCP/IP;");
    ServiceProcess service({"--headless", "--root", root.path(), "--connection", c.connection}, "",
                           "", root / "stderr.txt");
    EXPECT_EQ(service.Wait(), 2);
    std::string said = FileText(root / "stderr.txt");
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_EQ(FileText(root / "ORVELA6.INI"), "[SYS_REMOTE]\r\nCONFIG=DEVICE=TCP/IP;\r\n");
  }
}

TEST(ServiceProgram, SerialPortWithoutADeviceExits3AndNamesTheDevice) {
  TempDir root;
  std::string node = root / "no-such-tty";
  std::ofstream(root / "ORVELA6.INI", std::ios::binary)
      << "[SYS_REMOTE]\r\nCONFIG=DEVICE=SERIELL;PORT=COM3;\r\n[SERIAL]\r\nCOM3=" << node << "\r\n";
  ServiceProcess service({"--headless", "--root", root.path()}, "", "", root / "stderr.txt");
  EXPECT_EQ(service.Wait(), 3);
  std::string said = FileText(root / "stderr.txt");
  EXPECT_NE(said.find("not serving on COM3 (" + node + ")"), std::string::npos) << said;
  EXPECT_NE(said.find("no device behind it"), std::string::npos) << said;
}

TEST(ServiceProgram, ListensOnlyOnTheAddressGiven) {
  TempDir root;
  uint16_t port = FreePort();
  WriteProfile(root, "DEVICE=TCP/IP;PORT=" + std::to_string(port) + ";");
  ServiceProcess service({"--headless", "--root", root.path(), "--listen", "127.0.0.1"}, "", "",
                         root / "stderr.txt");
  StationClient station;
  ASSERT_TRUE(WaitUntil([&] { return station.Connect(u"127.0.0.1", port, 1); }));
  // 127.0.0.2 is loopback too, but not the address listened on.
  StationClient other;
  EXPECT_FALSE(other.Connect(u"127.0.0.2", port, 1));
  EXPECT_EQ(service.Stop(), 0);
  EXPECT_NE(FileText(root / "stderr.txt")
                .find("serving stations on TCP port " + std::to_string(port) + " on 127.0.0.1"),
            std::string::npos);

  ServiceProcess refused({"--headless", "--root", root.path(), "--listen", "localhost"}, "", "",
                         root / "stderr.txt");
  EXPECT_EQ(refused.Wait(), 2);
  EXPECT_NE(FileText(root / "stderr.txt").find("not a dotted IPv4 address"), std::string::npos);
}

TEST(ServiceProgram, HelpVersionAndUnknownOptions) {
  TempDir dir;
  {
    ServiceProcess help({"--help"}, "", "", dir / "err", {}, dir / "out");
    EXPECT_EQ(help.Wait(), 0);
    EXPECT_EQ(FileText(dir / "out").rfind("usage: transport-service", 0), 0u);
    EXPECT_EQ(FileText(dir / "err"), "");
  }
  {
    ServiceProcess version({"--version"}, "", "", dir / "err", {}, dir / "out");
    EXPECT_EQ(version.Wait(), 0);
    // The project's version, 6.22.1, as the program's version block carries it.
    EXPECT_EQ(FileText(dir / "out"), "transport-service 6.22.1.0\n");
  }
  {
    ServiceProcess unknown({"--verbose", "--root", dir.path()}, "", "", dir / "err", {},
                           dir / "out");
    EXPECT_EQ(unknown.Wait(), 2);
    EXPECT_NE(FileText(dir / "err").find("unknown option '--verbose'"), std::string::npos);
    EXPECT_EQ(FileText(dir / "out"), "");
  }
}

// --- Readiness for a service manager ------------------------------------------------

namespace {

// The manager's end of the notification socket: datagrams of NAME=VALUE lines.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  // The next datagram within the wait, or empty.
  std::string Next(int timeoutMs = 60000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return "";
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace

TEST(ServiceProgram, TellsTheServiceManagerItIsReadyOnlyOnceThePortAccepts) {
  TempDir root;
  uint16_t port = FreePort();
  WriteProfile(root, "DEVICE=TCP/IP;PORT=" + std::to_string(port) + ";");
  NotifySocket manager(root / "notify");
  ASSERT_TRUE(manager.bound());
  ServiceProcess service({"--headless", "--root", root.path()}, "", "", root / "stderr.txt",
                         {"NOTIFY_SOCKET=" + (root / "notify")});
  std::string ready = manager.Next();
  ASSERT_EQ(ready.rfind("READY=1\n", 0), 0u) << ready;
  EXPECT_NE(ready.find("STATUS=serving stations on TCP port " + std::to_string(port)),
            std::string::npos)
      << ready;
  // Ready means accepting: the first try connects.
  StationClient station;
  EXPECT_TRUE(station.Connect(u"127.0.0.1", port, 1));
  service.Signal(SIGTERM);
  EXPECT_EQ(manager.Next(), "STOPPING=1");
  EXPECT_EQ(service.Wait(), 0);
}

// A start that fails never says READY=1: the manager sees the exit status.
TEST(ServiceProgram, SaysNothingReadyWhenItCannotServe) {
  TempDir root;
  WriteProfile(root, "garbage");
  NotifySocket manager(root / "notify");
  ASSERT_TRUE(manager.bound());
  ServiceProcess service({"--headless", "--root", root.path()}, "", "", root / "stderr.txt",
                         {"NOTIFY_SOCKET=" + (root / "notify")});
  EXPECT_EQ(service.Wait(), 2);
  EXPECT_EQ(manager.Next(100), "");
}

// Under a watchdog the program says it is alive, more often than the
// watchdog's time-out; a watchdog set for another process is not its to feed.
TEST(ServiceProgram, PingsOnlyTheWatchdogMeantForIt) {
  TempDir root;
  uint16_t port = FreePort();
  WriteProfile(root, "DEVICE=TCP/IP;PORT=" + std::to_string(port) + ";");
  NotifySocket manager(root / "notify");
  ASSERT_TRUE(manager.bound());
  {
    ServiceProcess service({"--headless", "--root", root.path()}, "", "", root / "stderr.txt",
                           {"NOTIFY_SOCKET=" + (root / "notify"), "WATCHDOG_USEC=200000"});
    ASSERT_EQ(manager.Next().rfind("READY=1\n", 0), 0u);
    EXPECT_EQ(manager.Next(), "WATCHDOG=1");
    EXPECT_EQ(manager.Next(), "WATCHDOG=1");
    EXPECT_EQ(service.Stop(), 0);
  }
  while (!manager.Next(100).empty()) {
  }
  ServiceProcess other(
      {"--headless", "--root", root.path()}, "", "", root / "stderr.txt",
      {"NOTIFY_SOCKET=" + (root / "notify"), "WATCHDOG_USEC=200000", "WATCHDOG_PID=1"});
  ASSERT_EQ(manager.Next().rfind("READY=1\n", 0), 0u);
  // Five of its time-outs: a ping meant for pid 1 would have come by now.
  std::string next = manager.Next(1000);
  EXPECT_NE(next, "WATCHDOG=1");
  EXPECT_EQ(other.Stop(), 0);
}
