// The forwarder against a real rsyslogd on loopback: what arrives in its
// output file, byte for byte; a collector that goes away and comes back; a
// panel restarted meanwhile; the bound of the queue; TLS with a CA made
// here; UDP; and the log server's writer handing its records over.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "orvelaTamrixLog/LogCliLib/LogCmd.h"
#include "orvelaTamrixLog/LogSrv.h"
#include "orvelaTamrixLog/log_field.h"
#include "orvelaTamrixLog/log_forwarder.h"
#include "orvelaTamrixLog/log_rec.h"
#include "platform/crypto_module.h"
#include "platform/devicefs.h"
#include "platform/text.h"
#include "tests/orvelaTamrixLog/rsyslog_collector.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_environment.h"
#include "tests/support/wait.h"

// Defined outside the unnamed namespace, so it has external linkage and code in another source
// file can call it.
void RegisterClassesForTests() { RegisterLogCmdClasses(); }

namespace {

using Input = RsyslogCollector::Input;

// 2024-03-05 10:11:12.345 UTC as a file time: (1709633472 s since 1970 +
// 11644473600 s from 1601) * 10^7 + 345 ms.
constexpr uint64_t kTime = 133541070723450000ULL;
// The UTF-8 byte order mark, which syslog (RFC 5424) puts before a message text in UTF-8. Here it
// also marks where the structured data ends and the text begins.
constexpr char kBom[] = "\xEF\xBB\xBF";

// Each test gets two fresh directories: the device root, under which the forwarder's queue folder
// lies, and one for the collector. Both are fixture members, so they outlive the forwarders and
// collectors that a test body declares.
class ForwardToRsyslogTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!RsyslogAvailable()) {
      GTEST_SKIP() << "rsyslogd is not installed at " << kRsyslogd
                   << " (Debian package rsyslog): the forwarder is not tried against it";
    }
    ASSERT_TRUE(platform::SetDeviceRoot(root_.path()));
  }

  static LogForwardSettings Settings(uint16_t port,
                                     platform::LinkKind kind = platform::LinkKind::kTcp) {
    // The queue bound keeps its default here. Tests that depend on the bound set queueMiB
    // themselves.
    LogForwardSettings s;
    s.host = "127.0.0.1";
    s.port = port;
    s.transport = kind;
    return s;
  }
  static LogForwardSource Source() {
    LogForwardSource s;
    s.stationName = "panel-7";
    s.programTitle = "orvsrv";
    s.origin = {0x7F000001, 4321};
    // Every forwarder configured from Source() under the same device root uses this queue folder.
    // The restart test relies on that; a test that needs separate queues has to change the name.
    s.queueFolder = u"\\FWDQ";
    return s;
  }
  // A record of source (10.0.0.1, 1234, 5) whose text is "record NNNNNN"
  // and padding.
  static std::unique_ptr<CLogRec> Numbered(int n, size_t padding = 0) {
    // The high 32 bits of the source arrive as the process id (1234), the low 32 bits as sink (5).
    // Module 1 is written as Net, and level 0xFF becomes severity informational.
    auto r = std::make_unique<CLogRec>(0x0A000001, uint64_t{1234} << 32 | 5, 1, 0xFF);
    // Adding 1000000 and cutting the first digit pads with zeros: 42 gives "1000042", then
    // "000042". Received expects exactly six digits, so n must stay below 1000000.
    std::string text =
        "record " + std::to_string(1000000 + n).substr(1) + std::string(padding, '.');
    // Field 39 becomes the message text after the byte order mark, not an f39 parameter.
    r->AddField(CLogField::Make(39, platform::AnsiToWide(text)));
    return r;
  }
  static void Offer(LogForwarder& forwarder, int from, int to, size_t padding = 0) {
    for (int i = from; i < to; ++i) forwarder.Offer(*Numbered(i, padding));
  }
  // The numbers of the "record N" messages, in the order they arrived.
  static std::vector<int> Received(const RsyslogCollector& collector) {
    std::vector<int> numbers;
    // With the byte order mark in the pattern only the start of a message text matches, so a line
    // without a numbered record, such as the notice about dropped records, is passed over.
    static const std::regex number("\xEF\xBB\xBFrecord ([0-9]{6})");
    for (const std::string& line : collector.Lines()) {
      std::smatch m;
      if (std::regex_search(line, m, number)) numbers.push_back(std::stoi(m[1]));
    }
    return numbers;
  }
  // Every number from..to-1 arrived (some perhaps twice), and in order of
  // their first arrival.
  static bool AllArrived(const std::vector<int>& got, int from, int to) {
    // Order plays no part in this result: 2, 0, 1 passes for the range 0 to 3, and numbers outside
    // the range are ignored. Tests that care about order compare Received or FirstArrivals with
    // Range. from must not exceed to, or the size wraps to a huge value.
    std::vector<bool> seen(static_cast<size_t>(to - from), false);
    for (int n : got) {
      if (n >= from && n < to) seen[static_cast<size_t>(n - from)] = true;
    }
    return std::find(seen.begin(), seen.end(), false) == seen.end();
  }
  static std::vector<int> FirstArrivals(const std::vector<int>& got) {
    // Keeps the first occurrence of each number, so 0, 1, 1, 2, 0 becomes 0, 1, 2. The search is
    // linear for each number, which suits hundreds of records rather than the burst of 150000.
    std::vector<int> first;
    for (int n : got) {
      if (std::find(first.begin(), first.end(), n) == first.end()) first.push_back(n);
    }
    return first;
  }
  static std::vector<int> Range(int from, int to) {
    std::vector<int> r;
    for (int i = from; i < to; ++i) r.push_back(i);
    return r;
  }

  TempDir root_;
  TempDir collectorDir_;
};

