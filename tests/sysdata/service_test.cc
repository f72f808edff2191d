// The system data service end to end: stations on loopback TCP, the station
// library, a running service host and the stand-in runtime and updater.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "cd_tools/backup_file.h"
#include "cd_tools/profile.h"
#include "orvelaTamrixLog/LogSrv.h"
#include "orvelaTamrixLog/log_field.h"
#include "orvelaTamrixLog/log_rec.h"
#include "platform/host_name.h"
#include "platform/host_services.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "platform/text.h"
#include "sysdata/runtime_control.h"
#include "sysdata/system_data_service.h"
#include "sysdata/transport_password.h"
#include "tests/support/hostile_texts.h"
#include "tests/sysdata/sysdata_fixture.h"
#include "transport/transport.h"

namespace {

// Drives the system data service through real station connections and checks both its answers and
// what it leaves in the device root: profile entries, files and processes. A test writes the
// profile, starts the service, connects a station and sends requests, with Ask where an answer is
// due and GetsNoReply where silence is. The empty KEY in this profile leaves every request open;
// the password tests write their own KEY, which locks a connection until it has passed a check or
// a change. Tests that loop over profiles stop the host at the end of a round, so that the next
// service starts on the new text. The file packet tests at the end build on the same fixture and
// add source files.
const char kProfile[] =
    "[SYS_REMOTE]\r\nCONFIG=DEVICE=TCP/IP;\r\nModul4=255\r\n[DEFAULT]\r\nDEFANWENDUNG30=Proj\r\n"
    "[PATH]\r\nVBF30=\\Data\r\n[TRANSPASS]\r\nKEY=\r\n";

class ServiceTest : public SysDataFixture {
 protected:
  void SetUp() override {
    SysDataFixture::SetUp();
    WriteProfile(kProfile);
    // This is the folder VBF30 names in kProfile. Its file lets the stop tests see whether closing
    // the runtime deleted the project's data.
    std::filesystem::create_directories(root_ / "Data/sub");
    std::ofstream(root_ / "Data/sub/a.txt") << "a";
  }
  std::u16string Profile(std::u16string_view section, std::u16string_view key) {
    return ProfileGetText(section, key, u"<none>", 1024, kProfileFileName);
  }
};

TEST_F(ServiceTest, IdentifyRequestsNameTheDevice) {
  StartService();
  auto pc = Station();
  for (uint32_t kind : {kIdentify, kIdentifyEcho}) {
    auto request = Request(kind);
    request->Echo = 5;
    auto reply = Ask(*pc, request);
    ASSERT_NE(reply, nullptr) << kind;
    EXPECT_EQ(reply->Kind, kind);
    EXPECT_EQ(reply->Station, platform::ResolveHostName());
    // The 5 sent above is not carried into the answer, not even for kIdentifyEcho; the store and
    // compare requests further down do get their Echo back.
    EXPECT_EQ(reply->Echo, 0u);
  }
}

TEST_F(ServiceTest, SystemInfoDescribesTheDevice) {
  StartService();
  auto pc = Station();
  auto reply = Ask(*pc, Request(kGetSystemInfo));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Kind, kGetSystemInfo);
  EXPECT_EQ(reply->Text6, u"TRUE");
  EXPECT_EQ(reply->Status, 2u);  // no runtime
  EXPECT_EQ(reply->MemoryStatus[0], 32u);
  EXPECT_GT(reply->MemoryStatus[2], 0u);
  // Text1 and Text2 repeat DEFANWENDUNG30 and VBF30 from kProfile.
  EXPECT_EQ(reply->Text1, u"Proj");
  EXPECT_EQ(reply->Text2, u"\\Data");
  EXPECT_TRUE(reply->Text3.starts_with(u"Version 6.0 ")) << platform::WideToUtf8(reply->Text3);
  EXPECT_EQ(reply->Text4, platform::LocalHostName());
  EXPECT_EQ(reply->Text5, u"\\");
  EXPECT_EQ(reply->Number1, 6221u);
  EXPECT_EQ(reply->Number3, platform::kPlatformCe);
  // Names and Values run in parallel: index 0 pairs the root with a number above 0, and indexes 1
  // to 3 pair MAJOR with 6, MINOR with 22 and SPACK with 1.
  EXPECT_EQ(reply->Names.items(),
            (std::vector<std::u16string>{u"\\", u"MAJOR", u"MINOR", u"SPACK"}));
  // An assertion, since the lines below index up to 3 and must not run on a shorter list.
  ASSERT_EQ(reply->Values.GetSize(), 4u);
  EXPECT_GT(reply->Values.GetAt(0), 0u);
  EXPECT_EQ(reply->Values.GetAt(1), 6u);
  EXPECT_EQ(reply->Values.GetAt(2), 22u);
  EXPECT_EQ(reply->Values.GetAt(3), 1u);
}

