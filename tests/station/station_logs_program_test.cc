// `station logs` against the real service program on loopback: records sent
// by one station process land in a log file that list and get fetch byte for
// byte, a running log client is listed, parameters are read and changed, and
// `logs tail -f` in one process shows what `logs send` in another sends.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/service_host.h"
#include "orvelaTamrixLog/LogCliLib/LogCmd.h"
#include "orvelaTamrixLog/LogSrv.h"
#include "platform/devicefs.h"
#include "platform/text.h"
#include "station/log_view.h"
#include "station/station_client.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"
#include "transport/transport.h"

// This is the environment posix_spawn hands to each child. A variable that a fixture sets with
// setenv, such as TZ, therefore reaches the programs started after that call and not those already
// running.
extern char** environ;

void RegisterClassesForTests() { RegisterLogCmdClasses(); }

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Binary mode keeps CR LF and bytes above 7F as they are, so results compare byte for byte. A file
// that cannot be opened gives an empty string, which lets polling loops ask before the file
// exists.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A program run by the test: standard input from a pipe the test holds,
// standard output and error into files.
class Program {
 public:
  // The program is spawned at once; a failed pipe or spawn leaves pid_ at -1, which Started()
  // reports as false. The static counter gives each run its own pair of files (run1.out, run1.err,
  // run2.out, ...), even when many runs share one directory.
  Program(const char* path, std::vector<std::string> args, const std::string& dir) {
    static int serial = 0;
    std::string stem = dir + "/run" + std::to_string(++serial);
    out_ = stem + ".out";
    err_ = stem + ".err";
    // The path goes in before the pointers are collected below, because an insert moves the
    // strings and would leave earlier a.data() pointers dangling. args is a copy, so its buffers
    // stay valid until the spawn has returned.
    args.insert(args.begin(), path);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    // With O_CLOEXEC both pipe ends close in the child at exec; only the copy that dup2 puts on
    // descriptor 0 stays. Otherwise the child, or another one started later, would hold a write
    // end and standard input would never reach its end.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    input_ = fds[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    // Files take any amount of output, so a child cannot block on a full pipe while the test waits
    // for it, and the test can read the output while the child still runs.
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, path, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copy on descriptor 0; closing this one leaves the child as the pipe's
    // only reader.
    close(fds[0]);
  }
  // An ASSERT may leave a test while its program still runs. The kill and the Wait() after it make
  // sure no child or zombie outlives the object; after an earlier Wait() pid_ is -1 and nothing is
  // signalled.
  ~Program() {
    CloseInput();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  bool Started() const { return pid_ > 0; }
  // Must come before CloseInput(). ASSERT_EQ returns from this method only, so after a short or
  // failed write the caller goes on with the failure recorded.
  void Write(const std::string& text) {
    ASSERT_EQ(write(input_, text.data(), text.size()), ssize_t(text.size()));
  }
  // Gives the child end of file, which is how a running `logs send` is told to finish. Calling it
  // twice is harmless, and the destructor relies on that.
  void CloseInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }
  // Call it only between a successful start and Wait(): with pid_ at -1, kill would address every
  // process the user may signal.
  void Signal(int sig) { kill(pid_, sig); }
  // The exit status (-1 when it did not end normally).
  int Wait() {
    int status = 0;
    // Blocks without a time limit, so the caller must first have given the program a reason to
    // end: closed input, a signal, or a command that ends by itself.
    waitpid(pid_, &status, 0);
    // Once reaped, the number may be given to an unrelated process; forgetting it keeps the
    // destructor from killing a stranger.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Reads the whole file anew on each call. While the program runs this is a snapshot that may
  // stop in the middle of a line; after Wait() it is final.
  std::string Out() const { return FileText(out_); }
  std::string Err() const { return FileText(err_); }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::string out_;
  std::string err_;
};

// What one finished run left behind. exitCode is -1 when a signal ended the program, so a check
// for 0 also proves that the program handled the signal itself.
struct Result {
  int exitCode;
  std::string out;
  std::string err;
};

class StationLogsTest : public testing::Test {
 protected:
  // The port is picked first because the profile names it, and the profile is written before the
  // service starts. extraProfile_ comes last: its first lines still belong to SYS_REMOTE, and it
  // may then open sections of its own.
  void SetUp() override {
    port_ = FreePort();
    std::ofstream(root_ / "ORVELA6.INI", std::ios::binary)
        << "[SYS_REMOTE]\r\nCONFIG=DEVICE=TCP/IP;PORT=" << port_ << ";\r\nLOGLogUpdateTime=100\r\n"
        << extraProfile_;
    StartService();
  }
  void TearDown() override { StopService(); }
  // The panel program on port_ and root_, accepting connections on return.
  void StartService() {
    service_ = std::make_unique<Program>(
        SERVICE_PROGRAM, std::vector<std::string>{"--headless", "--root", root_.path()},
        work_.path());
    ASSERT_TRUE(service_->Started());
    // A started process does not listen yet, so connections are tried until one succeeds. The
    // ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(WaitUntil([&] {
      StationClient probe;
      return probe.Connect(u"127.0.0.1", port_, 1);
    }));
  }
  // Does nothing when no service was created. Otherwise it asks for an orderly end and waits for
  // it, so each test on this fixture also checks that the panel exits with 0 on SIGTERM, and the
  // port and log files are free for a new StartService().
  void StopService() {
    if (service_ == nullptr) return;
    service_->Signal(SIGTERM);
    EXPECT_EQ(service_->Wait(), 0);
    service_.reset();
  }

  // Puts the connection options in front of the command: {"logs", "list"} becomes --port N
  // --timeout 20 logs list. A test's own --json follows them and still precedes the command.
  std::vector<std::string> Args(std::vector<std::string> args) {
    args.insert(args.begin(), {"--port", std::to_string(port_), "--timeout", "20"});
    return args;
  }
  // Runs station to its end with input on its standard input.
  Result Station(std::vector<std::string> args, const std::string& input = "") {
    Program p(STATION_PROGRAM, Args(std::move(args)), work_.path());
    EXPECT_TRUE(p.Started());
    if (!input.empty()) p.Write(input);
    // Closed even when there was no input, so that a command reading standard input sees its end
    // and the Wait() below returns.
    p.CloseInput();
    int code = p.Wait();
    return {code, p.Out(), p.Err()};
  }
  // Leaves the program running with its input open, for clients that have to stay connected. The
  // caller ends it with CloseInput() or Signal() and then Wait(); dropping the pointer kills it.
  std::unique_ptr<Program> StartStation(std::vector<std::string> args) {
    auto p = std::make_unique<Program>(STATION_PROGRAM, Args(std::move(args)), work_.path());
    EXPECT_TRUE(p->Started());
    return p;
  }
  // The log files the panel has written.
  std::vector<std::string> LogFiles() {
    std::vector<std::string> names;
    // Until the panel has created the folder, the error code turns the failure into an empty loop
    // instead of an exception, so callers can poll with LogFiles().
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(root_ / "LOG", ec)) {
      names.push_back(e.path().filename().string());
    }
    // The directory gives no fixed order. Names carry a time stamp, as in LOG000101000000.TXT, so
    // after sorting back() is the newest file.
    std::sort(names.begin(), names.end());
    return names;
  }

  // SetUp() reads this, so a derived fixture has to fill it in its constructor.
  std::string extraProfile_;  // lines for section SYS_REMOTE, CR LF ended
  TempDir root_;
  TempDir work_;
  uint16_t port_ = 0;
  // Declared after the directories and so destroyed before them: a service still running is killed
  // while its folders exist.
  std::unique_ptr<Program> service_;
};

