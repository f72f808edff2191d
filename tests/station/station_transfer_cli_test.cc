// station push and station pull as scripts and people run them: the program
// against the real service program, its JSON parsed back, its exit codes, and
// the progress bar only on a terminal.
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/service_host.h"
#include "orvelaTamrixLog/log_classes.h"
#include "platform/devicefs.h"
#include "station/cli/progress.h"
#include "sysdata/sysdata_records.h"
#include "sysdata/system_data_service.h"
#include "tests/station/station_transfer_fixture.h"
#include "transport/tcp_transport.h"
#include "transport/transport.h"

void RegisterClassesForTests() {
  RegisterSysdataClasses();
  RegisterLogClasses();
}

namespace {

using nlohmann::json;

// An exitCode of -1 means the program could not be started or was ended by a signal.
struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs the station program; standard error goes to a pseudo-terminal when
// `terminal` is set.
Outcome Station(std::vector<std::string> args, bool terminal = false) {
  TempDir io;
  args.insert(args.begin(), STATION_PROGRAM);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The path is a temporary string; posix_spawn_file_actions_addopen keeps its own copy, so it
  // need not live until the spawn.
  posix_spawn_file_actions_addopen(&actions, 1, (io / "out").c_str(), O_WRONLY | O_CREAT, 0600);
  int master = -1, slave = -1;
  if (terminal) {
    openpty(&master, &slave, nullptr, nullptr, nullptr);
    // Only standard error becomes a terminal. Standard output stays a file, so the progress bar
    // and the results do not mix.
    posix_spawn_file_actions_adddup2(&actions, slave, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, (io / "err").c_str(), O_WRONLY | O_CREAT, 0600);
  }
  Outcome run;
  pid_t pid = -1;
  if (posix_spawn(&pid, STATION_PROGRAM, &actions, nullptr, argv.data(), environ) == 0) {
    // The parent's copy of the slave end has to go: while it is open, reading the master would not
    // end when the station exits.
    if (terminal) close(slave);
    int status = 0;
    if (terminal) {
      // The terminal is read empty before waitpid, because a station blocked on a full terminal
      // buffer would never exit.
      char buffer[4096];
      ssize_t n;
      while ((n = read(master, buffer, sizeof buffer)) > 0) run.err.append(buffer, n);
    }
    waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  if (terminal) close(master);
  run.out = ReadHostFileText(io / "out");
  if (!terminal) run.err = ReadHostFileText(io / "err");
  return run;
}

class TransferCliTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(panel_.Connect(), nullptr); }
  // Puts the options common to these tests in front of the command; the tests rely on --json being
  // among them.
  std::vector<std::string> Args(std::vector<std::string> command) {
    std::vector<std::string> args = {"--port", std::to_string(panel_.port()), "--name", "CLI",
                                     "--json"};
    args.insert(args.end(), command.begin(), command.end());
    return args;
  }
  json Json(const Outcome& run) {
    // The first newline must also be the last character, so the output is a single line.
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one document: " << run.out;
    return json::parse(run.out);
  }

  PanelProcess panel_;
  TempDir local_;
};

TEST_F(TransferCliTest, PushTwiceThenPullAsJson) {
  WriteHostFile(local_ / "PLANT.ZPP", std::string(5000, 'p'));
  WriteHostFile(local_ / "RGM_FB/fb.dat", "fb");
  Outcome first = Station(Args({"push", local_.path(), "/Prj"}));
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.err.find('\r'), std::string::npos) << "no progress bar without a terminal";
  json j = Json(first);
  EXPECT_EQ(j["status"], "done");
  EXPECT_EQ(j["compared"], 2);
  EXPECT_EQ(j["sent"].size(), 2u);
  EXPECT_EQ(j["bytes"], 5002);
  EXPECT_EQ(j["failed"], json::array());
  EXPECT_EQ(j["removed"], json::array());

  Outcome second = Station(Args({"push", local_.path(), "/Prj"}));
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_TRUE(Json(second)["sent"].empty());

  Outcome pull = Station(Args({"pull", "\\Prj", local_ / "back"}));
  ASSERT_EQ(pull.exitCode, 0) << pull.err;
  json p = Json(pull);
  ASSERT_EQ(p["fetched"].size(), 2u);  // the subfolder too
  EXPECT_EQ(ReadHostFileText(local_ / "back/RGM_FB/fb.dat"), "fb");
  const json& file = p["fetched"][0];
  EXPECT_EQ(file["path"], "\\Prj\\PLANT.ZPP");
  EXPECT_EQ(file["bytes"], 5000);
  EXPECT_EQ(file["modified"], ModifiedSeconds(local_ / "PLANT.ZPP"));
  EXPECT_EQ(file["modifiedUtc"].get<std::string>().size(), 20u);
  EXPECT_EQ(ReadHostFileText(local_ / "back/PLANT.ZPP"), std::string(5000, 'p'));
}