TEST_F(ServiceTest, PlatformInfoDescribesTheProcessorAndTheProgramFolder) {
  StartService();
  auto pc = Station();
  auto reply = Ask(*pc, Request(kGetPlatformInfo));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Kind, kGetPlatformInfo);
  EXPECT_EQ(reply->Status, 2u);
  EXPECT_EQ(reply->MemoryStatus[0], 32u);
  EXPECT_EQ(reply->Text3, u"MS Windows CE Ver. 6.0");
  EXPECT_EQ(reply->Text5, u"");  // the root without its backslash
  EXPECT_EQ(reply->Number1, 6221u);
  EXPECT_NE(reply->Number2, 0u);
  EXPECT_EQ(reply->Number3, platform::kPlatformCe);
  // The expected numbers come from the same platform call made here, so the test holds on whatever
  // processor it runs.
  platform::ProcessorInfo cpu = platform::Processor();
  EXPECT_EQ(reply->Values.values(),
            (std::vector<uint32_t>{cpu.architecture, cpu.type, cpu.level, cpu.revision}));
}

TEST_F(ServiceTest, SystemInfoSeesARuntimeStartedAndEndedOutsideTheService) {
  StartService();
  auto pc = Station();
  auto before = Ask(*pc, Request(kGetSystemInfo));
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(before->Status, 2u);

  int32_t error = 0;
  // Started through the platform directly, not with kStartRuntime, so the service gets no request
  // that would tell it of the new process.
  auto runtime =
      platform::CurrentProcesses().Start(u"\\ORVELARCE.exe", u"", platform::StartOptions{}, &error);
  ASSERT_NE(runtime, nullptr) << error;
  // The second round asks with nothing changed in between: a repeated question must get the same
  // answer as the first.
  for (int i = 0; i < 2; ++i) {
    auto running = Ask(*pc, Request(kGetSystemInfo));
    ASSERT_NE(running, nullptr);
    EXPECT_EQ(running->Status, 1u) << i;
  }
  auto platformInfo = Ask(*pc, Request(kGetPlatformInfo));
  ASSERT_NE(platformInfo, nullptr);
  EXPECT_EQ(platformInfo->Status, 1u);

  ASSERT_TRUE(runtime->Terminate(0));
  // Terminate only asks for the end. Without this wait the next question could still find the
  // process and answer 1.
  ASSERT_TRUE(runtime->Wait(10000));
  auto after = Ask(*pc, Request(kGetSystemInfo));
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->Status, 2u);
}

TEST_F(ServiceTest, RuntimeStartsOnceTakesTextsAndClosesWithItsData) {
  StartService();
  auto pc = Station();
  auto started = Ask(*pc, Request(kStartRuntime));
  ASSERT_NE(started, nullptr);
  // For a start request 1 means started, 0 means one was already running and 2 means the start
  // failed; in the information answers 1 means running and 2 not running.
  EXPECT_EQ(started->Status, 1u);
  EXPECT_EQ(started->Text3, u"ORVELARCE.exe");
  EXPECT_EQ(started->Number3, 0u);
  // The answer can arrive before the new process is up, so its state is polled before the window
  // is checked.
  ASSERT_TRUE(WaitUntil([&] { return RuntimeRunning(); }));
  EXPECT_TRUE(IsRuntimeWindowOpen());

  auto again = Ask(*pc, Request(kStartRuntime));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Status, 0u);  // already running: nothing started
  auto info = Ask(*pc, Request(kGetSystemInfo));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Status, 1u);

  auto text = Request(kSendRuntimeString);
  text->Text1 = u"Hallo Welt";
  auto passed = Ask(*pc, text);
  ASSERT_NE(passed, nullptr);
  EXPECT_EQ(passed->Status, 1u);
  EXPECT_EQ(passed->Text1, u"Hallo Welt");
  EXPECT_EQ(Profile(u"DEFAULT", u"STRING"), u"Hallo Welt");
  // The runtime program of the tests appends each text it receives to this file, possibly after
  // the service has answered, hence the wait.
  EXPECT_TRUE(WaitUntil([&] { return ReadFile("RuntimeStrings.txt") == "Hallo Welt\n"; }));

  text->Text1 = u"two\r\nlines";  // the profile cannot hold it: not passed
  auto refused = Ask(*pc, text);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Status, 0u);
  EXPECT_EQ(refused->Text1, u"");
  EXPECT_EQ(Profile(u"DEFAULT", u"STRING"), u"Hallo Welt");

  auto stop = Request(kStopRuntime);
  // Mode 1 deletes the project's data folder along with closing the runtime, whatever the project;
  // Text1 is left unset here.
  stop->Number1 = 1;
  auto stopped = Ask(*pc, stop);
  ASSERT_NE(stopped, nullptr);
  // For a stop request 2 means the runtime was closed, and 0, as in the second stop below, that
  // there was none to close.
  EXPECT_EQ(stopped->Status, 2u);
  EXPECT_FALSE(Exists("Data"));
  EXPECT_TRUE(WaitUntil([&] { return !FindRuntimeProcess(kRuntimeProgram); }));

  auto none = Ask(*pc, stop);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->Status, 0u);
  text->Text1 = u"late";
  auto noWindow = Ask(*pc, text);
  ASSERT_NE(noWindow, nullptr);
  EXPECT_EQ(noWindow->Status, 0u);
  EXPECT_EQ(Profile(u"DEFAULT", u"STRING"), u"Hallo Welt");  // nothing written
}