TEST_F(StationLogsTest, SentRecordsLandInAFileThatListGetAndTailFetch) {
  Result sent = Station({"logs", "send", "--client", "plant"}, "first line\nsecond \xC3\xA4\n");
  ASSERT_EQ(sent.exitCode, 0) << sent.err;
  std::string name;
  ASSERT_TRUE(WaitUntil([&] {
    auto files = LogFiles();
    if (files.empty()) return false;
    name = files.back();
    // The file holds one byte per character: the UTF-8 pair C3 A4 that was sent is stored as E4.
    // Waiting for the second record means the first is there too, so onDisk, read next, can serve
    // as the reference for size and content.
    return FileText(root_ / ("LOG/" + name)).find("second \xE4") != std::string::npos;
  }));
  std::string onDisk = FileText(root_ / ("LOG/" + name));

  Result list = Station({"--json", "logs", "list"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  json files = json::parse(list.out);
  ASSERT_EQ(files.size(), 1u) << list.out;
  EXPECT_EQ(files[0]["name"], name);
  EXPECT_EQ(files[0]["size"], onDisk.size());
  Result plain = Station({"logs", "list"});
  EXPECT_NE(plain.out.find(name), std::string::npos) << plain.out;

  std::string copy = work_ / "copy.txt";
  Result get = Station({"logs", "get", name, "-o", copy});
  ASSERT_EQ(get.exitCode, 0) << get.err;
  EXPECT_EQ(FileText(copy), onDisk);
  // Output to "-" must be the raw file as well, with the single byte E4 and the CR LF, not text
  // converted for a terminal.
  Result toStdout = Station({"logs", "get", name, "-o", "-"});
  EXPECT_EQ(toStdout.out, onDisk);

  // An older file holds what comes before; tail takes from it what the newest lacks.
  std::ofstream(root_ / "LOG/LOG000101000000.TXT", std::ios::binary)
      << "01\tA\t7F000001\t99\t1\t80000003\t000101000000,000000\t00\t00\t8001\told\r\n"
      << "01\tL\t7F000001\t99\t1\t3C\t000101000000,000001\tFF\t00\t0027\tearlier\r\n";
  // The newest file supplies two records, so the third has to come from the older one. That file's
  // A line is not counted; it gives the name "old" to the record with the same 7F000001, 99 and 1.
  // The stamp 000101000000,000001 becomes 2000-01-01T00:00:00.000001Z.
  Result three = Station({"--json", "logs", "tail", "-n", "3"});
  ASSERT_EQ(three.exitCode, 0) << three.err;
  std::vector<json> shown;
  std::istringstream threeLines(three.out);
  for (std::string line; std::getline(threeLines, line);) shown.push_back(json::parse(line));
  ASSERT_EQ(shown.size(), 3u) << three.out;
  EXPECT_EQ(shown[0]["source"], "old");
  EXPECT_EQ(shown[0]["time"], "2000-01-01T00:00:00.000001Z");
  EXPECT_EQ(shown[0]["fields"][0]["value"], "earlier");
  EXPECT_EQ(shown[1]["fields"].back()["value"], "first line");
  EXPECT_EQ(shown[2]["fields"].back()["value"], "second \xC3\xA4");

  Result tail = Station({"--json", "logs", "tail", "-n", "1"});
  ASSERT_EQ(tail.exitCode, 0) << tail.err;
  json last = json::parse(tail.out);
  EXPECT_EQ(last["source"], "plant");
  EXPECT_EQ(last["moduleName"], "General");
  // Sent without --module, the record shows as module General with level 255, written FF in the
  // file. The text's field id 39 is 0027 there, in hex.
  EXPECT_EQ(last["level"], 255);
  EXPECT_EQ(last["fields"].back()["id"], 39);
  EXPECT_EQ(last["fields"].back()["value"], "second \xC3\xA4");
  Result tailPlain = Station({"logs", "tail"});
  EXPECT_NE(tailPlain.out.find(" plant["), std::string::npos) << tailPlain.out;
  EXPECT_NE(tailPlain.out.find(" text=\"first line\"\n"), std::string::npos) << tailPlain.out;

  struct Refused {
    std::vector<std::string> args;
    int exitCode;
  };
  // A name with either kind of slash is refused with 2. A name without one that cannot be fetched
  // gives 1, and ".." falls in that group. ORVELA6.INI does exist one level above LOG, so its
  // refusal is not just a missing file.
  for (const Refused& r :
       {Refused{{"logs", "get", "LOG000000000000.TXT"}, 1},
        Refused{{"logs", "get", "..\\ORVELA6.INI"}, 2},
        Refused{{"logs", "get", "../ORVELA6.INI"}, 2}, Refused{{"logs", "get", ".."}, 1}}) {
    Result refused = Station(r.args);
    EXPECT_EQ(refused.exitCode, r.exitCode) << r.args.back() << refused.err;
  }
}

TEST_F(StationLogsTest, ParamsAreShownAndChanged) {
  Result shown = Station({"--json", "logs", "params"});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  json params = json::parse(shown.out);
  // Only this value comes from the fixture's profile; the others checked here are defaults, such
  // as 5242880 = 5 * 1024 * 1024 bytes. Forwarding is off because HOST is empty, though PORT
  // already has its default.
  EXPECT_EQ(params["LOGLogUpdateTime"], 100);
  EXPECT_EQ(params["LOGMaxLogFileSize"], 5242880);
  EXPECT_EQ(params["Modul6"], 0);
  EXPECT_EQ(params["forwarding"]["on"], false);
  EXPECT_EQ(params["forwarding"]["HOST"], "");
  EXPECT_EQ(params["forwarding"]["PORT"], 514);
  EXPECT_EQ(params["forwarding"]["lastError"], nullptr);

  // Names match without regard to case and values may be hex: modul6=0x80 sets Modul6 to 128.
  Result set = Station({"--json", "logs", "params", "--set", "LOGImageCnt=50", "modul6=0x80"});
  ASSERT_EQ(set.exitCode, 0) << set.err;
  json changed = json::parse(set.out);
  EXPECT_EQ(changed["LOGImageCnt"], 50);
  EXPECT_EQ(changed["Modul6"], 128);
  // A parameter not named in the call keeps its value, and the change is also written to the
  // profile, with a CR LF line end.
  EXPECT_EQ(changed["LOGDirectory"], params["LOGDirectory"]);
  EXPECT_NE(FileText(root_ / "ORVELA6.INI").find("LOGImageCnt=50\r\n"), std::string::npos);

  // One unknown name refuses the whole call. LOGImageCnt=7 stands before it and is valid by
  // itself, yet the next listing still shows 50.
  Result bad = Station({"logs", "params", "--set", "LOGImageCnt=7", "Modul40=1"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.err.find("Modul40"), std::string::npos) << bad.err;
  Result plain = Station({"logs", "params"});
  EXPECT_NE(plain.out.find("\nLOGImageCnt=50\n"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("\nForwarding\n  state: off (HOST not set)\n"), std::string::npos)
      << plain.out;

  // A folder the panel's profile cannot keep is refused, and said so.
  Result refused = Station({"logs", "params", "--set", "LOGDirectory=\\a[b"});
  // 4 sets a refusal by the panel apart from the 2 that a wrong parameter name gives.
  EXPECT_EQ(refused.exitCode, 4);
  EXPECT_NE(refused.err.find("the panel kept its parameters"), std::string::npos) << refused.err;
}

TEST_F(StationLogsTest, ALogFolderMovedToTheProgramsOwnServesNoOtherFile) {
  // The value is a single backslash, which makes the service's root the log folder, and the
  // profile lies there. Its plain name has no slash, so the refusal has to rest on something other
  // than the path.
  Result moved = Station({"logs", "params", "--set", "LOGDirectory=\\"});
  ASSERT_EQ(moved.exitCode, 0) << moved.err;
  ASSERT_NE(moved.out.find("\nLOGDirectory=\\\n"), std::string::npos) << moved.out;
  // Writing to standard output lets the test see that not one byte of the profile came through
  // before the refusal.
  Result profile = Station({"logs", "get", "ORVELA6.INI", "-o", "-"});
  EXPECT_EQ(profile.exitCode, 1);
  EXPECT_EQ(profile.out, "");
}

TEST_F(StationLogsTest, ARunningLogClientIsListedUntilItEnds) {
  // The sender's input stays open, which keeps it connected and listed.
  auto sender = StartStation({"logs", "send", "--client", "plant"});
  sender->Write("hello\n");
  json clients;
  // Parsing without exceptions turns incomplete output into a value that is no array, and the loop
  // tries again. The size of 1 also shows that the `logs clients` run does not list itself.
  ASSERT_TRUE(WaitUntil([&] {
    Result r = Station({"--json", "logs", "clients"});
    clients = json::parse(r.out, nullptr, false);
    return r.exitCode == 0 && clients.is_array() && clients.size() == 1;
  })) << clients;
  EXPECT_EQ(clients[0]["client"], "plant");
  // Without --name a log command's connection carries its process id.
  std::string connection = clients[0]["connection"];
  EXPECT_NE(connection.find(':'), std::string::npos) << connection;
  sender->CloseInput();
  EXPECT_EQ(sender->Wait(), 0) << sender->Err();
  // No polling here: once the sender has exited, the very next listing must be empty.
  Result after = Station({"--json", "logs", "clients"});
  EXPECT_EQ(json::parse(after.out), json::array());
}

TEST_F(StationLogsTest, TailFollowsWhatAnotherStationProcessSends) {
  auto readable = StartStation({"logs", "tail", "-f", "--utc"});
  auto machine = StartStation({"--json", "logs", "tail", "-f"});
  // Until both have subscribed, a record may pass them by: send until both saw one.
  ASSERT_TRUE(WaitUntil([&] {
    // Each pass sends the same text again, so a follower may show it several times; the loops
    // below check every copy.
    Result r =
        Station({"logs", "send", "--client", "plant", "--module", "1"}, "valve \"7\" open\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return readable->Out().find("valve") != std::string::npos &&
           machine->Out().find("valve") != std::string::npos;
  }));

  std::istringstream lines(readable->Out());
  std::string line;
  bool seen = false;
  while (std::getline(lines, line)) {
    if (line.find("valve") == std::string::npos) continue;
    seen = true;
    // 2026-12-16T13:35:38.123456Z 10.0.0.5 plant[1A2B:1] Net text: source="plant" text="valve..."
    EXPECT_EQ(line[10], 'T') << line;
    EXPECT_EQ(line[26], 'Z') << line;
    EXPECT_NE(line.find(" plant["), std::string::npos) << line;
    EXPECT_NE(line.find("] Net text: "), std::string::npos) << line;
    // The plain form escapes quotes inside a text, so valve "7" open is shown as text="valve \"7\"
    // open".
    EXPECT_TRUE(line.ends_with(" text=\"valve \\\"7\\\" open\"")) << line;
  }
  EXPECT_TRUE(seen);

  std::istringstream objects(machine->Out());
  bool parsed = false;
  while (std::getline(objects, line)) {
    json record = json::parse(line);  // every line is one whole object
    json fields = record["fields"];
    // The empty check has to come first, since back() on an empty array is undefined. Records
    // whose last field is not a text are passed over.
    if (fields.empty() || fields.back()["id"] != 39) continue;
    EXPECT_EQ(fields.back()["value"], "valve \"7\" open");
    EXPECT_EQ(record["source"], "plant");
    EXPECT_EQ(record["module"], 1);
    EXPECT_EQ(record["level"], 255);
    EXPECT_EQ(record["kind"], "L");
    parsed = true;
  }
  EXPECT_TRUE(parsed);

  // Either signal must end a follower in good order. Without a handler the process would die of
  // the signal and Wait() would give -1.
  readable->Signal(SIGINT);
  machine->Signal(SIGTERM);
  EXPECT_EQ(readable->Wait(), 0) << readable->Err();
  EXPECT_EQ(machine->Wait(), 0) << machine->Err();
}

// The texts (field 39) of a --json output, one object per line, in order.
std::vector<std::string> Texts(const std::string& out) {
  std::vector<std::string> texts;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // A line that is not whole JSON becomes a marker instead of an exception, so a failed
    // comparison prints the line itself.
    json record = json::parse(line, nullptr, false);
    if (record.is_discarded()) {
      texts.push_back("<not JSON: " + line + ">");
      continue;
    }
    // A record without field 39 still takes a place in the result. An unexpected record, such as a
    // header, thus breaks the comparison instead of vanishing.
    std::string text = "<no text>";
    for (const json& f : record["fields"]) {
      if (f["id"] == 39) text = f["value"];
    }
    texts.push_back(text);
  }
  return texts;
}

// The search goes on one character after each hit, so overlapping hits count: "aa" is found twice
// in "aaa".
size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

TEST_F(StationLogsTest, TailNThenFollowGivesTheLastNOnceAndNoHeaderImage) {
  Result sent = Station({"logs", "send", "--client", "plant"}, "r1\nr2\nr3\nr4\nr5\n");
  ASSERT_EQ(sent.exitCode, 0) << sent.err;
  // The follower takes its first three records from the files, so r5 must be there before it
  // starts. The tab and CR LF around r5 make sure the whole record is written.
  ASSERT_TRUE(WaitUntil([&] {
    auto files = LogFiles();
    return !files.empty() &&
           FileText(root_ / ("LOG/" + files.back())).find("\tr5\r\n") != std::string::npos;
  }));
  auto follower = StartStation({"--json", "logs", "tail", "-f", "-n", "3"});
  // Waiting for at least three, not exactly three, lets a surplus record end the wait and fail the
  // exact comparison that follows.
  ASSERT_TRUE(WaitUntil([&] { return Texts(follower->Out()).size() >= 3; })) << follower->Err();
  // The panel pushes its header image (the source's name) first: it names the
  // source but is no record to show.
  EXPECT_EQ(Texts(follower->Out()), (std::vector<std::string>{"r3", "r4", "r5"}));
  json first = json::parse(follower->Out().substr(0, follower->Out().find('\n')));
  EXPECT_EQ(first["source"], "plant");
  EXPECT_EQ(first["kind"], "L");

  ASSERT_EQ(Station({"logs", "send", "--client", "plant"}, "r6\n").exitCode, 0);
  ASSERT_TRUE(WaitUntil([&] { return Texts(follower->Out()).size() >= 4; })) << follower->Err();
  follower->Signal(SIGINT);
  EXPECT_EQ(follower->Wait(), 0) << follower->Err();
  // Compared again after the follower has ended, when its output is final. r6 must follow once,
  // and none of the first three may come a second time as a live record.
  EXPECT_EQ(Texts(follower->Out()), (std::vector<std::string>{"r3", "r4", "r5", "r6"}));

  Result none = Station({"logs", "tail", "-n", "0"});
  EXPECT_EQ(none.exitCode, 0) << none.err;
  EXPECT_EQ(none.out, "");
  // Bad option values end with 2 and a message. 13 is no month and 8 lies outside the priorities.
  // x.txt does not exist either, yet the result is not the 1 of an unreadable file, so options are
  // checked before the file is opened.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"logs", "tail", "-n", "x"},
        std::vector<std::string>{"logs", "tail", "--since", "soon"},
        std::vector<std::string>{"logs", "tail", "-f", "--until", "2026-13-01"},
        std::vector<std::string>{"logs", "tail", "-p", "loud"},
        std::vector<std::string>{"logs", "show", "-p", "8", "x.txt"}}) {
    Result r = Station(bad);
    EXPECT_EQ(r.exitCode, 2) << bad[3] << r.err;
    EXPECT_NE(r.err.find("station: "), std::string::npos) << r.err;
  }
}

// A collector that takes connections into its backlog and never reads, or a
// port nobody listens on.
class StationLogsForwardTest : public StationLogsTest {
 protected:
  // collector_ is constructed before this body runs, so its port is known here and already open
  // when the panel starts. Modul6 stands before the new section header and so still belongs to
  // SYS_REMOTE.
  StationLogsForwardTest() {
    extraProfile_ = "Modul6=255\r\n[LOGFORWARD]\r\nHOST=127.0.0.1\r\nPORT=" +
                    std::to_string(collector_.port()) + "\r\nQUEUEMB=3\r\n";
  }
  HeldPort collector_;
};

TEST_F(StationLogsForwardTest, ParamsShowAConnectedForwarder) {
  json forwarding;
  // The panel connects to the collector on its own time, so the status is asked for until it says
  // connected.
  ASSERT_TRUE(WaitUntil([&] {
    Result r = Station({"--json", "logs", "params"});
    forwarding = json::parse(r.out, nullptr, false)["forwarding"];
    return r.exitCode == 0 && forwarding.is_object() && forwarding["connected"] == true;
  })) << forwarding;
  EXPECT_EQ(forwarding["on"], true);
  EXPECT_EQ(forwarding["HOST"], "127.0.0.1");
  EXPECT_EQ(forwarding["PORT"], collector_.port());
  EXPECT_EQ(forwarding["TRANSPORT"], "TCP");
  EXPECT_EQ(forwarding["QUEUEMB"], 3);
  // FACILITY and TRANSPORT are not in the profile and show their defaults, while QUEUEMB=3 was set
  // by the fixture.
  EXPECT_EQ(forwarding["FACILITY"], 16);
  EXPECT_EQ(forwarding["lastError"], nullptr);
  Result plain = Station({"logs", "params"});
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_NE(plain.out.find("\nForwarding\n  state: on, connected\n  HOST=127.0.0.1\n  PORT=" +
                           std::to_string(collector_.port()) + "\n  TRANSPORT=TCP\n"),
            std::string::npos)
      << plain.out;
  EXPECT_NE(plain.out.find("\n  last error: none\n"), std::string::npos) << plain.out;
}

class StationLogsCollectorAwayTest : public StationLogsTest {
 protected:
  StationLogsCollectorAwayTest() {
    // FreePort() only picks a number and nothing listens on it, so the panel's attempts to connect
    // fail.
    extraProfile_ = "[LOGFORWARD]\r\nHOST=127.0.0.1\r\nPORT=" + std::to_string(FreePort()) + "\r\n";
  }
};

TEST_F(StationLogsCollectorAwayTest, ParamsShowWhatWaitsAndWhy) {
  json forwarding;
  ASSERT_TRUE(WaitUntil([&] {
    // Each pass adds another record to forward, so that both signs can appear together: something
    // waiting and an error that says why.
    EXPECT_EQ(Station({"logs", "send", "--client", "plant"}, "for later\n").exitCode, 0);
    Result r = Station({"--json", "logs", "params"});
    forwarding = json::parse(r.out, nullptr, false)["forwarding"];
    return r.exitCode == 0 && forwarding.is_object() && forwarding["waiting"] > 0 &&
           forwarding["lastError"].is_string();
  })) << forwarding;
  EXPECT_EQ(forwarding["on"], true);
  EXPECT_EQ(forwarding["connected"], false);
  // Records that cannot be sent are kept, not thrown away; the few sent here fit in the queue.
  EXPECT_EQ(forwarding["dropped"], 0);
  EXPECT_TRUE(forwarding["lastErrorTime"].is_string()) << forwarding;
  Result plain = Station({"logs", "params"});
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_NE(plain.out.find("\n  state: on, not connected\n"), std::string::npos) << plain.out;
  // The message from the JSON output is looked up in the plain one, so the test does not depend on
  // the system's wording of the error.
  const std::string error = forwarding["lastError"];
  EXPECT_NE(plain.out.find("\n  last error: " + error + " ("), std::string::npos) << plain.out;
}

// With module 4 switched on, the panel's stop and start leave records of their own while no
// follower is connected. The test below looks for exactly these.
class StationLogsRestartTest : public StationLogsTest {
 protected:
  // The panel's own texts (module 4): it says at every start what it serves.
  StationLogsRestartTest() { extraProfile_ = "Modul4=255\r\n"; }
};

TEST_F(StationLogsRestartTest, FollowSurvivesAPanelRestartAndMissesNothingBetween) {
  // With -n 0 nothing old is shown, so all later output is either live or fetched to fill the gap.
  // Repeated sends of "before" prove that the subscription stands.
  auto follower = StartStation({"logs", "tail", "-f", "-n", "0", "--utc"});
  ASSERT_TRUE(WaitUntil([&] {
    Result r = Station({"logs", "send", "--client", "plant"}, "before\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return follower->Out().find("text=\"before\"") != std::string::npos;
  }));
  // The second service uses the same port and root, so the follower can reach it at the old
  // address and the first one's log files are still there.
  StopService();
  StartService();
  // Only a reported reconnection ends this wait; the earlier word "reconnecting" does not contain
  // "reconnected". The record "after" is sent once the follower is back.
  ASSERT_TRUE(WaitUntil([&] { return follower->Err().find("reconnected") != std::string::npos; }))
      << follower->Err();
  ASSERT_EQ(Station({"logs", "send", "--client", "plant"}, "after\n").exitCode, 0);
  ASSERT_TRUE(WaitUntil([&] {
    return follower->Out().find("text=\"after\"") != std::string::npos;
  })) << follower->Out();
  follower->Signal(SIGTERM);
  EXPECT_EQ(follower->Wait(), 0) << follower->Err();

  std::string out = follower->Out();
  std::string err = follower->Err();
  EXPECT_NE(err.find("ended the connection; reconnecting"), std::string::npos) << err;
  EXPECT_EQ(Count(err, "reconnected to the panel at 127.0.0.1:" + std::to_string(port_)), 1u)
      << err;
  // What the first panel wrote as it stopped and what the second wrote as it
  // started came while the follower was away: from the files, once each, in order.
  size_t stopped = out.find("message=\"Logserver stopped.\"");
  ASSERT_NE(stopped, std::string::npos) << out << err;
  EXPECT_EQ(Count(out, "message=\"Logserver stopped.\""), 1u) << out;
  // Searched from the stop message on, so that the start found is the second panel's, not the
  // first one's.
  size_t serving = out.find("serving stations on TCP port", stopped);
  EXPECT_NE(serving, std::string::npos) << out;
  EXPECT_EQ(Count(out.substr(stopped), "serving stations on TCP port"), 1u) << out;
  EXPECT_LT(serving, out.find("text=\"after\""));
  EXPECT_EQ(Count(out, "text=\"after\""), 1u) << out;
  std::istringstream lines(out);
  // Time stamps go down to the microsecond, so even the repeated "before" records differ as lines.
  // A line that comes twice is one record shown from both the file and the live stream.
  std::set<std::string> seen;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(seen.insert(line).second) << "twice: " << line;
  }
  // No line of a header image.
  EXPECT_EQ(out.find(" header kind="), std::string::npos) << out;
}

class StationLogsWindowTest : public StationLogsTest {
 protected:
  void SetUp() override {
    // The service is started before TZ is set below, so it keeps the machine's zone. Only the
    // station runs that follow get the shifted one.
    StationLogsTest::SetUp();
    // Four records of 2000-01-01 (UTC), one of each level, by hand.
    std::filesystem::create_directories(root_ / "LOG");
    // The A line names the source "press" for the L lines that share its 7F000001, 99 and 1. The
    // levels 01, 02, FF and 80 answer to the priorities err, warning, info and debug.
    std::ofstream(root_ / "LOG/LOG000101000000.TXT", std::ios::binary)
        << "01\tA\t7F000001\t99\t1\t80000003\t000101000000,000000\t00\t00\t8001\tpress\r\n"
        << "01\tL\t7F000001\t99\t1\t3C\t000101000001,000000\t01\t05\t0027\tt1 error\r\n"
        << "01\tL\t7F000001\t99\t1\t3C\t000101000002,000000\t02\t05\t0027\tt2 warning\r\n"
        << "01\tL\t7F000001\t99\t1\t3C\t000101000003,000000\tFF\t05\t0027\tt3 text\r\n"
        << "01\tL\t7F000001\t99\t1\t3C\t000101000004,000000\t80\t06\t0027\tt4 event\r\n";
    // Two hours east of UTC, without needing the machine's zone files.
    setenv("TZ", "XYZ-2", 1);
  }
  // The variable belongs to the test process; left in place, it would shift the local times of
  // later tests' programs.
  void TearDown() override {
    unsetenv("TZ");
    StationLogsTest::TearDown();
  }
};

TEST_F(StationLogsWindowTest, SinceUntilAndPriorityChooseTheRecords) {
  // The options added to `--json logs tail`, and the texts they must leave, in order.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> texts;
  };
  const std::vector<std::string> all = {"t1 error", "t2 warning", "t3 text", "t4 event"};
  // Both time limits include their own moment: 02:00:02 local is 00:00:02 UTC, the time of t2, and
  // t2 appears under --since as well as --until. A priority keeps itself and the more urgent ones,
  // a range may be given in either order, and -n takes the last of the records that passed the
  // other options.
  const Case cases[] = {
      {{"-n", "all"}, all},
      {{}, all},
      {{"-n", "2"}, {"t3 text", "t4 event"}},
      {{"-p", "err"}, {"t1 error"}},
      {{"-p", "warning"}, {"t1 error", "t2 warning"}},
      {{"-p", "info"}, {"t1 error", "t2 warning", "t3 text"}},
      {{"-p", "debug"}, all},
      {{"-p", "7..6"}, {"t3 text", "t4 event"}},
      // Typed times are local (two hours east) unless --utc or a Z says otherwise.
      {{"--since", "2000-01-01 02:00:02"}, {"t2 warning", "t3 text", "t4 event"}},
      {{"--since", "2000-01-01 00:00:02Z"}, {"t2 warning", "t3 text", "t4 event"}},
      {{"--utc", "--since", "2000-01-01 00:00:02"}, {"t2 warning", "t3 text", "t4 event"}},
      {{"--since", "2000-01-01 02:00:04"}, {"t4 event"}},
      {{"--utc", "--since", "2000-01-01 02:00:02"}, {}},
      {{"--until", "2000-01-01 02:00:02"}, {"t1 error", "t2 warning"}},
      {{"--since", "2000-01-01 02:00:02", "--until", "2000-01-01 02:00:03", "-p", "warning"},
       {"t2 warning"}},
      {{"--since", "2000-01-01 02:00:02", "-n", "1"}, {"t4 event"}},
      {{"--since", "-1h"}, {}},
      {{"--since", "today"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--json", "logs", "tail"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = Station(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    EXPECT_EQ(Texts(r.out), c.texts) << what;
  }
  // Shown in local time by default, in UTC with --utc; names in place of numbers.
  Result local = Station({"logs", "tail", "-n", "1", "-p", "err"});
  EXPECT_EQ(local.out,
            "2000-01-01T02:00:01.000000+02:00 127.0.0.1 press[99:1] Driver error: text=\"t1 "
            "error\"\n");
  Result utc = Station({"logs", "tail", "-n", "1", "-p", "err", "--utc"});
  EXPECT_EQ(utc.out,
            "2000-01-01T00:00:01.000000Z 127.0.0.1 press[99:1] Driver error: text=\"t1 error\"\n");
  Result headers = Station({"logs", "tail", "-n", "all", "--headers", "--utc"});
  // Position 0 means the header line comes before the records it names. It shows only because
  // --headers was given.
  EXPECT_EQ(headers.out.find("2000-01-01T00:00:00.000000Z 127.0.0.1 press[99:1] General header "
                             "kind=A: source=\"press\"\n"),
            0u)
      << headers.out;

  // A record of now is inside the last hour.
  ASSERT_EQ(Station({"logs", "send", "--client", "plant"}, "fresh\n").exitCode, 0);
  // The panel writes the record a little later, so the window is read until it appears. The
  // records of 2000 must stay out each time.
  ASSERT_TRUE(WaitUntil([&] {
    return Texts(Station({"--json", "logs", "tail", "--since", "-1h"}).out) ==
           std::vector<std::string>{"fresh"};
  }));
  EXPECT_EQ(Texts(Station({"--json", "logs", "tail", "--since", "today", "-p", "info"}).out),
            std::vector<std::string>{"fresh"});
}

TEST_F(StationLogsWindowTest, ShowReadsAFetchedFileAsTailReadsThePanels) {
  std::string copy = work_ / "fetched.txt";
  ASSERT_EQ(Station({"logs", "get", "LOG000101000000.TXT", "-o", copy}).exitCode, 0);
  // Each set of options runs through both commands, plain and as JSON, and the output must agree
  // to the byte.
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"-n", "all"}, std::vector<std::string>{"-p", "warning"},
        std::vector<std::string>{"--utc", "--since", "2000-01-01 00:00:03"},
        std::vector<std::string>{"-n", "2", "--headers"}}) {
    for (bool asJson : {false, true}) {
      std::vector<std::string> tail = {"logs", "tail"}, show = {"logs", "show", copy};
      if (asJson) {
        tail.insert(tail.begin(), "--json");
        show.insert(show.begin(), "--json");
      }
      tail.insert(tail.end(), options.begin(), options.end());
      show.insert(show.end(), options.begin(), options.end());
      Result fromPanel = Station(tail);
      Result fromFile = Station(show);
      EXPECT_EQ(fromFile.exitCode, 0) << fromFile.err;
      // Without this check two empty outputs would count as equal.
      EXPECT_FALSE(fromFile.out.empty());
      EXPECT_EQ(fromFile.out, fromPanel.out) << options[0] << " json " << asJson;
    }
  }
}