TEST_F(ForwardToRsyslogTest, FieldsSeverityStructuredDataAndUtf8TextArriveExactly) {
  RsyslogCollector collector(collectorDir_, Input::kTcp);
  ASSERT_TRUE(collector.Start());
  LogForwarder forwarder;
  forwarder.Configure(Settings(collector.port()), Source());

  const uint64_t source = uint64_t{1234} << 32 | 5;
  // Level 0x01 is sent as severity 3, so with facility local0 (16) the priority is 16 * 8 + 3 =
  // 131. Levels 0x80 and 0xFF below give severities 5 and 6, hence 133 and 134.
  CLogRec error(0x0A000001, source, 1, 0x01);
  error.SetThread(0x42);
  error.SetTime(kTime);
  error.AddField(CLogField::Make(3, "file.cc"));
  error.AddField(CLogField::Make(4, int32_t{12}, kFieldDecimal));
  // Holds the three characters that must be escaped inside a structured data value: the closing
  // bracket, the quote and the backslash. The text in field 39 has them too and must arrive
  // without escapes.
  error.AddField(CLogField::Make(26, std::u16string(u"conn]\"x\\")));
  error.AddField(CLogField::Make(39, std::u16string(u"Gr\u00FC\u00DFe \"q\" \\ ] \u65E5\u672C")));
  CLogRec titled(0x0A000001, source, 4, 0x80);
  titled.SetThread(0x42);
  titled.SetTime(kTime + 10000);  // one millisecond later
  titled.AddField(CLogField::Make(1, std::u16string(u"Client"), kFieldHeader));
  titled.AddField(CLogField::Make(49, "started"));
  CLogRec text(0x0A000001, source, 0, 0xFF);
  text.SetThread(0x42);
  // File times count 100 ns steps, so this adds 0.999 s. 12.345 s becomes 13.344 s, which also
  // tries the carry into the seconds.
  text.SetTime(kTime + 9990000);  // 999 ms later
  text.AddField(CLogField::Make(39, std::u16string(u"\u00E9t\u00E9")));
  // The address and process id equal the origin in Source(), which is what makes this the
  // program's own record and gives it the title "orvsrv".
  CLogRec own(0x7F000001, uint64_t{4321} << 32, 6, 0xFF);
  own.SetThread(7);
  own.SetTime(kTime);
  // The order of the offers matters. The error goes out before the source has a name and gets "-";
  // titled then brings "Client" in field 1, and text, which has no such field, must still be sent
  // under that name.
  forwarder.Offer(error);
  forwarder.Offer(titled);
  forwarder.Offer(text);
  forwarder.Offer(own);

  ASSERT_TRUE(WaitUntil([&] { return collector.Lines().size() >= 4; }));
  // Some literals are split after a hex escape because the escape would otherwise swallow a
  // following letter that is also a hex digit, as the "e" after \x9F.
  std::vector<std::string> expected = {
      // local0 * 8 + error
      "<131>1 2024-03-05T10:11:12.345Z panel-7 - 1234 Net [orvela@32473 host=\"10.0.0.1\" "
      "sink=\"5\" thread=\"0x00000042\" level=\"0x01\" f3=\"file.cc\" f4=\"12\" "
      "f26=\"conn\\]\\\"x\\\\\"] " +
          std::string(kBom) +
          "Gr\xC3\xBC\xC3\x9F"
          "e \"q\" \\ ] \xE6\x97\xA5\xE6\x9C\xAC",
      // notice; the program's name comes with the header field
      "<133>1 2024-03-05T10:11:12.346Z panel-7 Client 1234 Tamrix [orvela@32473 "
      "host=\"10.0.0.1\" sink=\"5\" thread=\"0x00000042\" level=\"0x80\" f1=\"Client\"] " +
          std::string(kBom) + "started",
      // informational, the name kept for the source
      "<134>1 2024-03-05T10:11:13.344Z panel-7 Client 1234 General [orvela@32473 "
      "host=\"10.0.0.1\" sink=\"5\" thread=\"0x00000042\" level=\"0xFF\"] " +
          std::string(kBom) + "\xC3\xA9t\xC3\xA9",
      // the program's own record: its title, no text (the collector's
      // template puts the blank before the message even so)
      "<134>1 2024-03-05T10:11:12.345Z panel-7 orvsrv 4321 Log [orvela@32473 "
      "host=\"127.0.0.1\" sink=\"0\" thread=\"0x00000007\" level=\"0xFF\"] ",
  };
  EXPECT_EQ(collector.Lines(), expected);
  LogForwardStatus status = forwarder.Status();
  EXPECT_TRUE(status.connected);
  EXPECT_EQ(status.sent, 4u);
  EXPECT_EQ(status.waiting, 0u);
}