// Mode 3 deletes the data folder unless Text1 names the default project, and letter case does not
// count: "pROJ" is taken for "Proj" and keeps the folder, "Other" loses it. Modes 2 and 0 keep it
// even for "Other".
TEST_F(ServiceTest, StopModeThreeKeepsTheDefaultProjectsData) {
  StartService();
  auto pc = Station();
  struct Case {
    uint32_t mode;
    std::u16string project;
    bool deletes;
  };
  // The deleting case has to stay last. Data is created once in SetUp, and each round starts by
  // asserting that its file is there.
  const Case cases[] = {
      {3, u"pROJ", false}, {2, u"Other", false}, {0, u"Other", false}, {3, u"Other", true}};
  for (const Case& c : cases) {
    ASSERT_TRUE(Exists("Data/sub/a.txt"));
    auto started = Ask(*pc, Request(kStartRuntime));
    ASSERT_NE(started, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return RuntimeRunning(); }));
    auto stop = Request(kStopRuntime);
    stop->Number1 = c.mode;
    stop->Text1 = c.project;
    auto reply = Ask(*pc, stop);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->Status, 2u) << c.mode;
    EXPECT_EQ(Exists("Data"), !c.deletes) << c.mode << " " << platform::WideToUtf8(c.project);
    // The next round's start would be answered with 0 if the old process were still found.
    ASSERT_TRUE(WaitUntil([&] { return !FindRuntimeProcess(kRuntimeProgram); }));
  }
}

TEST_F(ServiceTest, RuntimeStartsFromTheConfiguredDirectory) {
  std::filesystem::create_directories(root_ / "bin");
  // With or without the closing backslash the same path must result, \bin\ORVELARCE.exe, with
  // exactly one separator.
  for (const char* exe : {"\\bin", "\\bin\\"}) {
    WriteProfile("[PATH]\r\nVBF30=\\Data\r\nEXE=" + std::string(exe) + "\r\n");
    StartService();
    auto pc = Station();
    auto failed = Ask(*pc, Request(kStartRuntime));
    ASSERT_NE(failed, nullptr);
    // The bin folder exists but holds no program yet, so the start fails; Text3 names the path
    // that was tried and Number3 carries the platform's error.
    EXPECT_EQ(failed->Status, 2u) << exe;
    EXPECT_EQ(failed->Text3, u"\\bin\\ORVELARCE.exe") << exe;
    EXPECT_EQ(failed->Number3, static_cast<uint32_t>(platform::kErrorProgramNotFound));
    host.reset();
  }
  // The profile of the last round is still in place, so the program put here is the one the next
  // service starts.
  Install(ORV_RUNTIME_STANDIN, "bin/ORVELARCE.exe");
  StartService();
  auto pc = Station();
  auto started = Ask(*pc, Request(kStartRuntime));
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->Status, 1u);
  EXPECT_TRUE(WaitUntil([&] { return RuntimeRunning(); }));
}

TEST_F(ServiceTest, WriteProfileRepairsLettersAndWritesWhereTold) {
  std::filesystem::create_directories(root_ / "Prj");
  std::ofstream(root_ / "Prj/ORVELA6.INI", std::ios::binary) << "[X]\r\nY=1\r\n";
  StartService();
  auto pc = Station();

  auto plain = Request(kWriteProfile);
  // The byte 0xE4 widened as a signed character becomes 0xFFE4. Clearing the upper byte gives
  // U+00E4 back, and in the same way 0xFFFC in the next text becomes U+00FC.
  plain->Text1 = u"Pr\uFFE4j";  // a sign-extended umlaut from an 8-bit station
  plain->Text2 = u"\\D\uFFFCta";
  plain->Text4 = u"\\Prj\\";  // ignored: Number1 is 0
  auto reply = Ask(*pc, plain);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Text1, u"Pr\u00e4j");
  EXPECT_EQ(reply->Text2, u"\\D\u00fcta");
  EXPECT_EQ(Profile(u"DEFAULT", u"DEFANWENDUNG30"), u"Pr\u00e4j");
  EXPECT_EQ(Profile(u"PATH", u"VBF30"), u"\\D\u00fcta");
  EXPECT_EQ(ReadFile("Prj/ORVELA6.INI"), "[X]\r\nY=1\r\n");

  auto extra = Request(kWriteProfile);
  extra->Text1 = u"EXTRADIENST";
  // Split at the first two "$" only: section SEC, key KEYNAME, and the rest, "a$b$c", is the value
  // with its own "$" signs intact.
  extra->Text2 = u"SEC$KEYNAME$a$b$c";
  ASSERT_NE(Ask(*pc, extra), nullptr);
  EXPECT_EQ(Profile(u"SEC", u"KEYNAME"), u"a$b$c");

  extra->Text2 = u"X$Z$2";
  // With Number1 at 1 the entry goes into the profile in the folder Text4 names, not into the one
  // in the device root.
  extra->Number1 = 1;
  extra->Text4 = u"\\Prj\\";
  ASSERT_NE(Ask(*pc, extra), nullptr);
  EXPECT_NE(ReadFile("Prj/ORVELA6.INI").find("Z=2"), std::string::npos);

  // Names that lead out of the device root, or no "$": nothing is written.
  extra->Text4 = u"..\\..\\..\\tmp\\";
  ASSERT_NE(Ask(*pc, extra), nullptr);
  extra->Number1 = 0;
  extra->Text2 = u"no dollar";
  ASSERT_NE(Ask(*pc, extra), nullptr);
  auto lower = Request(kWriteProfile);
  lower->Text1 = u"extradienst";  // not the keyword: written as the project name
  lower->Text2 = u"S$K$V";
  ASSERT_NE(Ask(*pc, lower), nullptr);
  EXPECT_EQ(Profile(u"DEFAULT", u"DEFANWENDUNG30"), u"extradienst");
  // No section S appears, so Text2 was not split at its "$" signs: that happens only after the
  // exact keyword.
  EXPECT_EQ(Profile(u"S", u"K"), u"<none>");
}

