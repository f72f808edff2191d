// The Transport Service dialog's behaviour without a display: its settings,
// its states and what each event does to the host and the profile.
#include "app/service_assembly.h"
#include "app/transport_service_controller.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "orvelaTamrixLog/log_classes.h"
#include "platform/text.h"
#include "platform/window.h"
#include "sysdata/main_window.h"
#include "sysdata/sysdata_records.h"
#include "tests/support/device_root.h"
#include "tests/support/hostile_texts.h"

// Stands outside the unnamed namespace so that it has external linkage and can be called from
// another source file of the test program.
void RegisterClassesForTests() {
  RegisterSysdataClasses();
  RegisterLogClasses();
}

namespace {

using Controls = TransportServiceController::Controls;

// One event sent to the controller. The text matters for kType alone and stays empty in the other
// steps.
struct Step {
  enum Kind { kInit, kType, kStart, kStop, kExit } kind;
  std::u16string text;
};

const Step kInit{Step::kInit, u""};
const Step kStart{Step::kStart, u""};
const Step kStop{Step::kStop, u""};
const Step kExit{Step::kExit, u""};
Step Type(std::u16string text) { return {Step::kType, std::move(text)}; }

// What the controls show in each state (Browse visible or not).
Controls Stopped(bool browseVisible) { return {true, false, true, browseVisible, true}; }
// Running turns around every enabled state but leaves the visibility of Browse as it was, since
// that comes from the profile and the screen width.
Controls Running(bool browseVisible) { return {false, true, false, browseVisible, false}; }

// One run of the dialog: the profile it finds, the events in order and what must hold afterwards.
// For example, with INIT=1 and the steps kInit, Type(B), kExit, one host is made with the stored
// A, and Exit then stops it and stores B.
struct Case {
  const char* name;
  std::string settings;  // lines of section SYS_REMOTE
  int screenWidth;
  std::vector<Step> steps;
  // False only for INIT=0, where Initialise tells the caller not to go on with the dialog.
  bool initialiseGoesOn;
  // One entry for each start that took effect. A start while running adds none, and a start after
  // a stop adds a second entry.
  std::vector<std::u16string> hostsMade;  // connection strings, in order
  Controls controls;
  int templateId;
  // The CONFIG line in the profile afterwards; nullopt: the file is unchanged.
  std::optional<std::string> storedConfig;
};

class ControllerTest : public DeviceRootTest {
 protected:
  // Replaces the whole file, so nothing that one case stored reaches the next. Binary mode keeps
  // the \r\n line ends exactly as written, which the byte comparisons later depend on.
  void WriteProfile(const std::string& settings) {
    std::ofstream out(root_ / "ORVELA6.INI", std::ios::binary);
    out << "[SYS_REMOTE]\r\n" << settings;
  }
  std::string ReadProfile() {
    std::ifstream in(root_ / "ORVELA6.INI", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Makes real hosts and notes the connection each was made with.
  TransportServiceController::HostFactory RecordingFactory() {
    return [this](std::u16string_view connection) {
      // Stores a string of its own, because the view may not outlive the call.
      hostsMade_.emplace_back(connection);
      return MakeServiceHost(true, connection);
    };
  }

  std::vector<std::u16string> hostsMade_;
};

// Every connection string here names no device: the host has no transport.
const Case kCases[] = {
    {"Init0EndsAtOnceWithoutSavingConfig",
     "CONFIG=DEVICE=A;\r\nINIT=0\r\n",
     800,
     {Type(u"DEVICE=TYPED;"), kInit},
     false,
     {},
     Stopped(false),
     102,
     std::nullopt},
    {"Init1StartsWithTheStoredConfiguration",
     "CONFIG=DEVICE=A;\r\nINIT=1\r\n",
     800,
     {kInit},
     true,
     {u"DEVICE=A;"},
     Running(false),
     102,
     std::nullopt},
    {"OtherInitWaitsForTheOperator",
     "CONFIG=DEVICE=A;\r\nINIT=7\r\n",
     800,
     {kInit},
     true,
     {},
     Stopped(false),
     102,
     std::nullopt},
    {"TypedStringIsUsedByStartAndStoredByExit",
     "CONFIG=DEVICE=A;\r\n",
     800,
     {kInit, Type(u"DEVICE=TYPED;PORT=7;"), kStart, kExit},
     true,
     {u"DEVICE=TYPED;PORT=7;"},
     Stopped(false),
     102,
     "CONFIG=DEVICE=TYPED;PORT=7;"},
    {"ExitWhileRunningStopsAndStores",
     "CONFIG=DEVICE=A;\r\nINIT=1\r\n",
     800,
     {kInit, Type(u"DEVICE=B;"), kExit},
     true,
     {u"DEVICE=A;"},
     Stopped(false),
     102,
     "CONFIG=DEVICE=B;"},
    {"StartWhileRunningDoesNothing",
     "CONFIG=DEVICE=A;\r\n",
     800,
     {kInit, kStart, Type(u"DEVICE=B;"), kStart},
     true,
     {u"DEVICE=A;"},
     Running(false),
     102,
     std::nullopt},
    {"StopWhileStoppedDoesNothing",
     "CONFIG=DEVICE=A;\r\n",
     800,
     {kInit, kStop},
     true,
     {},
     Stopped(false),
     102,
     std::nullopt},
    {"StopThenStartMakesANewHost",
     "CONFIG=DEVICE=A;\r\n",
     800,
     {kInit, kStart, kStop, Type(u"DEVICE=B;"), kStart},
     true,
     {u"DEVICE=A;", u"DEVICE=B;"},
     Running(false),
     102,
     std::nullopt},
    {"Browse1On480PixelsHidesBrowseAndTakesTheNarrowTemplate",
     "CONFIG=DEVICE=A;\r\nBROWSE=1\r\n",
     480,
     {kInit},
     true,
     {},
     Stopped(false),
     104,
     std::nullopt},
    {"Browse1On640PixelsShowsBrowse",
     "CONFIG=DEVICE=A;\r\nBROWSE=1\r\n",
     640,
     {kInit, kStart},
     true,
     {u"DEVICE=A;"},
     Running(true),
     102,
     std::nullopt},
    {"MissingConfigStartsWithTheProfileDefault",
     "INIT=1\r\n",
     800,
     {kInit},
     true,
     {u"INI-Fehler"},
     Running(false),
     102,
     std::nullopt},
    {"ConfigOf150CharactersReadsAsTheDefault",
     "CONFIG=" + std::string(150, 'X') + "\r\nINIT=1\r\n",
     800,
     {kInit},
     true,
     {u"INI-Fehler"},
     Running(false),
     102,
     std::nullopt},
};

TEST_F(ControllerTest, Cases) {
  // The cases share one fixture, so the profile and hostsMade_ are set afresh for each. A CONFIG
  // that is missing and one of 150 characters give the same result, the default text INI-Fehler,
  // which is then used as a connection like any other.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteProfile(c.settings);
    std::string before = ReadProfile();
    hostsMade_.clear();
    bool goesOn = true;
    {
      // Lives in an inner block so that it is destroyed before the profile is read back: a write
      // made while it is being destroyed would be noticed too.
      TransportServiceController controller(c.screenWidth, RecordingFactory());
      for (const Step& step : c.steps) {
        switch (step.kind) {
          case Step::kInit:
            goesOn = controller.Initialise();
            break;
          case Step::kType:
            controller.SetComboText(step.text);
            break;
          case Step::kStart:
            controller.Start();
            break;
          case Step::kStop:
            controller.Stop();
            break;
          case Step::kExit:
            controller.Exit();
            break;
        }
      }
      EXPECT_EQ(goesOn, c.initialiseGoesOn);
      // The stop button is enabled exactly while a host runs, so the expected button state also
      // serves as the expected running state.
      EXPECT_EQ(controller.IsRunning(), c.controls.stopEnabled);
      EXPECT_EQ(controller.controls(), c.controls);
      EXPECT_EQ(controller.templateId(), c.templateId);
    }
    EXPECT_EQ(hostsMade_, c.hostsMade);
    std::string after = ReadProfile();
    if (c.storedConfig) {
      // The line ends on both sides make this match a complete line. There is always one in front,
      // because the section heading is the first line of the file.
      EXPECT_NE(after.find("\r\n" + *c.storedConfig + "\r\n"), std::string::npos) << after;
    } else {
      // Without a stored CONFIG the file must be the same byte for byte. Typing alone changes
      // nothing; it is Exit that stores.
      EXPECT_EQ(after, before);
    }
  }
}

TEST_F(ControllerTest, ComboListIsTheConfigurationAndTheFiveFixedConnections) {
  WriteProfile("CONFIG=DEVICE=TCP/IP;PORT=5000;\r\n");
  TransportServiceController controller(800, RecordingFactory());
  ASSERT_TRUE(controller.Initialise());
  // The value itself contains equals signs, so it has to be cut at the first one after CONFIG and
  // kept whole from there.
  EXPECT_EQ(controller.comboText(), u"DEVICE=TCP/IP;PORT=5000;");
  // The stored configuration comes first, followed by the fixed connections. DEVICE=TCP/IP; stays
  // in the list as an entry of its own, since it is not the same text as the one with a port.
  EXPECT_EQ(controller.comboList(),
            (std::vector<std::u16string>{u"DEVICE=TCP/IP;PORT=5000;", u"DEVICE=SERIELL;PORT=COM1;",
                                         u"DEVICE=SERIELL;PORT=COM2;", u"DEVICE=SERIELL;PORT=COM3;",
                                         u"DEVICE=SERIELL;PORT=COM4;", u"DEVICE=TCP/IP;"}));
}

// No profile is written here. Initialise still goes on and Start still runs, but Exit must not
// create the file.
TEST_F(ControllerTest, ExitWithoutAProfileStoresNothingAndStillStops) {
  TransportServiceController controller(800, RecordingFactory());
  ASSERT_TRUE(controller.Initialise());
  controller.Start();
  controller.Exit();
  EXPECT_FALSE(controller.IsRunning());
  EXPECT_FALSE(std::filesystem::exists(root_ / "ORVELA6.INI"));
}

// Exit stores what was typed as CONFIG: a typed text must not start a line or
// a section of the profile.
TEST_F(ControllerTest, ExitNeverLetsTheTypedTextStartALine) {
  // A second section follows CONFIG, so a text that broke out of its line would change what comes
  // after it, and the comparison of the whole file would show that.
  const std::string before = "[SYS_REMOTE]\r\nCONFIG=DEVICE=TCP/IP;\r\n[TRANSPASS]\r\nKEY=\r\n";
  for (const HostileText& h : HostileTexts()) {
    // The stream is a temporary that closes the file at the end of this statement, before the
    // controller reads it.
    std::ofstream(root_ / "ORVELA6.INI", std::ios::binary) << before;
    {
      TransportServiceController controller(800, RecordingFactory());
      // Initialise is not called, so Exit has to store the typed text without it.
      controller.SetComboText(h.text);
      controller.Exit();
    }
    // An empty stored text means that Exit leaves the profile as it was. Otherwise only the CONFIG
    // line changes.
    std::string expected =
        h.stored.empty() ? before
                         : "[SYS_REMOTE]\r\nCONFIG=" + h.stored + "\r\n[TRANSPASS]\r\nKEY=\r\n";
    EXPECT_EQ(ReadProfile(), expected) << h.name;
  }
}

// The controller is the program's main window while it lives: message 0x401
// to that window starts the updater from the program's folder.
TEST_F(ControllerTest, MainWindowStartsTheUpdaterWhileTheControllerLives) {
  Install(ORV_UPDATER_STANDIN, "UpdateCE.exe");
  {
    TransportServiceController controller(800, RecordingFactory());
    ASSERT_NE(controller.mainWindow(), nullptr);
    ASSERT_EQ(MainWindowHandle(), controller.mainWindow()->handle());
    ASSERT_TRUE(platform::CurrentWindows().Post(MainWindowHandle(), 0x0401, 0, 0));
    // The updater is a program of its own, and its file appears some time after the message was
    // posted, so the test polls for it.
    EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(root_ / "UpdaterRuns.txt"); }));
  }
  // The controller's destruction must clear the handle, or later messages would go to a window
  // that is gone.
  EXPECT_EQ(MainWindowHandle(), 0u);
}

}  // namespace
