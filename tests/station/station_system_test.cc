// The station tool's system commands end to end over TCP/IP: the service
// program in a fresh device root, the station program run as a user runs it.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "orvelaTamrixLog/log_classes.h"
#include "platform/host_name.h"
#include "platform/text.h"
#include "station/station_client.h"
#include "sysdata/sysdata_records.h"
#include "tests/station/station_system_fixture.h"
#include "transport/blocking_socket.h"
#include "transport/transport.h"

// Each test starts a TcpPanel from a profile text, waits for Ready(), runs the station program
// through RunStation with the options panel.Args adds, and judges it by exit code, stdout and
// stderr. As the tests use them, 0 is success, 1 a failed request or connection, 2 a usage error,
// 3 a panel that stays silent and 4 a password refused or missing. Two tests start the program
// themselves: one needs a terminal to type on, the other the process id while the program runs.
// Effects that follow a command with a delay are polled for with WaitUntil.
extern char** environ;

// One test below holds a StationClient of its own, sends a CD_CSysSystem_Data and casts the reply
// to that class, so this process works with these classes too, not only the programs it starts.
void RegisterClassesForTests() {
  RegisterSysdataClasses();
  RegisterLogClasses();
}

namespace {

using nlohmann::json;

// The tests depend on its exact form: "geheim 1" must fail for its case and "Geheim" for its
// missing end, and its eight characters are the eight x expected in the process list. It must stay
// above kProtected, which is built from it, because variables of one file are initialised in
// order.
const std::string kPassword = "Geheim 1";
// A plain KEY, as older profiles hold it; the panel accepts it as such.
const std::string kProtected = "[TRANSPASS]\nKEY=" + kPassword + "\n";

// The expected name is worked out in the test process. That holds because the service runs on the
// same machine and so resolves the same host name.
std::string PanelName() { return platform::WideToUtf8(platform::ResolveHostName()); }

// The empty form stands for the bare command and is not pushed, because an empty string would
// reach the program as an argument of its own.
TEST(StationSystem, IdentifyPrintsThePanelsStationNameInBothForms) {
  TcpPanel panel;
  ASSERT_TRUE(panel.Ready());
  for (std::string form : {"", "--echo"}) {
    std::vector<std::string> args = {"identify"};
    if (!form.empty()) args.push_back(form);
    StationRun text = RunStation(panel.Args(args));
    EXPECT_EQ(text.exitCode, 0) << form << text.err;
    EXPECT_EQ(text.out, PanelName() + "\n") << form;
    // Added to the arguments of the text run, so the second form ends up as "identify --echo
    // --json".
    args.push_back("--json");
    StationRun structured = RunStation(panel.Args(args));
    // ASSERT rather than EXPECT, because json::parse throws on output that is not JSON and would
    // hide the station's own message.
    ASSERT_EQ(structured.exitCode, 0) << form << structured.err;
    EXPECT_EQ(json::parse(structured.out)["station"], PanelName()) << form;
  }
}

TEST(StationSystem, InfoReportsThePanelAndParsesBackAsJson) {
  // These two entries come back below as defaultProject and projectPath. The doubled backslashes
  // are C++ escapes; the profile holds \Projekte\Linie7.
  TcpPanel panel("[DEFAULT]\nDEFANWENDUNG30=Linie7\n[PATH]\nVBF30=\\Projekte\\Linie7\n");
  ASSERT_TRUE(panel.Ready());
  StationRun run = RunStation(panel.Args({"info", "--json"}));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json info = json::parse(run.out);
  // The number carries the other three values in its digits: 6221 is major 6, minor 22, service
  // pack 1. The text form further down shows the same split.
  EXPECT_EQ(info["version"],
            json({{"number", 6221}, {"major", 6}, {"minor", 22}, {"servicePack", 1}}));
  EXPECT_EQ(info["defaultProject"], "Linie7");
  EXPECT_EQ(info["projectPath"], "\\Projekte\\Linie7");
  EXPECT_EQ(info["runtimeRunning"], false);
  EXPECT_EQ(info["platform"], "MS Windows CE Ver. 6.0");
  // Only the beginning is compared; what follows it may differ from one machine to another.
  EXPECT_TRUE(info["system"].get<std::string>().starts_with("Version 6.0 Linux"));
  std::string appDir = info["applicationDirectory"];
  ASSERT_FALSE(appDir.empty());
  // Must stop the test when it fails, since the next line takes the first element.
  ASSERT_EQ(info["disks"].size(), 1u);
  EXPECT_EQ(info["disks"][0]["directory"], appDir);
  EXPECT_GT(info["memory"]["physicalTotal"].get<uint64_t>(), 0u);
  EXPECT_EQ(info["processor"].size(), 4u);

  // The text form is searched for fragments instead of compared whole, so its layout can change
  // without touching this test.
  StationRun text = RunStation(panel.Args({"info"}));
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find("6.22 service pack 1 (6221)"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Linie7"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("not running"), std::string::npos) << text.out;
}

// On a protected panel every protected command needs the password; identify
// never does. What a script sees: the exit code and one line on stderr.
TEST(StationSystem, ProtectedPanelTakesTheRightPasswordFromOptionOrEnvironmentOnly) {
  // The rows run in order against one panel, so a row must not depend on a fresh one. Two rows
  // give a wrong password, which stays under the five in a row that make the panel slow down.
  TcpPanel panel(kProtected);
  ASSERT_TRUE(panel.Ready());
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int exitCode;
    // An empty message is found at position 0 of any text, so the rows that succeed check the exit
    // code alone.
    const char* message;  // part of stderr
  } cases[] = {
      {"option", {"--password", kPassword, "info"}, {}, 0, ""},
      {"environment", {"info"}, {"STATION_PASSWORD=" + kPassword}, 0, ""},
      {"option before environment",
       {"--password", kPassword, "info"},
       {"STATION_PASSWORD=wrong"},
       0,
       ""},
      {"wrong",
       {"--password", "geheim 1", "info"},
       {},
       4,
       "the panel refused the transport password"},
      {"wrong in environment",
       {"runtime", "start"},
       {"STATION_PASSWORD=Geheim"},
       4,
       "the panel refused the transport password"},
      {"missing", {"runtime", "start"}, {}, 4, "the panel requires the transport password"},
      {"missing for update", {"update"}, {}, 4, "the panel requires the transport password"},
      {"identify needs none", {"identify"}, {}, 0, ""},
      {"the log server needs none", {"logs", "clients"}, {}, 0, ""},
      {"reading log parameters needs none", {"logs", "params"}, {}, 0, ""},
      {"changing log parameters needs it",
       {"logs", "params", "--set", "LOGImageCnt=9"},
       {},
       4,
       "the panel requires the transport password"},
      {"changing log parameters with it",
       {"logs", "params", "--set", "LOGImageCnt=9"},
       {"STATION_PASSWORD=" + kPassword},
       0,
       ""},
  };
  for (const Case& c : cases) {
    StationRun run = RunStation(panel.Args(c.args), c.env);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.what << ": " << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.what << ": " << run.err;
    // A refused command must leave stdout empty, so a script that reads its output does not take
    // an error for a result.
    if (c.exitCode != 0) {
      EXPECT_EQ(run.out, "") << c.what;
    }
  }
  EXPECT_EQ(panel.File("UpdaterRuns.txt"), "");
}

// The output of a program on a terminal until it closes it, or until `until`
// appears when that is not empty; at most five seconds.
std::string ReadTerminal(int master, const std::string& until) {
  // Collected across reads because the awaited text can arrive in pieces; searching a single
  // buffer could miss it.
  std::string seen;
  char buffer[512];
  // A silent round lasts 50 ms, so 100 rounds make five seconds. A round that delivers data is
  // used up as well, which limits one call to 100 times 512, or 51200 bytes.
  for (int i = 0; i < 100; ++i) {
    // Looks only at what this call has read. An earlier prompt in the caller's text cannot end the
    // wait.
    if (!until.empty() && seen.find(until) != std::string::npos) break;
    pollfd fd = {master, POLLIN, 0};
    // Both a time-out (0) and an interrupted poll (-1) lead to the next round. A closed terminal
    // makes poll return 1 even without data, so the read below gets to see it.
    if (poll(&fd, 1, 50) != 1) continue;
    ssize_t n = read(master, buffer, sizeof buffer);
    // On Linux the master side reports the closed terminal as a read error, not as end of file, so
    // a negative result is a normal end here.
    if (n <= 0) break;  // the program has closed its terminal
    seen.append(buffer, static_cast<size_t>(n));
  }
  return seen;
}

// Runs the station on a terminal of its own, answers its prompts with typed
// in turn, and returns all it showed; exitCode set.
std::string RunOnTerminal(std::vector<std::string> args, const std::vector<std::string>& typed,
                          int& exitCode) {
  // By convention the first argument is the program's own name; the station's options start after
  // it.
  args.insert(args.begin(), STATION_PROGRAM);
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not change between here and execv.
  // The null pointer pushed afterwards marks the end of the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child inherits the environment. With a password in it the station would have no need to
  // ask, and the prompts the caller wants to answer would not come. The variable stays unset for
  // the rest of the test process.
  unsetenv("STATION_PASSWORD");
  int master = -1;
  // The child gets the new terminal as stdin, stdout and stderr, so results, prompts and messages
  // all arrive mixed at master.
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  // exitCode is left as the caller set it, and the returned text shows up in the failed
  // expectations.
  if (pid < 0) return "forkpty failed";
  if (pid == 0) {
    execv(STATION_PROGRAM, argv.data());
    // _exit skips the exit handlers and buffered output copied from the test process, which must
    // not run a second time in the child. It is reached only when execv fails.
    _exit(127);
  }
  std::string seen;
  for (const std::string& answer : typed) {
    std::string before = seen;
    // Waits for the prompt before typing, so each answer goes to the question it is meant for. The
    // text is the end of the full prompt, "transport password of the panel: ".
    seen += ReadTerminal(master, "password of the panel: ");
    if (seen == before) break;  // no further prompt: the program has ended
    // The newline completes the line for the terminal; an empty answer is a lone newline, like
    // pressing Enter.
    std::string line = answer + "\n";
    // A failed or short write leaves a "!" in the transcript, where a failing expectation will
    // show it.
    if (write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) seen += "!";
  }
  // Empties the terminal before waiting for the process: a program blocked on writing to a full
  // terminal would not end, and waitpid would hang.
  seen += ReadTerminal(master, "");
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  // A program ended by a signal has no exit code and yields -1, which matches none of the expected
  // codes.
  exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return seen;
}

TEST(StationSystem, AsksForThePasswordOnATerminalWithoutEchoingIt) {
  TcpPanel panel(kProtected);
  ASSERT_TRUE(panel.Ready());
  int exitCode = -1;
  std::string seen = RunOnTerminal(panel.Args({"info"}), {kPassword}, exitCode);
  EXPECT_EQ(exitCode, 0) << seen;
  EXPECT_NE(seen.find("transport password of the panel: "), std::string::npos) << seen;
  EXPECT_NE(seen.find("(6221)"), std::string::npos) << seen;
  // A terminal sends typed characters back by default, and they would then be part of seen. Their
  // absence shows that the station switched the echo off before reading.
  EXPECT_EQ(seen.find(kPassword), std::string::npos) << seen;

  // A typing error costs one of three tries, as at a login prompt.
  seen = RunOnTerminal(panel.Args({"info"}), {"geheim", kPassword}, exitCode);
  EXPECT_EQ(exitCode, 0) << seen;
  EXPECT_NE(seen.find("wrong password, try again"), std::string::npos) << seen;

  // After three refusals the station gives up with 4, the code a script gets for one wrong
  // password. The right password of the run before ended its count, so these stay below the
  // panel's slow-down.
  seen = RunOnTerminal(panel.Args({"info"}), {"", "a", "b", "c"}, exitCode);
  EXPECT_EQ(exitCode, 4) << seen;
  EXPECT_NE(seen.find("the panel refused the transport password 3 times"), std::string::npos)
      << seen;
}

TEST(StationSystem, PasswdChangesThePasswordOnlyWithTheCurrentOne) {
  TcpPanel panel(kProtected);
  ASSERT_TRUE(panel.Ready());
  // The current password comes from the environment and the new one as a line on stdin, so neither
  // appears among the arguments.
  StationRun refused = RunStation(panel.Args({"passwd"}), {"STATION_PASSWORD=nicht"}, "Neu 2\n");
  EXPECT_EQ(refused.exitCode, 4) << refused.err;

  StationRun changed =
      RunStation(panel.Args({"passwd", "--json"}), {"STATION_PASSWORD=" + kPassword}, "Neu 2\n");
  ASSERT_EQ(changed.exitCode, 0) << changed.err;
  // Compares the whole object, so an additional member, such as one holding a password, would fail
  // the test.
  EXPECT_EQ(json::parse(changed.out), json({{"changed", true}, {"protected", true}}));
  // The profile holds a digest now, never the password itself.
  std::string profile = panel.File("ORVELA6.INI");
  EXPECT_EQ(profile.find("Neu 2"), std::string::npos);
  EXPECT_EQ(profile.find(kPassword), std::string::npos);

  // The old password must fail and the new one work; either check alone would not prove that the
  // change took effect.
  EXPECT_EQ(RunStation(panel.Args({"--password", kPassword, "info"})).exitCode, 4);
  EXPECT_EQ(RunStation(panel.Args({"--password", "Neu 2", "info"})).exitCode, 0);
}

TEST(StationSystem, PasswdOnAnOpenPanelSetsTheFirstPasswordAndAnEmptyOneRemovesIt) {
  TcpPanel panel;
  ASSERT_TRUE(panel.Ready());
  // The line ends as on Windows. Both end characters must be dropped, or "Erst 1" given as an
  // option below would not match the stored password.
  ASSERT_EQ(RunStation(panel.Args({"passwd"}), {}, "Erst 1\r\n").exitCode, 0);
  // Without a password this is refused, which shows that the open panel is now protected.
  EXPECT_EQ(RunStation(panel.Args({"runtime", "start"})).exitCode, 4);
  StationRun removed = RunStation(panel.Args({"--password", "Erst 1", "passwd"}), {}, "\n");
  ASSERT_EQ(removed.exitCode, 0) << removed.err;
  // The warning goes to stderr, apart from the result on stdout.
  EXPECT_NE(removed.err.find("every station may use every request"), std::string::npos);
  EXPECT_EQ(RunStation(panel.Args({"info"})).exitCode, 0);
}

// Gives the path of a program lying in the same folder as the service. The tests copy such a
// program into the device root under the name the panel starts it by.
std::string StandIn(const char* name) {
  return (std::filesystem::path(SERVICE_PROGRAM).parent_path() / name).string();
}

// The order matters: send before start, start twice, send, stop, stop again. The file of received
// texts must equal one line exactly, so neither "zu früh" nor a failed attempt may turn up later.
// The umlauts and the $ show that a text arrives unchanged.
TEST(StationSystem, RuntimeStartsTakesATextAndStops) {
  TcpPanel panel(kProtected);
  ASSERT_TRUE(panel.Ready());
  std::filesystem::copy_file(StandIn("ORVELARCE.exe"), panel.Root() / "ORVELARCE.exe");
  auto station = [&](std::vector<std::string> args) {
    // Puts the common options before the command, where the station takes those that apply to
    // every command.
    args.insert(args.begin(), {"--password", kPassword, "--json"});
    return RunStation(panel.Args(args));
  };
  StationRun none = station({"runtime", "send", "zu früh"});
  // The request was carried out but had no effect: exit code 1, and still a JSON result that says
  // so.
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(json::parse(none.out)["passed"], false);
  EXPECT_NE(none.err.find("no runtime window"), std::string::npos);

  StationRun started = station({"runtime", "start"});
  ASSERT_EQ(started.exitCode, 0) << started.err;
  EXPECT_EQ(json::parse(started.out)["state"], "started");
  // Starting twice is no error; the state tells a script which of the two happened.
  EXPECT_EQ(json::parse(station({"runtime", "start"}).out)["state"], "already-running");

  // The runtime's window comes up a moment after its process.
  ASSERT_TRUE(WaitUntil([&] { return station({"runtime", "send", "Grüße $1"}).exitCode == 0; }));
  // Passed to the window is not yet written down by the runtime.
  EXPECT_TRUE(WaitUntil([&] { return panel.File("RuntimeStrings.txt") == "Grüße $1\n"; }))
      << panel.File("RuntimeStrings.txt");

  // Stop only asks the window to close. The process ends some time later, so its end is polled for
  // through info.
  StationRun stopped = station({"runtime", "stop"});
  ASSERT_EQ(stopped.exitCode, 0) << stopped.err;
  EXPECT_EQ(json::parse(stopped.out)["closeRequested"], true);
  EXPECT_TRUE(
      WaitUntil([&] { return json::parse(station({"info"}).out)["runtimeRunning"] == false; }));
  // With nothing left to close the command still answers in JSON, with false instead of an error.
  EXPECT_EQ(json::parse(station({"runtime", "stop"}).out)["closeRequested"], false);
}

TEST(StationSystem, RuntimeStopDeletesTheProjectDataOnRequest) {
  // The panel path \Data is the folder Data in the device root, which the test fills and inspects
  // directly.
  TcpPanel panel("[DEFAULT]\nDEFANWENDUNG30=Linie7\n[PATH]\nVBF30=\\Data\n");
  ASSERT_TRUE(panel.Ready());
  std::filesystem::create_directories(panel.Root() / "Data/Bilder");
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // command runs.
  std::ofstream(panel.Root() / "Data/Bilder/a.bmp") << "x";
  // The default project is kept, any other name deletes the data.
  ASSERT_EQ(RunStation(panel.Args({"runtime", "stop", "--delete-unless", "LINIE7"})).exitCode, 0);
  // LINIE7 against Linie7 in the profile: project names compare without regard to case, and an
  // exact comparison would have deleted the data.
  EXPECT_TRUE(std::filesystem::exists(panel.Root() / "Data/Bilder/a.bmp"));
  ASSERT_EQ(RunStation(panel.Args({"runtime", "stop", "--delete-unless", "Linie8"})).exitCode, 0);
  EXPECT_FALSE(std::filesystem::exists(panel.Root() / "Data"));

  // One option deletes always, the other under a condition; given together they contradict each
  // other and count as a usage error.
  StationRun both =
      RunStation(panel.Args({"runtime", "stop", "--delete-project", "--delete-unless", "Linie7"}));
  EXPECT_EQ(both.exitCode, 2);
}

TEST(StationSystem, ProfileSetWritesAnyEntryAndProjectTheDefaults) {
  TcpPanel panel;
  ASSERT_TRUE(panel.Ready());
  StationRun set =
      RunStation(panel.Args({"--json", "profile", "set", "Kunde", "Preis", "5$ je Stück"}));
  ASSERT_EQ(set.exitCode, 0) << set.err;
  EXPECT_EQ(json::parse(set.out),
            json({{"section", "Kunde"}, {"key", "Preis"}, {"value", "5$ je Stück"}}));
  std::string profile = panel.File("ORVELA6.INI");
  // The file ends lines with CR LF and stores ü as the single byte FC, not as the two bytes of
  // UTF-8. The literal is split after \xFC because the following c would otherwise be read as
  // another hex digit.
  EXPECT_NE(profile.find("[Kunde]\r\nPreis=5$ je St\xFC"
                         "ck\r\n"),
            std::string::npos)
      << profile;

  ASSERT_EQ(RunStation(panel.Args({"profile", "project", "Linie9", "\\Daten\\L9"})).exitCode, 0);
  // Reads the two values back through the panel, so this covers writing the entries and finding
  // them again.
  json info = json::parse(RunStation(panel.Args({"info", "--json"})).out);
  EXPECT_EQ(info["defaultProject"], "Linie9");
  EXPECT_EQ(info["projectPath"], "\\Daten\\L9");

  // In turn: a $ in the section, a $ in the key, an empty section, a project name that is not
  // accepted, a value starting with a bracket, and no value at all. A $ inside a value is allowed,
  // as the price above shows.
  for (auto args : std::vector<std::vector<std::string>>{{"profile", "set", "A$B", "K", "V"},
                                                         {"profile", "set", "A", "K$", "V"},
                                                         {"profile", "set", "", "K", "V"},
                                                         {"profile", "project", "EXTRADIENST", "P"},
                                                         {"profile", "set", "A", "K", "[x"},
                                                         {"profile", "set", "A", "K"}}) {
    // The message uses args[2] and args[3], so a row added above needs at least four words.
    EXPECT_EQ(RunStation(panel.Args(args)).exitCode, 2) << args[2] << " " << args[3];
  }
}

TEST(StationSystem, UpdateStartsTheUpdaterOfTheProgramFolder) {
  TcpPanel panel(kProtected);
  ASSERT_TRUE(panel.Ready());
  std::filesystem::copy_file(StandIn("UpdateCE.exe"), panel.Root() / "UpdateCE.exe");
  StationRun run = RunStation(panel.Args({"update"}), {"STATION_PASSWORD=" + kPassword});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The command returns once the updater is started; what the updater writes follows later and has
  // to be waited for.
  EXPECT_TRUE(WaitUntil([&] { return panel.File("UpdaterRuns.txt").starts_with("UpdateCE"); }));
}

TEST(StationSystem, APanelThatNeverAnswersEndsInExitCode3) {
  // A listener that never accepts: connecting and sending succeed, answers never come.
  CBlockingSocket silent;
  silent.Create(1);
  // 0x7F000001 is 127.0.0.1. Port 0 lets the system choose a free port, which GetSockName can tell
  // only after binding.
  silent.Bind(SockAddr(0x7F000001, 0));
  silent.Listen();
  SockAddr bound;
  silent.GetSockName(bound);
  std::vector<std::string> reach = {"--port", std::to_string(bound.Port()), "--timeout", "0.3"};
  for (const char* command : {"identify", "info"}) {
    std::vector<std::string> args = reach;
    args.push_back(command);
    StationRun run = RunStation(args);
    EXPECT_EQ(run.exitCode, 3) << command;
    EXPECT_NE(run.err.find("no answer from the panel"), std::string::npos) << run.err;
  }
  // Here nothing listens, so connecting itself fails: code 1, distinct from the 3 of a panel that
  // accepts but stays silent.
  StationRun nowhere = RunStation({"--port", std::to_string(FreePort()), "identify"});
  EXPECT_EQ(nowhere.exitCode, 1);
  EXPECT_NE(nowhere.err.find("cannot connect"), std::string::npos) << nowhere.err;
}

// Several commands of one machine run at once (a log watched while a project
// is pushed): the panel drops an older connection that takes the same name.
TEST(StationSystem, ACommandLeavesAnotherConnectionOfTheSameStationNameOpen) {
  TcpPanel panel;
  ASSERT_TRUE(panel.Ready());
  // Lives in the test process, so the connection stays open while the station program runs beside
  // it.
  StationClient held;
  ASSERT_TRUE(held.Connect(u"127.0.0.1", panel.Port(), 2));
  ASSERT_TRUE(held.Identify(u"PC1"));
  // "pc1" differs from the held name only in case, which must not let the command push the other
  // connection out.
  ASSERT_EQ(RunStation(panel.Args({"--name", "pc1", "identify"})).exitCode, 0);
  // A dropped connection shows itself only when used, so a request is sent over the held one and
  // its answer awaited.
  CD_CSysSystem_Data request;
  request.Kind = kIdentify;
  request.Station = u"PC1";
  ASSERT_TRUE(held.SendObject(0, request));
  auto reply = held.ReceiveObject(5000);
  // The cast of an empty reply is null too, so a time-out and an object of another class fail
  // alike.
  EXPECT_NE(dynamic_cast<CD_CSysSystem_Data*>(reply.get()), nullptr);
  EXPECT_FALSE(held.PeerClosed());
}

TEST(StationSystem, APasswordOnTheCommandLineIsBlankedInTheProcessList) {
  CBlockingSocket silent;
  silent.Create(1);
  silent.Bind(SockAddr(0x7F000001, 0));
  silent.Listen();
  SockAddr bound;
  silent.GetSockName(bound);
  // The silent listener and the time-out of 3 s keep the program waiting, which leaves time to
  // read its command line while it runs.
  std::vector<std::string> args = {STATION_PROGRAM, "--port", std::to_string(bound.Port()),
                                   "--timeout",     "3",      "--password",
                                   kPassword,       "info"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // Spawned directly because the process id is needed before the program ends. The child gets the
  // test's own environment.
  ASSERT_EQ(posix_spawn(&pid, STATION_PROGRAM, nullptr, nullptr, argv.data(), environ), 0);
  std::string cmdline;
  // The blanking happens after the program has started, so early reads may still show the
  // password; the wait goes on until a read shows the x's.
  bool blanked = WaitUntil([&] {
    cmdline = FileText("/proc/" + std::to_string(pid) + "/cmdline");
    // The arguments in this file are separated by zero bytes. The length is given because a plain
    // literal would end at the first of them: 10 for the option, 1, 8 x's and 1 make 20.
    return cmdline.find(std::string("--password\0xxxxxxxx\0", 20)) != std::string::npos;
  });
  // Ends the program instead of sitting out its time-out; the waitpid after it collects the
  // process so that no zombie stays behind.
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(blanked) << cmdline;
  EXPECT_EQ(cmdline.find(kPassword), std::string::npos);
}

// Whatever a command prints, as JSON or as text, right password or wrong,
// never holds the password.
TEST(StationSystem, NoResultOrMessageHoldsThePassword) {
  TcpPanel panel(kProtected);
  ASSERT_TRUE(panel.Ready());
  const std::vector<std::vector<std::string>> commands = {
      {"info"}, {"identify"}, {"logs", "params"}, {"runtime", "text", "hello"}};
  // Inside this loop json is the flag and hides the JSON type of the same name; the parsing comes
  // after the loop.
  for (bool json : {true, false}) {
    for (std::vector<std::string> args : commands) {
      if (json) args.push_back("--json");
      // The right one first: the wrong ones after it stay below those that
      // make the panel slow down.
      for (const std::string& given : {kPassword, std::string("Geheim 2")}) {
        std::string what = given + " " + args[0] + (json ? " --json" : "");
        StationRun run = RunStation(panel.Args(args), {"STATION_PASSWORD=" + given});
        // "Geheim" begins both passwords, so one search finds either of them, and a cut-off one as
        // well.
        EXPECT_EQ(run.out.find("Geheim"), std::string::npos) << what << ": " << run.out;
        EXPECT_EQ(run.err.find("Geheim"), std::string::npos) << what << ": " << run.err;
        // Second round with the password as an option, since the two ways of giving it could leak
        // differently.
        std::vector<std::string> withOption = {"--password", given};
        withOption.insert(withOption.end(), args.begin(), args.end());
        run = RunStation(panel.Args(withOption));
        EXPECT_EQ(run.out.find("Geheim"), std::string::npos) << what << ": " << run.out;
        EXPECT_EQ(run.err.find("Geheim"), std::string::npos) << what << ": " << run.err;
      }
    }
  }
  // The right password was served: the results were there to be looked at.
  StationRun info = RunStation(panel.Args({"--password", kPassword, "info", "--json"}));
  // Without this the loop would also pass if every command had been refused and printed no
  // results.
  ASSERT_EQ(info.exitCode, 0) << info.err;
  EXPECT_TRUE(json::parse(info.out).contains("host"));
}

// After five wrong passwords in a row the panel takes longer over each check;
// the station waits beyond its time-out for it and says why.
TEST(StationSystem, AThrottledPasswordCheckIsWaitedFor) {
  TcpPanel panel(kProtected);
  ASSERT_TRUE(panel.Ready());
  // Spells out the connection options to set a time-out of half a second, short enough for a
  // slowed check to exceed it.
  auto run = [&](const std::string& password) {
    return RunStation({"--host", "127.0.0.1", "--port", std::to_string(panel.Port()), "--timeout",
                       "0.5", "--password", password, "info"});
  };
  for (int i = 0; i < 6; ++i) {
    StationRun wrong = run("nein");
    // Stops at the first surprise, because the checks below count on exactly six wrong passwords
    // in a row.
    ASSERT_EQ(wrong.exitCode, 4) << i << ": " << wrong.err;
  }
  // The seventh check waits 2 s, well beyond the half second time-out.
  StationRun right = run(kPassword);
  // With the time-out applied as usual this would end in code 3, no answer.
  EXPECT_EQ(right.exitCode, 0) << right.err;
  EXPECT_NE(right.err.find("no answer to the password check yet"), std::string::npos) << right.err;
  // The right one ended the run of wrong ones.
  StationRun again = run("nein");
  EXPECT_EQ(again.exitCode, 4) << again.err;
  // The count starts anew after a right password, so this wrong one is the first again and is
  // refused without a word about slowness.
  EXPECT_EQ(again.err.find("slow"), std::string::npos) << again.err;
}

TEST(StationSystem, UsageErrorsAndHelp) {
  // No command, an unknown command and a command without its subcommand all end in code 2.
  EXPECT_EQ(RunStation({}).exitCode, 2);
  EXPECT_EQ(RunStation({"frobnicate"}).exitCode, 2);
  EXPECT_EQ(RunStation({"runtime"}).exitCode, 2);
  StationRun help = RunStation({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  // The help has to cover what a script author needs besides the commands: the environment
  // variable and the meaning of exit code 4.
  for (const char* word : {"identify", "info", "passwd", "runtime", "profile", "update",
                           "STATION_PASSWORD", "4 refused"}) {
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  }
  // Help after a subcommand describes that subcommand and exits with 0 without carrying it out, so
  // no panel is needed.
  StationRun stop = RunStation({"runtime", "stop", "--help"});
  EXPECT_EQ(stop.exitCode, 0);
  EXPECT_NE(stop.out.find("--delete-unless PROJECT"), std::string::npos) << stop.out;
}

// Scripts and the package's smoke test ask for the version without a command
// and without a panel; it is the project's version.
TEST(StationSystem, VersionNeedsNoCommandAndPrintsTheProjectVersion) {
  StationRun version = RunStation({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  // PROJECT_VERSION has to be a string literal, because the compiler joins it with its neighbours
  // into one text.
  EXPECT_EQ(version.out, "station " PROJECT_VERSION "\n");
}

}  // namespace