// A station's texts go into the profile as values, keys and sections: each
// hostile one is refused as a whole or stored with "?" for what the file
// cannot hold, and never adds a section (such as a second password).
TEST_F(ServiceTest, WriteProfileNeverLetsATextStartALine) {
  const std::string before = "[DEFAULT]\r\nDEFANWENDUNG30=Proj\r\n[TRANSPASS]\r\nKEY=\r\n";
  StartService();
  auto pc = Station();
  for (const HostileText& h : HostileTexts()) {
    // An empty stored form marks a text that is refused outright. A section name is also refused
    // for "]", which would close its header early.
    bool sectionRefused = h.stored.empty() || h.text.find(u']') != h.text.npos;
    // One place where the same text can land, with the complete file expected afterwards. What is
    // refused depends on the place: "=" would end a key early and "]" a section name, while a
    // value may hold both.
    struct Way {
      const char* name;
      std::u16string text1, text2;
      bool refused;
      std::string after;
    } ways[] = {
        {"project name", h.text, u"\\P", h.stored.empty(),
         "[DEFAULT]\r\nDEFANWENDUNG30=" + h.stored +
             "\r\n[TRANSPASS]\r\nKEY=\r\n"
             "\r\n[PATH]\r\nVBF30=\\P\r\n"},
        {"extra value", u"EXTRADIENST", u"DEFAULT$X$" + h.text, h.stored.empty(),
         "[DEFAULT]\r\nDEFANWENDUNG30=Proj\r\nX=" + h.stored + "\r\n[TRANSPASS]\r\nKEY=\r\n"},
        {"extra key", u"EXTRADIENST", u"DEFAULT$" + h.text + u"$v",
         h.stored.empty() || h.text.find(u'=') != h.text.npos,
         "[DEFAULT]\r\nDEFANWENDUNG30=Proj\r\n" + h.stored + "=v\r\n[TRANSPASS]\r\nKEY=\r\n"},
        {"extra section", u"EXTRADIENST", h.text + u"$K$v", sectionRefused,
         before + "\r\n[" + h.stored + "]\r\nK=v\r\n"},
    };
    for (const Way& way : ways) {
      // Each way starts from the same bytes, so the comparison with the whole file shows the
      // effect of this one request and nothing left by the one before.
      WriteProfile(before);
      auto request = Request(kWriteProfile);
      request->Text1 = way.text1;
      request->Text2 = way.text2;
      ASSERT_NE(Ask(*pc, request), nullptr) << h.name << " as " << way.name;
      std::string after = ReadFile("ORVELA6.INI");
      if (way.refused && std::string(way.name) == "project name") {
        // The path is written on its own; the refused name leaves its line alone.
        EXPECT_EQ(after, before + "\r\n[PATH]\r\nVBF30=\\P\r\n") << h.name;
      } else {
        EXPECT_EQ(after, way.refused ? before : way.after) << h.name << " as " << way.name;
      }
      // The first and the last place found are the same only while the header occurs no more than
      // once.
      EXPECT_EQ(after.find("[TRANSPASS]"), after.rfind("[TRANSPASS]")) << h.name;
    }
  }
}

TEST_F(ServiceTest, UpdaterStartsThroughTheMainWindowWithoutAnswer) {
  // The window has to exist when the request arrives, because the updater is started through it.
  // The second half of the test removes it and sends the same request again.
  auto mainWindow = ApplicationMainWindow::Create(u"Transport Service");
  ASSERT_NE(mainWindow, nullptr);
  EXPECT_EQ(MainWindowHandle(), mainWindow->handle());
  StartService();
  auto pc = Station();
  EXPECT_TRUE(GetsNoReply(*pc, Request(kStartUpdater)));
  // Since no answer reports the start, the line the updater program leaves in this file is the
  // only sign of it.
  EXPECT_TRUE(
      WaitUntil([&] { return ReadFile("UpdaterRuns.txt").starts_with("UpdateCE.exe ran"); }));
  mainWindow.reset();
  EXPECT_EQ(MainWindowHandle(), 0u);
  EXPECT_TRUE(GetsNoReply(*pc, Request(kStartUpdater)));  // no window: nothing happens
}

TEST_F(ServiceTest, UnlistedKindsAndOtherClassesGetNoReply) {
  StartService();
  auto pc = Station();
  for (uint32_t kind : {0u, 11u, 14u, 0xFFFFFFFFu}) {
    EXPECT_TRUE(GetsNoReply(*pc, Request(kind))) << kind;
  }
  CD_CSysAllData other;
  // The service id is right but the object is of another class. The identify answered after it
  // shows that the connection goes on working.
  ASSERT_TRUE(pc->SendObject(kSystemDataServiceId, other));
  auto reply = Ask(*pc, Request(kIdentify));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Kind, kIdentify);
}

