// Where the station finds its panel and password: the command line, the
// environment and its configuration file; and a command run on a group of
// panels at once.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/station/station_system_fixture.h"

namespace {

const std::string kPassword = "Geheim 1";
// The profile section that makes a panel ask for the password. It is built from kPassword, which
// has to stay defined above it, as such objects in one file are initialised from top to bottom.
const std::string kProtected = "[TRANSPASS]\nKEY=" + kPassword + "\n";

std::string Port(const TcpPanel& panel) { return std::to_string(panel.Port()); }

TEST(StationSetup, AnOpenPanelNeverRefusesBecauseAPasswordWasOffered) {
  TcpPanel panel;
  ASSERT_TRUE(panel.Ready());
  for (const auto& [args, env] :
       std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>{
           {{"identify"}, {"STATION_PASSWORD=whatever"}},
           {{"--password", "whatever", "info"}, {}},
           {{"runtime", "stop"}, {"STATION_PASSWORD=whatever"}},
       }) {
    StationRun run = RunStation(panel.Args(args), env);
    // Exit code 4 stands for a refused password. Other codes are let through, since only the
    // refusal matters here, not whether the command succeeds.
    EXPECT_NE(run.exitCode, 4) << args.back() << ": " << run.err;
    EXPECT_EQ(run.err.find("refused"), std::string::npos) << run.err;
  }
}

TEST(StationSetup, ConnectErrorsNameTheirCause) {
  // Nothing listens on this port, so connecting to it is refused at once instead of timing out.
  uint16_t nobody = FreePort();
  // Exit code 1 is a connection that failed, 2 a command line that makes no sense. Two different
  // ports are an error rather than one of them winning, and in the last case the 3 has to count as
  // the value of --timeout, not as the command. Names under .invalid are reserved and never
  // resolve.
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string said;
  } cases[] = {
      {{"--host", "127.0.0.1", "--port", std::to_string(nobody), "identify"},
       1,
       "cannot connect to 127.0.0.1:" + std::to_string(nobody) +
           ": refused: nothing listens on that port"},
      {{"--host", "no-such-panel.invalid", "identify"}, 1, "no host of that name is known"},
      {{"--host", "127.0.0.1:99999", "identify"}, 2, "the port is not a number from 1 to 65535"},
      {{"--host", "[127.0.0.1:1101", "identify"}, 2, "the '[' is not closed"},
      {{"--host", "127.0.0.1:1101", "--port", "1102", "identify"},
       2,
       "--host names port 1101 and --port 1102"},
      {{"bogus"}, 2, "unknown command \"bogus\""},
      {{"--timeout", "3", "bogus", "info"}, 2, "unknown command \"bogus\""},
  };
  for (const auto& c : cases) {
    StationRun run = RunStation(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
  }
}

TEST(StationSetup, HostTakesAPortAndTheEnvironmentNamesTheHost) {
  TcpPanel panel;
  ASSERT_TRUE(panel.Ready());
  for (const std::string& host : {"127.0.0.1:" + Port(panel), "[127.0.0.1]:" + Port(panel)}) {
    StationRun run = RunStation({"--host", host, "identify"});
    EXPECT_EQ(run.exitCode, 0) << host << ": " << run.err;
  }
  // Without --host the variable supplies both the address and the port.
  StationRun run = RunStation({"identify"}, {"STATION_HOST=127.0.0.1:" + Port(panel)});
  EXPECT_EQ(run.exitCode, 0) << run.err;
}

TEST(StationSetup, VersionAndEveryCommandsHelpListsTheGlobalOptions) {
  StationRun version = RunStation({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "station 6.22.1\n");
  // The first list spells out its type so that the compiler can deduce the others; command is a
  // copy because --help is added to it.
  for (std::vector<std::string> command :
       {std::vector<std::string>{"info"}, {"push"}, {"logs", "tail"}}) {
    command.push_back("--help");
    StationRun help = RunStation(command);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("Global options"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--password-file FILE"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("-P,--panel NAME"), std::string::npos) << help.out;
  }
}

// A configuration directory of the test's own: $XDG_CONFIG_HOME/station/config.
class ConfigTest : public ::testing::Test {
 protected:
  void Write(const std::string& text) {
    std::filesystem::create_directories(dir_ / "station");
    // Replaces an earlier file, so a test may write twice. The temporary stream closes at the end
    // of the statement, so the text is complete before the station reads it.
    std::ofstream(dir_ / "station/config") << text;
  }
  std::string PasswordFile(const std::string& name, const std::string& password, int mode) {
    std::string path = dir_ / name;
    std::ofstream(path) << password << "\n";
    // The mode of a newly created file is cut by the umask; chmod sets exactly the bits a test
    // asks for, and the station's answer depends on them.
    chmod(path.c_str(), static_cast<mode_t>(mode));
    return path;
  }
  StationRun Run(const std::vector<std::string>& args) {
    return RunStation(args, {"XDG_CONFIG_HOME=" + dir_.path()});
  }
  // GoogleTest builds a new fixture object for each test, so no test sees another's configuration.
  TempDir dir_;
};

TEST_F(ConfigTest, ANamedPanelTakesItsAddressAndPasswordFromTheConfiguration) {
  TcpPanel panel(kProtected);
  ASSERT_TRUE(panel.Ready());
  std::string own = PasswordFile("own.pw", kPassword, 0600);
  std::string shared = PasswordFile("shared.pw", kPassword, 0644);
  // line7 puts the port into host and line8 sets it apart. The password holds a space, hence the
  // single quotes that keep it one word in the command. open8 has the right password in a file of
  // mode 0644, so its run fails on the mode and not on the password.
  Write("# panels of hall 2\n[defaults]\ntimeout = 5\n\n[panel line7]\nhost = 127.0.0.1:" +
        Port(panel) + "\npassword_file = " + own + "\n\n[panel line8]\nhost = 127.0.0.1\nport = " +
        Port(panel) + "\npassword_command = printf '%s\\n' '" + kPassword +
        "'\n\n[panel open8]\nhost = 127.0.0.1\nport = " + Port(panel) +
        "\npassword_file = " + shared + "\n");
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string said;
  } cases[] = {
      {{"-P", "line7", "info"}, 0, ""},
      {{"--panel", "LINE7", "info"}, 0, ""},  // names in any case
      {{"-P", "line8", "info"}, 0, ""},
      {{"-P", "open8", "info"}, 2, "may be read by others than its owner"},
      {{"-P", "line9", "info"}, 2, "no panel named \"line9\""},
      // The command line wins over the configuration.
      {{"-P", "line7", "--password", "falsch", "info"}, 4, "refused the transport password"},
  };
  for (const auto& c : cases) {
    StationRun run = Run(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.args[1] << ": " << run.err;
    // An empty said is found in any text, so for the runs that succeed only the exit code counts.
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
  }
  // A password file named on the command line has to pass the same test of its mode; RunStation is
  // called directly, so no configuration plays a part.
  StationRun given =
      RunStation({"--password-file", shared, "--host", "127.0.0.1:" + Port(panel), "info"});
  EXPECT_EQ(given.exitCode, 2) << given.err;
}

TEST_F(ConfigTest, AConfigurationThatMakesNoSenseIsNamedWithItsLine) {
  Write("[panel a]\nhost = x\nspeed = 9\n");
  StationRun run = Run({"identify"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.err.find("config:3: unknown setting \"speed\""), std::string::npos) << run.err;
  // The group stands before panel a and still may name it, so names can be checked only once the
  // whole file is read; b, which is defined nowhere, is the error.
  Write("[group g]\npanels = a b\n[panel a]\nhost = x\n");
  run = Run({"identify"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.err.find("group g names panel b"), std::string::npos) << run.err;
}

// Two panels that answer and one that is not there: both answer, the missing
// one fails alone, and the worst exit status is the result.
TEST_F(ConfigTest, AGroupRunsOnEveryPanelAndOneFailureStopsNoOther) {
  TcpPanel first, second;
  ASSERT_TRUE(first.Ready() && second.Ready());
  uint16_t nobody = FreePort();
  Write("[panel a]\nhost = 127.0.0.1:" + Port(first) + "\n[panel b]\nhost = 127.0.0.1:" +
        Port(second) + "\n[panel gone]\nhost = 127.0.0.1:" + std::to_string(nobody) +
        "\n[group hall]\npanels = a gone b\n");
  // With two jobs for three panels one has to wait, yet the results keep the order of the group:
  // a, gone, b.
  StationRun json = Run({"-P", "hall", "--json", "--jobs", "2", "identify"});
  EXPECT_EQ(json.exitCode, 1) << json.err;
  // With false as the last argument, broken JSON gives a discarded value instead of an exception,
  // and the is_array check then reports it.
  nlohmann::json result = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(result.is_array()) << json.out;
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(result[0]["panel"], "a");
  EXPECT_EQ(result[0]["exit"], 0);
  EXPECT_EQ(result[1]["panel"], "gone");
  EXPECT_EQ(result[1]["exit"], 1);
  EXPECT_NE(result[1]["stderr"].get<std::string>().find("refused"), std::string::npos);
  EXPECT_EQ(result[2]["exit"], 0);
  EXPECT_TRUE(result[2]["result"].is_object()) << result[2];

  StationRun table = Run({"--panel", "hall", "identify"});
  EXPECT_EQ(table.exitCode, 1);
  EXPECT_EQ(table.out.rfind("PANEL", 0), 0u) << table.out;
  EXPECT_NE(table.out.find("gone: station: cannot connect"), std::string::npos) << table.out;
}

// --password given to a group reaches every panel's process (through its
// environment, not its command line) and wins over their configured
// password files there as it does in a single run; no result repeats it.
TEST_F(ConfigTest, AGroupsPasswordReachesEveryPanelAndNoResultHoldsIt) {
  TcpPanel first(kProtected), second(kProtected);
  ASSERT_TRUE(first.Ready() && second.Ready());
  // A wrong password: if a panel's file won over the option, the panel would refuse and the run
  // couldn't end with 0.
  std::string stale = PasswordFile("stale.pw", "Veraltet 3", 0600);
  Write("[panel a]\nhost = 127.0.0.1:" + Port(first) + "\npassword_file = " + stale +
        "\n[panel b]\nhost = 127.0.0.1:" + Port(second) + "\n[group hall]\npanels = a b\n");
  // The option is given as two words, as one word with =, and beside a --password-file, over which
  // it wins too.
  for (const std::vector<std::string>& given :
       {std::vector<std::string>{"--password", kPassword},
        std::vector<std::string>{"--password=" + kPassword},
        std::vector<std::string>{"--password", kPassword, "--password-file", stale}}) {
    std::vector<std::string> args = {"-P", "hall", "--json"};
    args.insert(args.end(), given.begin(), given.end());
    args.push_back("info");
    StationRun run = Run(args);
    EXPECT_EQ(run.exitCode, 0) << given.back() << ": " << run.out << run.err;
    EXPECT_EQ(run.out.find(kPassword), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find(kPassword), std::string::npos) << run.err;
  }
}

// A panel that takes the connection and never answers costs its own run the
// time-out; the other panels of the group are served meanwhile.
TEST_F(ConfigTest, APanelThatHangsHoldsUpNoOtherOfItsGroup) {
  TcpPanel panel;
  ASSERT_TRUE(panel.Ready());
  HeldPort mute;  // listens, never accepts: the handshake completes, nothing answers
  Write("[defaults]\ntimeout = 2\n[panel mute]\nhost = 127.0.0.1:" + std::to_string(mute.port()) +
        "\n[panel ok]\nhost = 127.0.0.1:" + Port(panel) + "\n[group hall]\npanels = mute ok\n");
  // Two jobs let ok run while mute waits out the 2 seconds set above. Which code the failure gives
  // is left open.
  StationRun run = Run({"-P", "hall", "--json", "--jobs", "2", "info"});
  EXPECT_NE(run.exitCode, 0) << run.err;
  nlohmann::json result = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_TRUE(result.is_array()) << run.out;
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0]["panel"], "mute");
  EXPECT_NE(result[0]["exit"], 0);
  EXPECT_FALSE(result[0]["stderr"].get<std::string>().empty()) << result[0];
  EXPECT_EQ(result[1]["panel"], "ok");
  EXPECT_EQ(result[1]["exit"], 0) << result[1];
  EXPECT_TRUE(result[1]["result"].is_object()) << result[1];
}

}  // namespace