TEST_F(ForwardToRsyslogTest, ACollectorStoppedForAWhileAndRestartedLosesNothing) {
  RsyslogCollector collector(collectorDir_, Input::kTcp);
  ASSERT_TRUE(collector.Start());
  LogForwarder forwarder;
  forwarder.Configure(Settings(collector.port()), Source());
  Offer(forwarder, 0, 200);
  ASSERT_TRUE(WaitUntil([&] { return AllArrived(Received(collector), 0, 200); }));
  // Makes sure the link is seen as up before the collector stops, so that the later wait for a
  // lost connection watches a real change.
  ASSERT_TRUE(WaitUntil([&] { return forwarder.Status().connected; }));

  collector.Stop();
  Offer(forwarder, 200, 500);
  // The next 200 records are offered only once the loss has been noticed, so the test covers both
  // records caught by the break and records offered while the link is known to be down.
  ASSERT_TRUE(WaitUntil([&] { return !forwarder.Status().connected; }));
  EXPECT_FALSE(forwarder.Status().lastError.empty());
  Offer(forwarder, 500, 700);
  ASSERT_TRUE(WaitUntil([&] { return forwarder.Status().waiting > 0; }));

  // The forwarder is not configured again, so it has to reconnect by itself to the port it was
  // given. The collector's output must also still hold the lines from before the stop, since the
  // check starts at 0.
  ASSERT_TRUE(collector.Start());
  ASSERT_TRUE(WaitUntil([&] { return AllArrived(Received(collector), 0, 700); }));
  // Records on their way when the link broke may be sent a second time, so only the first arrivals
  // have to be in unbroken order.
  EXPECT_EQ(FirstArrivals(Received(collector)), Range(0, 700));
  EXPECT_EQ(forwarder.Status().dropped, 0u);
}

TEST_F(ForwardToRsyslogTest, APanelRestartedWhileTheCollectorIsAwaySendsWhatWaitedAfterwards) {
  // Only constructed here, not started: the port is already needed for the settings, while nothing
  // listens on it yet.
  RsyslogCollector collector(collectorDir_, Input::kTcp);
  {
    LogForwarder before;
    before.Configure(Settings(collector.port()), Source());
    Offer(before, 0, 150);
    // All 150 must be counted as waiting before the forwarder is destroyed, since the second one
    // can only pick up what reached the queue on disk.
    ASSERT_TRUE(WaitUntil([&] { return before.Status().waiting == 150; }));
    EXPECT_FALSE(before.Status().connected);
  }  // the panel goes down

  ASSERT_TRUE(collector.Start());
  LogForwarder after;
  after.Configure(Settings(collector.port()), Source());
  Offer(after, 150, 160);
  ASSERT_TRUE(WaitUntil([&] { return AllArrived(Received(collector), 0, 160); }));
  EXPECT_EQ(Received(collector), Range(0, 160));  // oldest first, each once
}