TEST_F(ServiceTest, ReplyGoesToTheStationTheRequestNames) {
  StartService();
  auto pc1 = Station(u"PC1");
  auto pc2 = Station(u"PC2");
  // The name in the request, not the sending connection, picks the receiver, and "pc2" finds the
  // station "PC2", so letter case does not count.
  ASSERT_TRUE(pc1->SendObject(kSystemDataServiceId, *Request(kIdentify, u"pc2")));
  uint32_t id = 99;
  auto reply = pc2->ReceiveObject(10000, &id);
  ASSERT_NE(dynamic_cast<CD_CSysSystem_Data*>(reply.get()), nullptr);
  // A reply for a station that is not connected goes nowhere.
  ASSERT_TRUE(pc1->SendObject(kSystemDataServiceId, *Request(kIdentify, u"NOBODY")));
  // Asked with the other identify kind, so that an answer to one of the earlier identifies would
  // be told apart by its Kind.
  auto own = Ask(*pc1, Request(kIdentifyEcho));
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->Kind, kIdentifyEcho);
}

// --- password and access -----------------------------------------------------

std::string DigestOf(std::u16string_view password) {
  // Narrowed to the 8-bit text the profile holds. Each digest has a fresh salt, so two calls for
  // one password give different texts; compare with Matches, not by equality.
  return platform::WideToAnsi(MakePasswordDigest(password));
}

// One round of the table. change and verify travel as Number1 and Number2 of a system information
// request, and answer is what Text6 brings back. passes is tested only if a password is set
// afterwards, since without one every connection is open.
struct PasswordCase {
  const char* name;
  std::string key;  // as the profile holds it
  uint32_t change;
  uint32_t verify;
  std::u16string oldPassword;  // Text5
  std::u16string password;     // Text6
  std::u16string answer;
  bool passes;              // the connection may use every request afterwards
  std::u16string keyAfter;  // a password the profile's KEY accepts afterwards
  bool digestAfter;         // a plain KEY becomes a digest when the service starts
};

class PasswordTest : public ServiceTest {};

TEST_F(PasswordTest, ChecksAndChangesAsTheTableSays) {
  const std::string digest = DigestOf(u"Secret");
  // Two rows need care. With no flags a wrong password still gets "TRUE", because nothing was
  // asked to be checked, but the connection stays locked. With both flags "X" is the new password;
  // a check of it against "Secret" would fail, so "TRUE" shows that the change was carried out.
  const PasswordCase cases[] = {
      {"no flags", "Secret", 0, 0, u"", u"wrong", u"TRUE", false, u"Secret", true},
      {"plain right", "Secret", 0, 1, u"", u"Secret", u"TRUE", true, u"Secret", true},
      {"plain case", "Secret", 0, 1, u"", u"secret", u"FALSE", false, u"Secret", true},
      {"plain empty", "Secret", 0, 1, u"", u"", u"FALSE", false, u"Secret", true},
      {"digest right", digest, 0, 1, u"", u"Secret", u"TRUE", true, u"Secret", true},
      {"digest case", digest, 0, 1, u"", u"SECRET", u"FALSE", false, u"Secret", true},
      {"digest as password", digest, 0, 1, u"", platform::AnsiToWide(digest), u"FALSE", false,
       u"Secret", true},
      {"change wrong old", "Secret", 1, 0, u"secret", u"New", u"FALSE", false, u"Secret", true},
      {"change right old", "Secret", 1, 0, u"Secret", u"New", u"TRUE", true, u"New", true},
      {"change digest", digest, 1, 0, u"Secret", u"N\u00e4u", u"TRUE", true, u"N\u00e4u", true},
      {"change wins over verify", "Secret", 1, 1, u"Secret", u"X", u"TRUE", true, u"X", true},
      {"empty key verify", "", 0, 1, u"", u"", u"TRUE", true, u"", false},
      {"set first password", "", 1, 0, u"", u"First", u"TRUE", true, u"First", true},
  };
  for (const PasswordCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Written before the start, because a plain KEY is turned into its digest when the service
    // starts.
    WriteProfile("[TRANSPASS]\r\nKEY=" + c.key + "\r\n");
    StartService();
    auto pc = Station();
    auto request = Request(kGetSystemInfo);
    request->Number1 = c.change;
    request->Number2 = c.verify;
    request->Text5 = c.oldPassword;
    request->Text6 = c.password;
    auto reply = Ask(*pc, request);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->Text6, c.answer);
    // Read from the profile afresh, so this checks what was stored and not what the running
    // service remembers.
    TransportPassword record;
    record.Load();
    EXPECT_TRUE(record.Matches(c.keyAfter));
    EXPECT_EQ(record.IsDigest(), c.digestAfter);
    if (!record.IsEmpty()) {
      // A locked connection gets silence for this kind, which makes it a probe: no reply is
      // expected exactly where the row says the connection did not pass.
      EXPECT_EQ(GetsNoReply(*pc, Request(kGetPlatformInfo)), !c.passes);
      auto other = Station(u"PC2");  // a second connection stays locked
      EXPECT_TRUE(GetsNoReply(*other, Request(kGetPlatformInfo, u"PC2")));
    }
    host.reset();
  }
}