TEST_F(TransferCliTest, ManyFilesGoOverTheExtraLinksToo) {
  // Each extra link must be connected under the name its requests give as
  // their station, or the panel's answers go nowhere and the link is dropped.
  for (int i = 0; i < 40; ++i) {
    WriteHostFile(local_ / ("many/f" + std::to_string(i) + ".dat"), std::string(100, 'm'));
  }
  Outcome run = Station(Args({"push", "--links", "3", local_ / "many", "/Many"}));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json j = Json(run);
  EXPECT_EQ(j["links"], 3);
  EXPECT_EQ(j["sent"].size(), 40u);
  EXPECT_EQ(j["failed"], json::array());
}

TEST_F(TransferCliTest, ALocalNameThatIsNoUtf8StillGivesAJsonDocument) {
  WriteHostFile(local_ / "A.ZPP", "a");
  // A lone E9 byte is not valid UTF-8, and the JSON library by default refuses to write such a
  // string, so the station has to convert the name before it prints it.
  WriteHostFile(local_ / "caf\xe9.txt", "latin-1 name");
  Outcome push = Station(Args({"push", local_.path(), "\\Prj"}));
  ASSERT_EQ(push.exitCode, 0) << push.err;
  json j = Json(push);
  EXPECT_EQ(j["sent"].size(), 2u);
  // The second push finds both files again, so the converted name is the same each time.
  EXPECT_TRUE(Json(Station(Args({"push", local_.path(), "\\Prj"})))["sent"].empty());
}