// The writer hands a whole pass over at once, faster than the forwarder
// frames it: a burst of more records than ever were in one hand-off before
// must reach a collector that keeps up, none dropped.
TEST_F(ForwardToRsyslogTest, ABurstHandedOverAtOnceReachesACollectorThatKeepsUp) {
  RsyslogCollector collector(collectorDir_, Input::kTcp);
  ASSERT_TRUE(collector.Start());
  LogForwardSettings settings = Settings(collector.port());
  // A frame here takes roughly 150 bytes, so 150000 of them need a little over 20 MiB. They would
  // fit even if none were sent meanwhile, so the disk bound cannot be the cause of a drop.
  settings.queueMiB = 64;
  LogForwarder forwarder;
  forwarder.Configure(settings, Source());
  const int count = 150000;
  std::vector<std::unique_ptr<CLogRec>> burst;
  for (int i = 0; i < count; ++i) burst.push_back(Numbered(i));
  forwarder.Offer(burst);
  // Waits for the forwarder's count first and then for the output file, because rsyslogd may write
  // the lines some time after they were sent.
  ASSERT_TRUE(WaitUntil([&] { return forwarder.Status().sent >= uint64_t{count}; }));
  ASSERT_TRUE(WaitUntil([&] { return collector.Lines().size() >= size_t{count}; }));
  std::vector<std::string> lines = collector.Lines();
  EXPECT_EQ(lines.size(), size_t{count});
  // A notice about lost records carries a dropped= parameter. Looking for it in the output also
  // catches a loss that was already reported and cleared from the status.
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& l) { return l.find("dropped=") != std::string::npos; }),
      0);
  EXPECT_EQ(forwarder.Status().dropped, 0u);
}

TEST_F(ForwardToRsyslogTest, RecordsDroppedAtTheQueueBoundAreCountedToTheCollector) {
  RsyslogCollector collector(collectorDir_, Input::kTcp);
  LogForwardSettings settings = Settings(collector.port());
  settings.queueMiB = 1;
  LogForwarder forwarder;
  forwarder.Configure(settings, Source());
  // About 3.5 MiB of messages for a queue of 1 MiB.
  const int count = 3000;
  Offer(forwarder, 0, count, 1000);
  // Once waiting and dropped add up to count, every record has been dealt with. Reading dropped
  // earlier could give a number that still grows, and the notice would then not match it.
  ASSERT_TRUE(WaitUntil([&] {
    LogForwardStatus s = forwarder.Status();
    return s.waiting + s.dropped == count;
  }));
  const uint64_t dropped = forwarder.Status().dropped;
  ASSERT_GT(dropped, 0u);

  ASSERT_TRUE(collector.Start());
  // The oldest go first, so the survivors are the last ones offered. With 2100 dropped, for
  // example, kept is 900 and the numbers 2100 to 2999 must arrive.
  const int kept = count - static_cast<int>(dropped);
  ASSERT_TRUE(WaitUntil([&] { return AllArrived(Received(collector), count - kept, count); }));
  std::vector<std::string> lines = collector.Lines();
  ASSERT_FALSE(lines.empty());
  // The count comes first, then the newest records that the queue kept.
  EXPECT_NE(lines[0].find("[orvela@32473 dropped=\"" + std::to_string(dropped) + "\"]"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].substr(0, 5), "<133>");
  EXPECT_EQ(Received(collector), Range(count - kept, count));
  // The count returns to zero only after the notice went out, and the status may lag behind the
  // collector's file, hence the wait.
  ASSERT_TRUE(WaitUntil([&] { return forwarder.Status().dropped == 0; }));
}