// A new password of any characters is stored only as its digest: nothing of
// it reaches the profile's lines, and it is the password afterwards.
TEST_F(PasswordTest, AnyNewPasswordIsStoredAsItsDigestOnly) {
  for (const HostileText& h : HostileTexts()) {
    WriteProfile("[TRANSPASS]\r\nKEY=\r\n[DEFAULT]\r\nDEFANWENDUNG30=Proj\r\n");
    StartService();
    auto pc = Station();
    auto change = Request(kGetSystemInfo);
    change->Number1 = 1;
    // Text5 stays empty and so matches the empty KEY; the change is accepted as the setting of a
    // first password.
    change->Text6 = h.text;
    auto reply = Ask(*pc, change);
    ASSERT_NE(reply, nullptr) << h.name;
    EXPECT_EQ(reply->Text6, u"TRUE") << h.name;
    std::string profile = ReadFile("ORVELA6.INI");
    EXPECT_EQ(profile.find("[TRANSPASS]"), profile.rfind("[TRANSPASS]")) << h.name;
    EXPECT_NE(profile.find("\r\nKEY=\x01P2$"), std::string::npos) << h.name;
    EXPECT_NE(profile.find("[DEFAULT]\r\nDEFANWENDUNG30=Proj\r\n"), std::string::npos) << h.name;
    // A new connection has passed nothing yet, so its "TRUE" can come only from checking the text
    // against the stored digest.
    auto next = Station(u"PC2");
    auto verify = Request(kGetSystemInfo, u"PC2");
    verify->Number2 = 1;
    verify->Text6 = h.text;
    auto checked = Ask(*next, verify);
    ASSERT_NE(checked, nullptr) << h.name;
    EXPECT_EQ(checked->Text6, u"TRUE") << h.name;
    host.reset();
  }
}

TEST_F(PasswordTest, RefusedRequestsChangeNothingUntilTheConnectionPasses) {
  WriteProfile("[TRANSPASS]\r\nKEY=Secret\r\n[DEFAULT]\r\nDEFANWENDUNG30=Proj\r\n");
  // With the window present, a missing UpdaterRuns.txt can be put down to the lock; without it the
  // updater would not start in any case.
  auto mainWindow = ApplicationMainWindow::Create(u"Transport Service");
  StartService();
  auto pc = Station();
  auto write = Request(kWriteProfile);
  write->Text1 = u"Evil";
  write->Text2 = u"\\";
  auto stop = Request(kStopRuntime);
  stop->Number1 = 1;
  auto text = Request(kSendRuntimeString);
  text->Text1 = u"x";
  std::vector<std::unique_ptr<CD_CSysSystem_Data>> refused;
  for (uint32_t kind :
       {kStartRuntime, kReadFiles, kCompareFiles, kStoreFiles, kGetPlatformInfo, kStartUpdater}) {
    refused.push_back(Request(kind));
  }
  refused.push_back(std::move(stop));
  refused.push_back(std::move(text));
  // Kept out of the list because the very same request is sent again after the password has been
  // verified, and then it must take effect.
  EXPECT_TRUE(GetsNoReply(*pc, write));
  for (const auto& request : refused) {
    EXPECT_TRUE(GetsNoReply(*pc, request)) << request->Kind;
  }
  // Silence alone would not show that nothing was done, so each refused request that leaves a
  // trace is checked for it: profile, data folder, process and updater file.
  EXPECT_EQ(Profile(u"DEFAULT", u"DEFANWENDUNG30"), u"Proj");
  EXPECT_TRUE(Exists("Data/sub/a.txt"));
  EXPECT_FALSE(FindRuntimeProcess(kRuntimeProgram));
  EXPECT_FALSE(Exists("UpdaterRuns.txt"));

  ASSERT_TRUE(Verify(*pc, u"Secret"));
  auto written = Ask(*pc, write);
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(Profile(u"DEFAULT", u"DEFANWENDUNG30"), u"Evil");

  // The mark ends with its connection; a new connection starts locked.
  pc.reset();
  // The host runs in this process, so the test can reach the service object itself and read how
  // many connections are marked as passed.
  auto* service = dynamic_cast<SystemDataService*>(
      static_cast<ServiceBase*>(host->FindService(kSystemDataServiceId)->owner));
  ASSERT_NE(service, nullptr);
  // The service notices the closed connection some time after reset returns, so the count is
  // awaited.
  EXPECT_TRUE(WaitUntil([&] { return service->Access().MarkCount() == 0; }));
  auto next = Station();
  EXPECT_TRUE(GetsNoReply(*next, Request(kGetPlatformInfo)));
}