TEST_F(TransferCliTest, DryRunListsWhatWouldGoAndLeavesThePanelAlone) {
  // OLD.ZPP is only on the panel and NEW.ZPP only here, so one would be removed and the other
  // sent.
  WriteHostFile(panel_ / "Prj/OLD.ZPP", "old");
  WriteHostFile(local_ / "NEW.ZPP", "new");
  Outcome dry = Station(Args({"push", "--dry-run", local_.path(), "\\Prj"}));
  ASSERT_EQ(dry.exitCode, 0) << dry.err;
  json j = Json(dry);
  EXPECT_EQ(j["dryRun"], true);
  // The removed path comes with the folder in capitals, while the sent path keeps the spelling of
  // the command line.
  EXPECT_EQ(j["removed"], json::array({"\\PRJ\\OLD.ZPP"}));
  ASSERT_EQ(j["sent"].size(), 1u);
  EXPECT_EQ(j["sent"][0]["path"], "\\Prj\\NEW.ZPP");
  EXPECT_TRUE(std::filesystem::exists(panel_ / "Prj/OLD.ZPP"));
  EXPECT_FALSE(std::filesystem::exists(panel_ / "Prj/NEW.ZPP"));

  // The readable form says the same.
  std::vector<std::string> args = Args({"push", "--dry-run", local_.path(), "\\Prj"});
  // Args has put --json into the list, so find cannot return the end here, which erase would not
  // accept.
  args.erase(std::find(args.begin(), args.end(), "--json"));
  Outcome text = Station(args);
  EXPECT_NE(text.out.find("would send \\Prj\\NEW.ZPP"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("would remove \\PRJ\\OLD.ZPP"), std::string::npos) << text.out;
}

TEST_F(TransferCliTest, ExitCodes) {
  WriteHostFile(local_ / "A.ZPP", "a");
  struct Case {
    std::vector<std::string> command;
    int exitCode;
  } cases[] = {
      {{"push", local_.path(), "\\Prj", "--action", "install"}, 2},
      {{"push", local_.path()}, 2},
      {{"push", local_ / "missing", "\\Prj"}, 1},
      {{"pull", "\\NoSuchFolder", local_ / "copy"}, 1},
      {{"pull", "C:\\x", local_ / "copy"}, 1},
  };
  for (const Case& c : cases) {
    Outcome run = Station(Args(c.command));
    EXPECT_EQ(run.exitCode, c.exitCode) << c.command[0] << " " << c.command.back() << run.err;
  }
}

// The station asks first whether the panel wants a password, so a push
// without one ends as refused instead of waiting for answers that never come.
TEST(TransferCliAccess, APanelThatWantsAPasswordRefusesAPushWithoutOne) {
  PanelProcess panel("[TRANSPASS]\r\nKEY=secret\r\n");
  ASSERT_NE(panel.Connect(), nullptr);
  TempDir local;
  WriteHostFile(local / "A.ZPP", "a");
  Outcome run = Station(
      {"--port", std::to_string(panel.port()), "--timeout", "0.5", "push", local.path(), "\\Prj"});
  // The code is 4 for refused, not 3 for a panel that does not answer, although the timeout is
  // only half a second.
  EXPECT_EQ(run.exitCode, 4);
  EXPECT_NE(run.err.find("the panel requires the transport password"), std::string::npos)
      << run.err;
}

TEST(TransferCliProgress, ABarIsDrawnOnATerminal) {
  PanelProcess panel;
  ASSERT_NE(panel.Connect(), nullptr);
  TempDir local;
  WriteHostFile(local / "A.ZPP", std::string(3000, 'a'));
  Outcome run =
      Station({"--port", std::to_string(panel.port()), "push", local.path(), "\\Prj"}, true);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The carriage return followed by "[" is the bar being drawn from the start of the line.
  EXPECT_NE(run.err.find("\r["), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("1/1 files"), std::string::npos) << run.err;
}

// The same commands as a person reads them: no --json.
class TransferTextTest : public TransferCliTest {
 protected:
  std::vector<std::string> Text(std::vector<std::string> command) {
    std::vector<std::string> args = Args(std::move(command));
    args.erase(std::find(args.begin(), args.end(), "--json"));
    return args;
  }
};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(TransferTextTest, PullTakesTheWholeTreeOfAFolderOrOfTheRoot) {
  WriteHostFile(panel_ / "Projekt/A.ZPP", "a");
  WriteHostFile(panel_ / "Projekt/RGM_FB/sub/x.txt", "xx");
  WriteHostFile(panel_ / "top.txt", "t");

  Outcome folder = Station(Text({"pull", "\\Projekt", local_ / "copy"}));
  ASSERT_EQ(folder.exitCode, 0) << folder.err;
  EXPECT_EQ(folder.out, "fetched 2 files (3 B) into " + (local_ / "copy") + "\n");
  EXPECT_EQ(ReadHostFileText(local_ / "copy/RGM_FB/sub/x.txt"), "xx");

  Outcome root = Station(Text({"pull", "-v", "\\", local_ / "all"}));
  ASSERT_EQ(root.exitCode, 0) << root.err;
  EXPECT_TRUE(Has(root.out, "fetched \\Projekt\\RGM_FB\\sub\\x.txt ")) << root.out;
  EXPECT_TRUE(Has(root.out, "fetched \\top.txt ")) << root.out;
  EXPECT_EQ(ReadHostFileText(local_ / "all/Projekt/RGM_FB/sub/x.txt"), "xx");

  Outcome one = Station(Text({"pull", "\\Projekt\\A.ZPP", local_ / "one"}));
  ASSERT_EQ(one.exitCode, 0) << one.err;
  EXPECT_EQ(one.out, "fetched 1 file (1 B) into " + (local_ / "one") + "\n");
  EXPECT_EQ(ReadHostFileText(local_ / "one/A.ZPP"), "a");

  Outcome quiet = Station(Text({"pull", "-q", "\\Projekt", local_ / "quiet"}));
  ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
}

TEST_F(TransferCliTest, PullOfNothingIsAnError) {
  Outcome run = Station(Args({"pull", "\\NoSuch", local_ / "x"}));
  EXPECT_EQ(run.exitCode, 1);
  json j = Json(run);
  EXPECT_EQ(j["status"], "error");
  EXPECT_EQ(j["error"], "the panel has no file or folder \\NoSuch");
  EXPECT_FALSE(std::filesystem::exists(local_ / "x"));
}

TEST_F(TransferTextTest, PushSaysWhatTheCleanUpRemoved) {
  WriteHostFile(panel_ / "Prj/OLD.ZPP", "old");
  WriteHostFile(panel_ / "Prj/OLD.BLD", "built");
  WriteHostFile(local_ / "NEW.ZPP", "new");
  Outcome text = Station(Text({"push", local_.path(), "\\Prj"}));
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.out, "1 file compared, 1 sent (3 B in 1 message), 2 removed\n");
  EXPECT_FALSE(std::filesystem::exists(panel_ / "Prj/OLD.BLD"));

  WriteHostFile(panel_ / "Prj/OLD2.ZPP", "old");
  WriteHostFile(local_ / "NEW2.ZPP", "new");
  Outcome listed = Station(Text({"push", "-v", local_.path(), "\\Prj"}));
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "sent \\Prj\\NEW2.ZPP (3 B)\nremoved \\PRJ\\OLD2.ZPP\n"
            "2 files compared, 1 sent (3 B in 1 message), 1 removed\n");

  WriteHostFile(panel_ / "Prj/OLD3.ZPP", "old");
  json j = Json(Station(Args({"push", local_.path(), "\\Prj"})));
  EXPECT_EQ(j["removed"], json::array({"\\PRJ\\OLD3.ZPP"}));
  EXPECT_EQ(j["removedKnown"], true);
  EXPECT_EQ(j["sent"], json::array());
}