// A CA and a certificate for "localhost" signed by it, made with the openssl
// command; and a second CA that signed nothing.
class ForwardOverTlsTest : public ForwardToRsyslogTest {
 protected:
  void SetUp() override {
    ForwardToRsyslogTest::SetUp();
    // GTEST_SKIP in the base SetUp leaves only that function, so without this check the
    // certificates would be made even though the test is skipped.
    if (IsSkipped()) return;
    std::string d = tls_.path();
    std::string cmd =
        "cd '" + d +
        "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj '/CN=Test CA' -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 "
        "-subj '/CN=Other CA' && "
        "openssl req -newkey rsa:2048 -nodes -keyout key.pem -out req.csr -subj /CN=localhost && "
        "printf 'subjectAltName=DNS:localhost\\n' > ext.cnf && "
        "openssl x509 -req -in req.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cert.pem "
        "-days 2 -extfile ext.cnf";
    // The parentheses make the redirection cover the whole chain and not just its last command.
    ASSERT_EQ(std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()), 0)
        << "openssl could not make the CA";
  }
  LogForwardSettings TlsSettings(uint16_t port, const std::string& host, const std::string& ca) {
    LogForwardSettings s = Settings(port, platform::LinkKind::kTls);
    s.host = host;
    s.caFile = tls_ / ca;
    return s;
  }
  TempDir tls_;
};

TEST_F(ForwardOverTlsTest, ACollectorWithACertificateOfTheCaGetsTheRecords) {
  RsyslogCollector collector(collectorDir_, Input::kTls, tls_.path());
  ASSERT_TRUE(collector.Start());
  LogForwarder forwarder;
  forwarder.Configure(TlsSettings(collector.port(), "localhost", "ca.pem"), Source());
  Offer(forwarder, 0, 300);
  ASSERT_TRUE(WaitUntil([&] { return AllArrived(Received(collector), 0, 300); }));
  EXPECT_EQ(Received(collector), Range(0, 300));
  EXPECT_TRUE(forwarder.Status().connected);
}

TEST_F(ForwardOverTlsTest, AnotherCaOrAnotherNameIsRefusedAndTheRecordsWait) {
  RsyslogCollector collector(collectorDir_, Input::kTls, tls_.path());
  ASSERT_TRUE(collector.Start());
  // Each case breaks one condition: the first has the right name but a CA that did not sign the
  // certificate, the second the right CA but a name the certificate lacks.
  struct Case {
    const char* host;
    const char* ca;
  } cases[] = {{"localhost", "other.pem"}, {"127.0.0.1", "ca.pem"}};
  for (const Case& c : cases) {
    LogForwarder forwarder;
    LogForwardSource source = Source();
    // Each case needs its own queue. In a shared folder the second forwarder would find the five
    // records left by the first, and waiting would reach 10 instead of 5.
    source.queueFolder += platform::AnsiToWide(c.host);
    forwarder.Configure(TlsSettings(collector.port(), c.host, c.ca), source);
    Offer(forwarder, 0, 5);
    // Looking for "certificate" in the error tells a refusal apart from a link that failed for
    // another reason, such as a refused connection.
    ASSERT_TRUE(WaitUntil([&] {
      LogForwardStatus s = forwarder.Status();
      return s.waiting == 5 && s.lastError.find("certificate") != std::string::npos;
    })) << c.host
        << " " << c.ca << ": " << forwarder.Status().lastError;
    EXPECT_FALSE(forwarder.Status().connected);
  }
  EXPECT_TRUE(Received(collector).empty());
}

// A broken installation: without the crypto module no TLS link is made, the
// records wait, and the status says why.
TEST_F(ForwardOverTlsTest, WithoutTheCryptoModuleTheRecordsWaitAndTheStatusSaysWhy) {
  RsyslogCollector collector(collectorDir_, Input::kTls, tls_.path());
  ASSERT_TRUE(collector.Start());
  // The destructor runs even when an ASSERT leaves the test early, so later tests get the built
  // module again. Declared before the forwarder, it is destroyed after it, so the module file is
  // not switched back while the forwarder still exists.
  struct Restore {
    ~Restore() { UseBuiltCryptoModule(); }
  } restore;
  platform::UseCryptoModuleFile(tls_.path() + "/missing/libtransport-service-crypto.so");
  LogForwarder forwarder;
  forwarder.Configure(TlsSettings(collector.port(), "localhost", "ca.pem"), Source());
  Offer(forwarder, 0, 5);
  ASSERT_TRUE(WaitUntil([&] {
    LogForwardStatus s = forwarder.Status();
    return s.waiting == 5 &&
           s.lastError.find("the crypto module cannot be loaded") != std::string::npos;
  })) << forwarder.Status().lastError;
  EXPECT_FALSE(forwarder.Status().connected);
  EXPECT_TRUE(Received(collector).empty());
}