// Eight stations each change the password ten times from "A" to "A". Old and new are equal, so
// every change is valid in whatever order they come. A check that met a half-written record would
// be refused, and the count would fall short of 8 * 10 = 80.
TEST_F(PasswordTest, ConcurrentChangesDoNotInterleave) {
  WriteProfile("[TRANSPASS]\r\nKEY=A\r\nALT=\r\nSET=0\r\nFIX=0\r\nSER=0\r\n");
  StartService();
  constexpr int kStations = 8;
  constexpr int kRounds = 10;
  std::vector<std::unique_ptr<StationClient>> stations;
  for (int i = 0; i < kStations; ++i) {
    stations.push_back(Station(u"PC" + platform::Utf8ToWide(std::to_string(i))));
  }
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kStations; ++i) {
    threads.emplace_back([&, i] {
      // Each request names its own station, since the answer goes to the station named and not
      // back along the connection.
      auto request = Request(kGetSystemInfo, u"PC" + platform::Utf8ToWide(std::to_string(i)));
      request->Number1 = 1;
      request->Text5 = u"A";
      request->Text6 = u"A";
      for (int round = 0; round < kRounds; ++round) {
        // A thread that cannot send gives up quietly; its missing rounds show in the final count.
        if (!stations[i]->SendObject(kSystemDataServiceId, *request)) return;
        auto reply = stations[i]->ReceiveObject(30000);
        auto* data = dynamic_cast<CD_CSysSystem_Data*>(reply.get());
        if (data != nullptr && data->Text6 == u"TRUE") ++accepted;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Read only after all threads have been joined, so no change is still under way when the record
  // is loaded below.
  EXPECT_EQ(accepted.load(), kStations * kRounds);
  TransportPassword record;
  record.Load();
  EXPECT_TRUE(record.IsDigest());
  EXPECT_TRUE(record.Matches(u"A"));
}

std::vector<std::u16string> LogTexts() {
  std::vector<std::u16string> texts;
  // Gathers the diagnostic text of the records still in the buffer; records without that field are
  // passed over.
  LogServer::Instance()->Buffer().ForEach([&](const CLogRec& r) {
    if (const CLogField* f = r.FindField(kFieldIdDiagnostic)) texts.push_back(f->GetText());
  });
  return texts;
}

TEST_F(PasswordTest, EmptyPasswordIsAnnouncedAndNoPasswordIsEverLogged) {
  // The records are read from the buffer: the writer must not take them into
  // a file first, however slowly the test runs.
  std::string profile = kProfile;
  // Put in front of Modul4 so that the entry falls into [SYS_REMOTE], the section that line
  // belongs to.
  profile.insert(profile.find("Modul4"), "LOGLogUpdateTime=3600000\r\n");
  WriteProfile(profile);
  LogServer::Instance()->Params().SetModuleMask(kModuleTamrix, 0xFF);
  // The log server is shared by the whole process. Emptying its buffer before the start keeps
  // records of earlier tests out of the search while those of the start itself are kept.
  LogServer::Instance()->Buffer().RemoveAll();
  StartService();
  auto pc = Station();
  auto change = Request(kGetSystemInfo);
  change->Number1 = 1;
  change->Text6 = u"TopSecret42";
  auto reply = Ask(*pc, change);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Text6, u"TRUE");
  bool announced = false;
  for (const auto& t : LogTexts()) {
    if (t.find(u"every station may use every request") != std::u16string::npos) announced = true;
    // Every record is searched, including those after the announcement, so the loop must not stop
    // once that is found.
    EXPECT_EQ(t.find(u"TopSecret42"), std::u16string::npos);
  }
  EXPECT_TRUE(announced);
}

}  // namespace

// --- file packets ------------------------------------------------------------

namespace {

class FilesTest : public ServiceTest {
 protected:
  void SetUp() override {
    // The base writes kProfile on its own, so it has to run before the longer text below replaces
    // it.
    ServiceTest::SetUp();
    WriteProfile(std::string(kProfile) +
                 "[SYS_REMOTE]\r\nFILEPauseContents=0\r\nFILEPauseList=0\r\n"
                 "FILEPauseCompare=0\r\n");
    std::filesystem::create_directories(root_ / "src");
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
      // Each file's content holds its own name, so a packet stored under the wrong target shows up
      // when the file is read.
      std::ofstream(root_ / ("src/" + std::string(name)), std::ios::binary)
          << "content of " << name;
    }
  }
  // A packet of a file of the root, aimed at targetDir.
  static CD_CBackupFile* Packet(std::u16string_view source,
                                std::optional<std::u16string_view> targetDir,
                                bool withContents = true) {
    // Returned as a raw pointer because Objects.AddTail is given one; the tests do not delete a
    // packet after adding it.
    auto* packet = new CD_CBackupFile;
    // The ASSERT macros return without a value and cannot be used in a function that returns a
    // packet, so a failed load is only recorded here.
    EXPECT_TRUE(packet->LoadFromFile(source, targetDir, withContents, kActionNone, std::nullopt));
    return packet;
  }
};

TEST_F(FilesTest, StoreAnswersOnceWithTheLastPacketsResult) {
  StartService();
  auto pc = Station();
  auto store = Request(kStoreFiles);
  store->Echo = 77;
  store->Objects.AddTail(Packet(u"\\src\\a.txt", u"\\Prj\\"));
  store->Objects.AddTail(Packet(u"\\src\\b.txt", u"\\Prj\\"));
  CD_CBackupFile* third = Packet(u"\\src\\c.txt", u"\\Prj\\");
  // Replaces the target set by the load, so that the last packet carries a letter to repair:
  // 0xFFE4 is to arrive as U+00E4.
  third->targetPath = u"\\Prj\\\uFFE4.txt";  // an umlaut as an 8-bit station sends it
  store->Objects.AddTail(third);
  auto reply = Ask(*pc, store);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Kind, kStoreFiles);
  EXPECT_EQ(reply->Echo, 77u);
  EXPECT_EQ(reply->Status, 1u);
  // Text3 and Text4 name the third packet's source and its repaired target; the first two packets
  // show only in the files they left.
  EXPECT_EQ(reply->Text3, u"\\src\\c.txt");
  EXPECT_EQ(reply->Text4, u"\\Prj\\\u00e4.txt");
  EXPECT_EQ(ReadFile("Prj/a.txt"), "content of a.txt");
  EXPECT_EQ(ReadFile("Prj/b.txt"), "content of b.txt");
  // 0xC3 0xA4 is U+00E4 in UTF-8, the form the name takes in the file system.
  EXPECT_EQ(ReadFile("Prj/\xC3\xA4.txt"), "content of c.txt");
  auto next = Ask(*pc, Request(kIdentify));  // no second answer came before it
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->Kind, kIdentify);

  auto outside = Request(kStoreFiles);
  CD_CBackupFile* escape = Packet(u"\\src\\a.txt", u"\\");
  // Loaded with a target inside the root and then pointed above it. The refusal comes back as
  // Status 0, where the store above gave 1.
  escape->targetPath = u"..\\..\\escape.txt";
  outside->Objects.AddTail(escape);
  auto refused = Ask(*pc, outside);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Status, 0u);
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::path(root_.path()).parent_path() / "escape.txt"));
}