// The reason is the station's, before anything is sent, and names the name.
TEST_F(TransferTextTest, NamesThePanelCannotStoreAreRefusedWithTheirReason) {
  WriteHostFile(local_ / "names/ok.txt", "ok");
  WriteHostFile(local_ / "names/a:b.txt", "colon");
  WriteHostFile(local_ / "names/what?.txt", "question mark");
  Outcome run = Station(Text({"push", local_ / "names", "\\Prj"}));
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(Has(run.err,
                  "names/a:b.txt: not sent: the panel cannot store a name with \":\" in "
                  "it (\"a:b.txt\")"))
      << run.err;
  EXPECT_TRUE(Has(run.err, "names/what?.txt: not sent: the panel cannot store a name with \"?\""))
      << run.err;
  EXPECT_TRUE(Has(run.out, "1 file compared, 1 sent")) << run.out;
  EXPECT_TRUE(Has(run.out, "2 failed")) << run.out;
  EXPECT_EQ(ReadHostFileText(panel_ / "Prj/ok.txt"), "ok");

  json j = Json(Station(Args({"push", local_ / "names", "\\Prj"})));
  EXPECT_EQ(j["status"], "error");
  ASSERT_EQ(j["failed"].size(), 2u);
  EXPECT_EQ(j["failed"][0]["local"], local_ / "names/a:b.txt");

  WriteHostFile(local_ / "plain/x.txt", "x");
  Outcome drive = Station(Text({"push", local_ / "plain", "C:\\x"}));
  EXPECT_EQ(drive.exitCode, 1);
  EXPECT_EQ(drive.err,
            "station: C:\\x: a drive letter names no place on the panel: its paths start at its "
            "root (\\Prj)\n");
  EXPECT_EQ(drive.out, "");
}

