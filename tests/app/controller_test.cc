// The Transport Service dialog's behaviour without a display: its settings,
// its states and what each event does to the host and the profile.
#include "app/service_assembly.h"
#include "app/transport_service_controller.h"
#include "core/transport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "orvelaTamrixLog/log_classes.h"
#include "platform/serial_port.h"
#include "platform/text.h"
#include "platform/window.h"
#include "sysdata/main_window.h"
#include "sysdata/sysdata_records.h"
#include "tests/support/device_root.h"
#include "tests/support/hostile_texts.h"

void RegisterClassesForTests() {
  RegisterSysdataClasses();
  RegisterLogClasses();
}

namespace {

using Controls = TransportServiceController::Controls;

// Serves without a socket or a line, except on the one port said to be taken.
class StandInTransport : public Transport {
 public:
  explicit StandInTransport(std::u16string_view connection)
      : Transport(1, std::u16string(connection)) {}
  // The answer depends on the connection text alone, so a script brings about a failed start just
  // by naming the port. The third field is the place that the controller's status line names.
  ServingStatus Status() const override {
    // The closing semicolon belongs to the match: PORT=7999; fails, while PORT=79991; would still
    // serve.
    if (ConnectionString().find(u"PORT=7999;") != std::u16string::npos) {
      return {false, ServeCause::kPortInUse, "TCP port 7999 on all addresses", "", false};
    }
    return {true, ServeCause::kNone, "the stand-in", "", false};
  }
};

// One event of a script. Only kType uses the text; the other kinds leave it empty.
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
// Four flags are the reverse of Stopped. browseVisible passes through in both, because running
// disables Browse but does not hide it.
Controls Running(bool browseVisible) { return {false, true, false, browseVisible, false}; }

// One script with its starting settings and the state expected after its last step. States passed
// on the way are not compared, so a script has to end in the one it is about.
struct Case {
  const char* name;
  std::string settings;  // lines of section SYS_REMOTE
  int screenWidth;
  std::vector<Step> steps;
  // The value Initialise returned, false where INIT=0 ends the run at once.
  bool initialiseGoesOn;
  std::vector<std::u16string> hostsMade;  // connection strings, in order
  Controls controls;
  int templateId;
  // The CONFIG line in the profile afterwards; nullopt: the file is unchanged.
  std::optional<std::string> storedConfig;
};

class ControllerTest : public DeviceRootTest {
 protected:
  // Opening the stream empties an earlier profile, so a case sees only its own lines. Binary mode
  // keeps \r\n exactly as written, which the byte comparisons rely on.
  void WriteProfile(const std::string& settings) {
    std::ofstream out(root_ / "ORVELA6.INI", std::ios::binary);
    out << "[SYS_REMOTE]\r\n" << settings;
  }
  // The whole file with its line ends untouched; a file that cannot be opened reads as an empty
  // text.
  std::string ReadProfile() {
    std::ifstream in(root_ / "ORVELA6.INI", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Makes real hosts over a stand-in transport and notes the connection
  // each was made with. A connection with PORT=7999 finds its port in use.
  TransportServiceController::HostFactory RecordingFactory() {
    // The lambda holds the fixture's address, so it must not be called after the test ends. The
    // connection is noted before the host is made, and therefore a start that fails on a busy port
    // is listed too.
    return [this](std::u16string_view connection) {
      hostsMade_.emplace_back(connection);
      return MakeServiceHost(true, std::make_unique<StandInTransport>(connection));
    };
  }

  std::vector<std::u16string> hostsMade_;
};

// INIT=1 starts within Initialise, INIT=0 makes it return false, and 7 or no entry waits for
// Start. Only the rows with kExit expect a changed profile. A connection typed while running
// leaves the host alone: ExitWhileRunning makes one host for port 7001, yet stores 7002. An empty
// hostsMade after a start means the text was turned down before the factory was called, as with
// port 99999. The narrow template 104 goes with 480 pixels; 640 and 800 take 102.
const Case kCases[] = {
    {"Init0EndsAtOnceWithoutSavingConfig",
     "CONFIG=DEVICE=TCP/IP;PORT=7001;\r\nINIT=0\r\n",
     800,
     {Type(u"DEVICE=SERIELL;PORT=COM3;"), kInit},
     false,
     {},
     Stopped(false),
     102,
     std::nullopt},
    {"Init1StartsWithTheStoredConfiguration",
     "CONFIG=DEVICE=TCP/IP;PORT=7001;\r\nINIT=1\r\n",
     800,
     {kInit},
     true,
     {u"DEVICE=TCP/IP;PORT=7001;"},
     Running(false),
     102,
     std::nullopt},
    {"OtherInitWaitsForTheOperator",
     "CONFIG=DEVICE=TCP/IP;PORT=7001;\r\nINIT=7\r\n",
     800,
     {kInit},
     true,
     {},
     Stopped(false),
     102,
     std::nullopt},
    {"TypedStringIsUsedByStartAndStoredByExit",
     "CONFIG=DEVICE=TCP/IP;PORT=7001;\r\n",
     800,
     {kInit, Type(u"DEVICE=SERIELL;PORT=COM2;"), kStart, kExit},
     true,
     {u"DEVICE=SERIELL;PORT=COM2;"},
     Stopped(false),
     102,
     "CONFIG=DEVICE=SERIELL;PORT=COM2;"},
    {"ExitWhileRunningStopsAndStores",
     "CONFIG=DEVICE=TCP/IP;PORT=7001;\r\nINIT=1\r\n",
     800,
     {kInit, Type(u"DEVICE=TCP/IP;PORT=7002;"), kExit},
     true,
     {u"DEVICE=TCP/IP;PORT=7001;"},
     Stopped(false),
     102,
     "CONFIG=DEVICE=TCP/IP;PORT=7002;"},
    {"StartWhileRunningDoesNothing",
     "CONFIG=DEVICE=TCP/IP;PORT=7001;\r\n",
     800,
     {kInit, kStart, Type(u"DEVICE=TCP/IP;PORT=7002;"), kStart},
     true,
     {u"DEVICE=TCP/IP;PORT=7001;"},
     Running(false),
     102,
     std::nullopt},
    {"StopWhileStoppedDoesNothing",
     "CONFIG=DEVICE=TCP/IP;PORT=7001;\r\n",
     800,
     {kInit, kStop},
     true,
     {},
     Stopped(false),
     102,
     std::nullopt},
    {"StopThenStartMakesANewHost",
     "CONFIG=DEVICE=TCP/IP;PORT=7001;\r\n",
     800,
     {kInit, kStart, kStop, Type(u"DEVICE=TCP/IP;PORT=7002;"), kStart},
     true,
     {u"DEVICE=TCP/IP;PORT=7001;", u"DEVICE=TCP/IP;PORT=7002;"},
     Running(false),
     102,
     std::nullopt},
    {"Browse1On480PixelsHidesBrowseAndTakesTheNarrowTemplate",
     "CONFIG=DEVICE=TCP/IP;PORT=7001;\r\nBROWSE=1\r\n",
     480,
     {kInit},
     true,
     {},
     Stopped(false),
     104,
     std::nullopt},
    {"Browse1On640PixelsShowsBrowse",
     "CONFIG=DEVICE=TCP/IP;PORT=7001;\r\nBROWSE=1\r\n",
     640,
     {kInit, kStart},
     true,
     {u"DEVICE=TCP/IP;PORT=7001;"},
     Running(true),
     102,
     std::nullopt},
    // The profile default names no device: nothing is started, and the
    // dialog stays stopped rather than show a service that is not there.
    {"MissingConfigStartsNothingWithTheProfileDefault",
     "INIT=1\r\n",
     800,
     {kInit},
     true,
     {},
     Stopped(false),
     102,
     std::nullopt},
    {"ConfigOf150CharactersReadsAsTheDefault",
     "CONFIG=" + std::string(150, 'X') + "\r\nINIT=1\r\n",
     800,
     {kInit},
     true,
     {},
     Stopped(false),
     102,
     std::nullopt},
    {"APortInUseLeavesTheDialogStoppedWithStartEnabled",
     "CONFIG=DEVICE=TCP/IP;PORT=7999;\r\n",
     800,
     {kInit, kStart},
     true,
     {u"DEVICE=TCP/IP;PORT=7999;"},
     Stopped(false),
     102,
     std::nullopt},
    // Exit stores the box's text as it always did, even one that cannot
    // work; the status line has said what is wrong with it.
    {"ExitStoresEvenATextThatCannotWork",
     "CONFIG=DEVICE=TCP/IP;PORT=7001;\r\n",
     800,
     {kInit, Type(u"DEVICE=TCP/IP;PORT=99999;"), kStart, kExit},
     true,
     {},
     Stopped(false),
     102,
     "CONFIG=DEVICE=TCP/IP;PORT=99999;"},
};

TEST_F(ControllerTest, Cases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteProfile(c.settings);
    // Read back from the disk rather than rebuilt from the settings, so the later comparison is
    // between two readings of the same file.
    std::string before = ReadProfile();
    // One fixture object serves the whole table, so the connections of the previous row have to go
    // first.
    hostsMade_.clear();
    bool goesOn = true;
    {
      // The controller lives in a block of its own: it is gone before the profile is read again,
      // so anything written while it is destroyed would be noticed too.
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
      // Stop is enabled exactly while a host is running, so one expected flag also gives the
      // expected IsRunning.
      EXPECT_EQ(controller.IsRunning(), c.controls.stopEnabled);
      EXPECT_EQ(controller.controls(), c.controls);
      EXPECT_EQ(controller.templateId(), c.templateId);
    }
    EXPECT_EQ(hostsMade_, c.hostsMade);
    std::string after = ReadProfile();
    if (c.storedConfig) {
      // The line breaks on both sides make this a whole-line match. The section header supplies
      // the first one, and a longer or shorter CONFIG value does not pass.
      EXPECT_NE(after.find("\r\n" + *c.storedConfig + "\r\n"), std::string::npos) << after;
    } else {
      EXPECT_EQ(after, before);
    }
  }
}

TEST_F(ControllerTest, TheStatusSaysWhetherItServesAndWhyNot) {
  WriteProfile("CONFIG=DEVICE=TCP/IP;PORT=7001;\r\n");
  TransportServiceController controller(800, RecordingFactory());
  ASSERT_TRUE(controller.Initialise());
  EXPECT_EQ(controller.StatusText(), u"Not serving.");
  ASSERT_TRUE(controller.Start());
  EXPECT_EQ(controller.StatusText(), u"Serving stations on the stand-in.");
  controller.Stop();
  // The same controller goes on after Stop, so the next status must replace the serving one and
  // not add to it.
  controller.SetComboText(u"DEVICE=TCP/IP;PORT=7999;");
  EXPECT_FALSE(controller.Start());
  EXPECT_EQ(controller.StatusText(),
            u"Not serving on TCP port 7999 on all addresses: the port is in use by another "
            u"program.");
  // COM0 lies just below the accepted range. The message quotes the typed port, since no transport
  // exists that could name a place.
  controller.SetComboText(u"DEVICE=SERIELL;PORT=COM0;");
  EXPECT_FALSE(controller.Start());
  EXPECT_EQ(controller.StatusText(),
            u"Not serving: PORT \"COM0\" is not a serial port (COM1 to COM256).");
}

// Ports whose device node is missing are marked; the TCP/IP entries never are.
TEST_F(ControllerTest, TheListMarksSerialPortsWithoutADevice) {
  std::string present = root_ / "tty-here";
  std::ofstream(present) << "";
  WriteProfile("CONFIG=DEVICE=TCP/IP;\r\n");
  // COM2's node is a plain file, no device; COM3's a character device.
  platform::SetSerialDeviceResolver([present](int n) {
    // COM1 and COM4 fall to the last path, which does not exist, so they cover the missing node
    // beside the wrong kind of node.
    return n == 2 ? present : n == 3 ? std::string("/dev/null") : std::string("/nonexistent");
  });
  TransportServiceController controller(800, RecordingFactory());
  // Reset before the list is read: the marks were worked out while the controller was constructed.
  // The resolver is a process-wide setting and would otherwise still answer in later tests.
  platform::SetSerialDeviceResolver(nullptr);
  // The order is the configured connection, COM1 to COM4, then the fixed TCP/IP entry. Only COM3
  // has a character device, which gives the true in fourth place.
  EXPECT_EQ(controller.comboDevicePresent(),
            (std::vector<bool>{true, false, false, true, false, true}));
}

TEST_F(ControllerTest, ComboListIsTheConfigurationAndTheFiveFixedConnections) {
  // Port 5000 tells the configured entry apart from the fixed TCP/IP entry at the end of the list.
  WriteProfile("CONFIG=DEVICE=TCP/IP;PORT=5000;\r\n");
  TransportServiceController controller(800, RecordingFactory());
  ASSERT_TRUE(controller.Initialise());
  EXPECT_EQ(controller.comboText(), u"DEVICE=TCP/IP;PORT=5000;");
  EXPECT_EQ(controller.comboList(),
            (std::vector<std::u16string>{u"DEVICE=TCP/IP;PORT=5000;", u"DEVICE=SERIELL;PORT=COM1;",
                                         u"DEVICE=SERIELL;PORT=COM2;", u"DEVICE=SERIELL;PORT=COM3;",
                                         u"DEVICE=SERIELL;PORT=COM4;", u"DEVICE=TCP/IP;"}));
}

TEST_F(ControllerTest, ExitWithoutAProfileStoresNothingAndStillStops) {
  TransportServiceController controller(800, RecordingFactory());
  ASSERT_TRUE(controller.Initialise());
  controller.Start();
  controller.Exit();
  EXPECT_FALSE(controller.IsRunning());
  // Storing CONFIG changes an existing profile but must not create one.
  EXPECT_FALSE(std::filesystem::exists(root_ / "ORVELA6.INI"));
}

// Exit stores what was typed as CONFIG: a typed text must not start a line or
// a section of the profile.
TEST_F(ControllerTest, ExitNeverLetsTheTypedTextStartALine) {
  // TRANSPASS follows directly, so a typed line break that got through could place a section or a
  // KEY entry of its own in the file.
  const std::string before = "[SYS_REMOTE]\r\nCONFIG=DEVICE=TCP/IP;\r\n[TRANSPASS]\r\nKEY=\r\n";
  for (const HostileText& h : HostileTexts()) {
    std::ofstream(root_ / "ORVELA6.INI", std::ios::binary) << before;
    {
      TransportServiceController controller(800, RecordingFactory());
      controller.SetComboText(h.text);
      controller.Exit();
    }
    // An empty stored form means that the text is refused and the old CONFIG stays. The whole file
    // is compared, so an extra line anywhere fails the test.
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
    // Asserted, not just expected, because the next line goes through this pointer.
    ASSERT_NE(controller.mainWindow(), nullptr);
    ASSERT_EQ(MainWindowHandle(), controller.mainWindow()->handle());
    ASSERT_TRUE(platform::CurrentWindows().Post(MainWindowHandle(), 0x0401, 0, 0));
    // Post returns before the message is handled and the updater has run, so the test waits for
    // the file that shows the run.
    EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(root_ / "UpdaterRuns.txt"); }));
  }
  // Destroying the controller has to clear the handle, or later messages would go to a window that
  // no longer exists.
  EXPECT_EQ(MainWindowHandle(), 0u);
}

}  // namespace