TEST_F(ForwardToRsyslogTest, UdpCarriesOneMessageADatagram) {
  RsyslogCollector collector(collectorDir_, Input::kUdp);
  ASSERT_TRUE(collector.Start());
  LogForwarder forwarder;
  forwarder.Configure(Settings(collector.port(), platform::LinkKind::kUdp), Source());
  // Loopback loses no datagram the daemon has room for; a few at a time.
  for (int i = 0; i < 50; i += 10) {
    // UDP does not repeat a lost datagram, so each group of ten must have arrived before the next
    // goes out, which keeps at most ten under way.
    Offer(forwarder, i, i + 10);
    ASSERT_TRUE(WaitUntil([&] { return AllArrived(Received(collector), i, i + 10); }));
  }
  EXPECT_EQ(Received(collector), Range(0, 50));
}

TEST_F(ForwardToRsyslogTest, TheServerForwardsWhatItsWriterStoresAsTheProfileSays) {
  RsyslogCollector collector(collectorDir_, Input::kTcp);
  ASSERT_TRUE(collector.Start());
  LogServer& server = *LogServer::Instance();
  // The server is one instance shared by the whole process, so its parameters are saved here and
  // put back before the final checks.
  CSrvParam saved;
  saved.Assign(server.Params());
  // Opening the stream truncates the file, so each call replaces the whole profile, and an empty
  // argument leaves no LOGFORWARD section. The temporary stream closes at the end of the
  // statement, so LoadParams reads a complete file.
  auto profile = [&](const std::string& forward) {
    std::ofstream(root_ / "ORVELA6.INI", std::ios::binary)
        << "[SYS_REMOTE]\r\nINIT=0\r\nLOGDirectory=\\LOG\r\nModul0=255\r\nModul1=255\r\n"
        << forward;
  };
  // LEVELS and MODULES select what is forwarded. Of the three records below only the error passes:
  // the text record is held back by its module, the event by its level.
  profile("[LOGFORWARD]\r\nHOST=127.0.0.1\r\nPORT=" + std::to_string(collector.port()) +
          "\r\nTRANSPORT=tcp\r\nFACILITY=local3\r\nLEVELS=0x01\r\nMODULES=0x1\r\n");
  server.SetFileStoreForTesting(nullptr);
  server.LoadParams();
  EXPECT_TRUE(server.ForwardStatus().enabled);
  server.LogError(u"forwarded", "f.cc", 7);                // module 0, level 0x01
  server.LogText(kModuleNet, u"not forwarded: module 1");  // level 0xFF
  auto event = std::make_unique<CLogRec>(server.Origin(), kModuleGeneral, kLevelEvent);
  event->AddField(CLogField::Make(39, std::u16string(u"not forwarded: level 0x80")));
  server.AddRecord(std::move(event));
  ASSERT_TRUE(server.Flush());
  ASSERT_TRUE(WaitUntil([&] { return !collector.Lines().empty(); }));

  // Runs before the collected lines are checked, so a failed ASSERT_EQ there cannot leave
  // forwarding on for later tests.
  profile("");  // forwarding off again
  server.LoadParams();
  EXPECT_FALSE(server.ForwardStatus().enabled);
  server.Buffer().RemoveAll();
  server.Params().Assign(saved);

  std::vector<std::string> lines = collector.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // local3 (19) * 8 + error (3)
  EXPECT_EQ(lines[0].substr(0, 7), "<155>1 ");
  EXPECT_NE(lines[0].find(std::string(kBom) + "forwarded"), std::string::npos) << lines[0];
  // The parameters follow in the order f3, f7, f4, not sorted by number, and the closing bracket
  // shows that no further field comes after them.
  EXPECT_NE(lines[0].find(" f3=\"f.cc\" f7=\"CE\" f4=\"7\"]"), std::string::npos) << lines[0];
}

}  // namespace