TEST_F(TransferTextTest, ExcludeAndIncludeAsRsyncHasThem) {
  WriteHostFile(local_ / "A.ZPP", "a");
  WriteHostFile(local_ / "notes.txt", "n");
  WriteHostFile(local_ / "cache/c.dat", "c");
  Outcome push =
      Station(Text({"push", "-v", "--include", "*.ZPP", "--exclude", "*", local_.path(), "\\Prj"}));
  ASSERT_EQ(push.exitCode, 0) << push.err;
  EXPECT_EQ(push.out,
            "sent \\Prj\\A.ZPP (1 B)\n1 file compared, 1 sent (1 B in 1 message), 0 removed\n");
  EXPECT_FALSE(std::filesystem::exists(panel_ / "Prj/notes.txt"));

  WriteHostFile(panel_ / "Prj/notes.txt", "n");
  WriteHostFile(panel_ / "Prj/cache/c.dat", "c");
  Outcome pull = Station(Text({"pull", "--exclude", "cache/", "\\Prj", local_ / "back"}));
  ASSERT_EQ(pull.exitCode, 0) << pull.err;
  EXPECT_EQ(pull.out, "fetched 2 files (2 B) into " + (local_ / "back") + "\n");
  EXPECT_FALSE(std::filesystem::exists(local_ / "back/cache"));
}

// One file is stored beside the folder's others; the clean-up takes nothing.
TEST_F(TransferTextTest, OneFileEachWay) {
  WriteHostFile(panel_ / "Dir/OTHER.ZPP", "the panel's");
  WriteHostFile(local_ / "ONE.ZPP", "one");
  Outcome push = Station(Text({"push", local_ / "ONE.ZPP", "\\Dir"}));
  ASSERT_EQ(push.exitCode, 0) << push.err;
  EXPECT_EQ(push.out, "1 file compared, 1 sent (3 B in 1 message), 0 removed\n");
  EXPECT_EQ(ReadHostFileText(panel_ / "Dir/ONE.ZPP"), "one");
  EXPECT_EQ(ReadHostFileText(panel_ / "Dir/OTHER.ZPP"), "the panel's");

  Outcome pull = Station(Text({"pull", "\\Dir\\OTHER.ZPP", local_ / "here"}));
  ASSERT_EQ(pull.exitCode, 0) << pull.err;
  EXPECT_EQ(ReadHostFileText(local_ / "here/OTHER.ZPP"), "the panel's");
}

TEST(TransferCliRuntime, StopWithDeletionSaysWhatWent) {
  PanelProcess panel("[DEFAULT]\r\nDEFANWENDUNG30=Linie7\r\n[PATH]\r\nVBF30=\\Data\r\n");
  ASSERT_NE(panel.Connect(), nullptr);
  WriteHostFile(panel / "Data/Bilder/a.bmp", "x");
  const std::string port = std::to_string(panel.port());
  Outcome kept = Station({"--port", port, "runtime", "stop", "--delete-unless", "LINIE7"});
  ASSERT_EQ(kept.exitCode, 0) << kept.err;
  EXPECT_EQ(kept.out, "no runtime window was found\nno project data was deleted\n");

  Outcome gone = Station({"--port", port, "runtime", "stop", "--delete-unless", "Other"});
  ASSERT_EQ(gone.exitCode, 0) << gone.err;
  EXPECT_EQ(gone.out,
            "no runtime window was found\ndeleted \\Data\ndeleted \\Data\\Bilder\n"
            "deleted \\Data\\Bilder\\a.bmp\n");
  EXPECT_FALSE(std::filesystem::exists(panel / "Data"));

  WriteHostFile(panel / "Data/b.bmp", "y");
  Outcome asJson = Station({"--port", port, "--json", "runtime", "stop", "--delete-project"});
  ASSERT_EQ(asJson.exitCode, 0) << asJson.err;
  EXPECT_EQ(json::parse(asJson.out)["deleted"], json::array({"\\Data", "\\Data\\b.bmp"}));
}