TEST_F(FilesTest, ReadCollectsFilesAndDirectories) {
  StartService();
  auto pc = Station();
  auto read = Request(kReadFiles);
  auto* file = new CD_CBackupFile;
  file->sourcePath = u"\\src\\a.txt";
  file->targetPath = u"\\Station\\";
  read->Objects.AddTail(file);
  auto* folder = new CD_CBackupFile;
  folder->sourcePath = u"\\src";
  folder->targetPath = u"\\Station\\";
  read->Objects.AddTail(folder);
  auto reply = Ask(*pc, read);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Kind, kReadFiles);
  EXPECT_EQ(reply->Station, platform::ResolveHostName());
  // One packet for a.txt itself and three for the files in \src. The file asked for both ways
  // comes twice.
  ASSERT_EQ(reply->Objects.GetCount(), 4u);
  auto* first = dynamic_cast<CD_CBackupFile*>(reply->Objects.GetHead());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->targetPath, u"\\Station\\a.txt");
  EXPECT_EQ(first->content.GetLength(), std::string("content of a.txt").size());
}

TEST_F(FilesTest, CompareMarksDifferingPacketsOrOnlyCleansUp) {
  std::filesystem::create_directories(root_ / "Prj");
  std::filesystem::copy_file(root_ / "src/a.txt", root_ / "Prj/a.txt");
  // Lies in the folder the packets aim at but is named by none of them, which makes it a leftover
  // for the compare to remove.
  std::ofstream(root_ / "Prj/old.ZPP") << "stale";
  StartService();
  auto pc = Station();
  auto compare = Request(kCompareFiles);
  compare->Echo = 5;
  // Both packets are loaded without contents, yet the compare below still tells the file that
  // matches from the one that does not.
  CD_CBackupFile* same = Packet(u"\\Prj\\a.txt", u"\\Prj\\", false);
  compare->Objects.AddTail(same);
  CD_CBackupFile* missing = Packet(u"\\src\\b.txt", u"\\Prj\\", false);
  compare->Objects.AddTail(missing);
  auto reply = Ask(*pc, compare);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Kind, kCompareFiles);
  EXPECT_EQ(reply->Echo, 5u);  // the request itself comes back
  ASSERT_EQ(reply->Objects.GetCount(), 2u);
  auto it = reply->Objects.begin();
  // The packets come back in the order they were added: a.txt matches its copy in Prj and gets 0,
  // b.txt has no copy there and gets 1.
  EXPECT_EQ(static_cast<CD_CBackupFile*>(*it++)->differs, 0);
  EXPECT_EQ(static_cast<CD_CBackupFile*>(*it)->differs, 1);
  EXPECT_FALSE(Exists("Prj/old.ZPP"));  // no packet holds it

  std::ofstream(root_ / "Prj/other.ZPP") << "stale";
  auto cleanUp = Request(kCompareFiles);
  CD_CBackupFile* only = Packet(u"\\Prj\\a.txt", u"\\Prj\\", false);
  // This action on the packet turns the compare into a clean-up alone: the leftover goes, the file
  // the packet names stays, and no answer is sent.
  only->action = kActionCleanUpOnly;
  cleanUp->Objects.AddTail(only);
  EXPECT_TRUE(GetsNoReply(*pc, cleanUp));
  EXPECT_FALSE(Exists("Prj/other.ZPP"));
  EXPECT_TRUE(Exists("Prj/a.txt"));
}

}  // namespace