TEST_F(StationLogsTest, ShowSkipsAndReportsWhatIsNoRecordAndShowsCp1252Text) {
  std::string path = work_ / "hostile.txt";
  const std::string good = "01\tL\t0A000001\t1A2B\t0\t3C\t240305140709,123456\tFF\t00\t0027\t";
  {
    std::ofstream f(path, std::ios::binary);
    // The literal is split after \xB0 because the C that follows is a hex digit and would be read
    // as part of the escape.
    f << "01\tA\t0A000001\t1A2B\t0\t80000003\t240305140709,000000\t00\t00\t8001\tK\xFChlung\r\n"
      << good << "Temperatur 5\xB0"
      << "C \x80 1\r\n"                                                   // line 2
      << "01\tL\t0A00000G\t1A2B\t0\t3C\t240305140709,123456\tFF\t00\r\n"  // 3: bad hex
      << "01\tL\t0A000001\t1A2B\t0\t3C\t2403051407\r\n"                   // 4: cut short
      << std::string(LogLineSplitter::kMaxLine + 5, 'A') << "\r\n"        // 5: too long
      << good << "ok \"2\"\r\n"                                           // 6
      << "\r\n"                                                           // 7: empty
      << good.substr(0, 30);                                              // 8: cut at the end
  }
  Result r = Station({"logs", "show", "--utc", path});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  // Single bytes come out as UTF-8 by code page 1252: FC as C3 BC, B0 as C2 B0, and 80 as E2 82
  // AC, the euro sign.
  EXPECT_EQ(r.out,
            "2024-03-05T14:07:09.123456Z 10.0.0.1 K\xC3\xBChlung[1A2B:0] General text: "
            "text=\"Temperatur 5\xC2\xB0"
            "C \xE2\x82\xAC 1\"\n"
            "2024-03-05T14:07:09.123456Z 10.0.0.1 K\xC3\xBChlung[1A2B:0] General text: "
            "text=\"ok \\\"2\\\"\"\n");
  for (const char* report :
       {":3: not a record line", ":4: not a record line", ":5: longer than",
        ":7: not a record line", ":8: not a record line", "5 lines were not records"}) {
    EXPECT_NE(r.err.find(report), std::string::npos) << report << "\n" << r.err;
  }
  Result asJson = Station({"--json", "logs", "show", path, "-p", "info"});
  EXPECT_EQ(asJson.exitCode, 1);
  EXPECT_EQ(Texts(asJson.out), (std::vector<std::string>{"Temperatur 5\xC2\xB0"
                                                         "C \xE2\x82\xAC 1",
                                                         "ok \"2\""}));

  // Standard input, and a file that is not there.
  Result piped = Station({"logs", "show", "--utc", "-"}, good + "piped\r\n");
  EXPECT_EQ(piped.exitCode, 0) << piped.err;
  // No A line came with this input, so the name before the bracket is empty, and that alone is no
  // error.
  EXPECT_EQ(piped.out,
            "2024-03-05T14:07:09.123456Z 10.0.0.1 [1A2B:0] General text: text=\"piped\"\n");
  Result missing = Station({"logs", "show", work_ / "nothing.txt"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("cannot read"), std::string::npos) << missing.err;
}

TEST(StationLogsUsage, TheOnlineLogNeedsATcpConnection) {
  TempDir work;
  // No service is running: station itself must refuse, with the 2 it gives for wrong usage, and
  // say which kind of connection is needed.
  Program p(STATION_PROGRAM, {"--serial", "/dev/null", "logs", "tail", "-f"}, work.path());
  p.CloseInput();
  EXPECT_EQ(p.Wait(), 2);
  EXPECT_NE(p.Err().find("TCP/IP"), std::string::npos) << p.Err();
}

// A panel of the earlier kind: the log service answers, nothing answers the
// forwarding status.
TEST(StationLogsOlderPanel, ParamsSayTheForwardingStatusIsNotReported) {
  TempDir root;
  TempDir work;
  // The service runs inside the test process here, so its root is set by a call instead of --root.
  ASSERT_TRUE(platform::SetDeviceRoot(root.path()));
  const uint16_t port = FreePort();
  // The section is empty, so the parameters shown below are defaults.
  std::ofstream(root / "ORVELA6.INI", std::ios::binary) << "[SYS_REMOTE]\r\n";
  {
    ServiceHost host(true);
    LogServer* log = LogServer::Instance();
    ASSERT_NE(log, nullptr);
    log->Start(&host);
    // The log server was given the address of host, a local of this block, so it has to be stopped
    // as the host shuts down.
    host.AtShutdown([log] { log->Stop(); });
    host.Start(CreateTransport(
        1, u"DEVICE=TCP/IP;PORT=" + platform::Utf8ToWide(std::to_string(port)) + u";"));
    for (bool asJson : {false, true}) {
      std::vector<std::string> args = {"--port", std::to_string(port), "--timeout", "20"};
      if (asJson) args.push_back("--json");
      args.insert(args.end(), {"logs", "params"});
      Program p(STATION_PROGRAM, args, work.path());
      ASSERT_TRUE(p.Started());
      p.CloseInput();
      // A status the panel does not report is only a note on standard error; the command still
      // succeeds and shows the other parameters.
      EXPECT_EQ(p.Wait(), 0) << p.Err();
      EXPECT_NE(p.Err().find("station: forwarding status: not reported by this panel\n"),
                std::string::npos)
          << p.Err();
      if (asJson) {
        json shown = json::parse(p.Out(), nullptr, false);
        EXPECT_EQ(shown["LOGMaxLogFileSize"], 5242880) << p.Out();
        // The key stays, with null as its value, so a reader can tell "not reported" from
        // forwarding that is off. The plain form leaves the section out.
        EXPECT_TRUE(shown.contains("forwarding") && shown["forwarding"].is_null()) << p.Out();
      } else {
        EXPECT_NE(p.Out().find("LOGMaxLogFileSize=5242880\n"), std::string::npos) << p.Out();
        EXPECT_EQ(p.Out().find("Forwarding"), std::string::npos) << p.Out();
      }
    }
  }
}

}  // namespace