// A panel of the earlier kind: the system data service alone, in this process,
// so it has no folder listing and stays silent when asked for one.
class EarlierPanel {
 public:
  EarlierPanel() {
    WriteHostFile(root_ / "ORVELA6.INI", "[SYS_REMOTE]\r\nFILEPauseContents=0\r\n");
    platform::SetDeviceRoot(root_.path());
    host_ = std::make_unique<ServiceHost>(true);
    host_->AdoptService(std::make_unique<SystemDataService>(host_.get()));
    host_->Start(CreateTransport(1, u"DEVICE=TCP/IP;PORT=0;"));
  }
  uint16_t Port() const {
    auto* tcp = dynamic_cast<TcpTransport*>(host_->GetTransport());
    return tcp ? tcp->ListeningPort() : 0;
  }
  std::string operator/(const std::string& relative) const { return root_ / relative; }

 private:
  TempDir root_;
  std::unique_ptr<ServiceHost> host_;
};

TEST(TransferCliEarlierPanel, PullTakesTheTopFolderAndSaysTheRestStayedBehind) {
  EarlierPanel panel;
  ASSERT_NE(panel.Port(), 0);
  WriteHostFile(panel / "Projekt/A.ZPP", "a");
  WriteHostFile(panel / "Projekt/RGM_FB/x.dat", "x");
  TempDir local;
  const std::string port = std::to_string(panel.Port());
  Outcome text = Station({"--port", port, "pull", "\\Projekt", local / "copy"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.out, "fetched 1 file (1 B) into " + (local / "copy") + "\n");
  EXPECT_TRUE(Has(text.err,
                  "this panel cannot list folders: only the files directly in "
                  "\\Projekt were fetched; its subfolders stayed behind"))
      << text.err;
  EXPECT_EQ(ReadHostFileText(local / "copy/A.ZPP"), "a");
  EXPECT_FALSE(std::filesystem::exists(local / "copy/RGM_FB"));

  Outcome root = Station({"--port", port, "--json", "pull", "\\", local / "all"});
  ASSERT_EQ(root.exitCode, 0) << root.err;
  json j = json::parse(root.out);
  EXPECT_EQ(j["subfoldersLeftBehind"], true);
  EXPECT_EQ(ReadHostFileText(local / "all/ORVELA6.INI"), "[SYS_REMOTE]\r\nFILEPauseContents=0\r\n");

  Outcome none = Station({"--port", port, "pull", "\\NoSuch", local / "x"});
  EXPECT_EQ(none.exitCode, 1);
}

// In the second case 1 of 4 MiB took 2 seconds: that is 512 KiB/s, the remaining 3 MiB need 6
// seconds, and 25% of 30 cells is 7.5, drawn as 7. With no time elapsed there is no rate, and a
// finished transfer shows no time left.
TEST(ProgressLine, ShowsFilesBytesRateAndTimeLeftWithinTheWidth) {
  struct Case {
    ProgressFigures figures;
    int width;
    std::string line;
  } cases[] = {
      {{0, 4, 0, 0, 0}, 80, "[..............................]    0%  0/4 files  0 B/0 B"},
      {{1, 4, 1 << 20, 4 << 20, 2},
       100,
       "[#######.......................]   25%  1/4 files  1.0 MiB/4.0 MiB  512.0 KiB/s  0:06 "
       "left"},
      {{4, 4, 4 << 20, 4 << 20, 4},
       100,
       "[##############################]  100%  4/4 files  4.0 MiB/4.0 MiB  1.0 MiB/s"},
      {{1, 4, 1 << 20, 4 << 20, 2}, 40, " 25%  1/4 files  1.0 MiB/4.0 MiB  512.0"},
  };
  for (const Case& c : cases) {
    std::string line = FormatProgress(c.figures, c.width);
    EXPECT_EQ(line, c.line) << c.width;
    // The line stays at least one column short of the width. At width 40 the bar is left out and
    // the text is cut at 39 characters, in the middle of the rate.
    EXPECT_LT(static_cast<int>(line.size()), c.width);
  }
  // 1023 is the last value shown in plain bytes. The ull below is needed because 3 << 30 does not
  // fit into an int.
  EXPECT_EQ(FormatBytes(1023), "1023 B");
  EXPECT_EQ(FormatBytes(3ull << 30), "3.0 GiB");
}

}  // namespace
