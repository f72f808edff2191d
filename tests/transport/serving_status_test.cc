// What the program, the dialog and the log say about whether the service
// serves: the connection strings refused before anything starts, and the
// causes the transports find when they start.
#include <gtest/gtest.h>

#include <string>

#include "core/serving_status.h"
#include "platform/text.h"
#include "tests/support/program_run.h"
#include "transport/connection_check.h"
#include "transport/tcp_transport.h"

namespace {

// Each row hands one connection string to ConnectionStringFault. The check is stricter than the
// transport about PORT=0: it is refused here, while the transport tests pass PORT=0 straight to
// TcpTransport to get a port picked by the system. A missing last ';' is a fault behind PORT or
// TLS, but not behind DEVICE alone.
TEST(ConnectionCheck, RefusesWhatCannotWorkAndPassesWhatTheTransportsTake) {
  const struct {
    const char16_t* text;
    const char* fault;  // empty: usable; else a part of the message
  } cases[] = {
      {u"DEVICE=TCP/IP;", ""},
      {u"DEVICE=TCP/IP;PORT=5000;TIMEOUT=10;", ""},
      {u"DEVICE=TCP/IP;PORT=65535;", ""},
      {u"DEVICE=TCP/IP;PORT=;", ""},  // an empty value takes the default 1101
      {u"DEVICE=TCP/IP;HOST=COM1;", ""},
      {u"DEVICE=SERIELL;PORT=COM1;", ""},
      {u"DEVICE=SERIELL;PORT=COM4;BAUDRATE=9600;", ""},
      {u"PORT=COM2;", ""},     // DEVICE was never read; COM alone names the line
      {u"DEVICE=TCP/IP", ""},  // nothing behind the device is lost
      {u"INI-Fehler", "names no device"},
      {u"", "names no device"},
      {u"DEVICE=FOO;", "unknown device \"FOO\""},
      {u"DEVICE=tcp/ip;", "unknown device \"tcp/ip\""},
      {u"DEVICE=TCP/IP;PORT=99999;", "PORT 99999 is outside 1-65535"},
      {u"DEVICE=TCP/IP;PORT=0;", "PORT 0 is outside 1-65535"},
      {u"DEVICE=TCP/IP;PORT=-5;", "PORT \"-5\" is not a whole number"},
      {u"DEVICE=TCP/IP;PORT=11O1;", "PORT \"11O1\" is not a whole number"},
      {u"DEVICE=TCP/IP;PORT=5000", "\"PORT=5000\" lacks its closing ';'"},
      {u"DEVICE=TCP/IP;TIMEOUT=x;", "TIMEOUT \"x\" is not a whole number"},
      {u"DEVICE=TCP/IP;TIMEOUT=100000;", "TIMEOUT 100000 is outside 0-86400"},
      {u"DEVICE=SERIELL;PORT=COM0;", "PORT \"COM0\" is not a serial port"},
      {u"DEVICE=SERIELL;PORT=COMX;", "PORT \"COMX\" is not a serial port"},
      {u"DEVICE=SERIELL;PORT=ttyUSB0;COM", "PORT \"ttyUSB0\" is not a serial port"},
      {u"DEVICE=SERIELL;PORT=COM1;BAUDRATE=12345;", "BAUDRATE 12345 is not a speed"},
      {u"DEVICE=SERIELL;PORT=COM1;BAUDRATE=fast;", "BAUDRATE \"fast\" is not a whole number"},
      {u"DEVICE=TCP/IP;PORT=1101;TLS=1102;", ""},
      {u"DEVICE=TCP/IP;TLS=1102;PLAIN=0;", ""},
      {u"DEVICE=TCP/IP;TLS=1102;PLAIN=1;", ""},
      {u"DEVICE=TCP/IP;TLS=70000;", "TLS 70000 is outside 1-65535"},
      {u"DEVICE=TCP/IP;TLS=0;", "TLS 0 is outside 1-65535"},
      {u"DEVICE=TCP/IP;TLS=1101;", "TLS and PORT are the same port"},  // PORT's default
      {u"DEVICE=TCP/IP;PORT=5000;TLS=5000;", "TLS and PORT are the same port"},
      {u"DEVICE=TCP/IP;PLAIN=0;", "PLAIN=0 closes the only port"},
      {u"DEVICE=TCP/IP;TLS=1102;PLAIN=no;", "PLAIN \"no\" is not a whole number"},
      {u"DEVICE=TCP/IP;TLS=1102;PLAIN=2;", "PLAIN 2 is outside 0-1"},
      {u"DEVICE=TCP/IP;TLS=1102", "\"TLS=1102\" lacks its closing ';'"},
  };
  for (const auto& c : cases) {
    // The UTF-8 copy only labels the row, so that a failure inside the loop shows which connection
    // string caused it.
    std::string text = platform::WideToUtf8(c.text);
    SCOPED_TRACE(text);
    std::string fault = ConnectionStringFault(c.text);
    // Usable strings need a branch of their own: searching any message for an empty part succeeds
    // at position 0, so the substring test below would pass even if a good string were refused.
    if (std::string(c.fault).empty()) {
      EXPECT_EQ(fault, "");
    } else {
      // Only a part of the message is compared, which leaves the rest of its wording free to
      // change.
      EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
    }
  }
}

// Fixes the exact sentences, punctuation included. A failure reads "not serving", then " on " and
// the place if there is one, then a colon and the reason. For kBadConnection the detail is itself
// the reason, for kNoSuchDevice it follows a fixed phrase in parentheses, and kStopped gives no
// reason at all.
TEST(ServingStatusText, SaysWhereAndWhy) {
  const struct {
    // Rows are filled by position: serving, cause, where, detail, and a last flag that is true in
    // the COM rows. With serving true, that flag turns "serving stations on" into "serving a
    // station on". A new member placed between these would shift the values of all rows.
    ServingStatus status;
    const char* text;
  } cases[] = {
      {{true, ServeCause::kNone, "TCP port 1101 on all addresses", "", false},
       "serving stations on TCP port 1101 on all addresses"},
      {{true, ServeCause::kNone, "COM1 (/dev/ttyS0) at 115200 bit/s", "", true},
       "serving a station on COM1 (/dev/ttyS0) at 115200 bit/s"},
      {{false, ServeCause::kPortInUse, "TCP port 1101 on all addresses", "", false},
       "not serving on TCP port 1101 on all addresses: the port is in use by another program"},
      {{false, ServeCause::kBadConnection, "", "PORT 0 is outside 1-65535", false},
       "not serving: PORT 0 is outside 1-65535"},
      {{false, ServeCause::kNoSuchDevice, "COM3 (/dev/ttyS2) at 115200 bit/s", "open: gone", true},
       "not serving on COM3 (/dev/ttyS2) at 115200 bit/s: there is no device behind it "
       "(open: gone)"},
      {{false, ServeCause::kNoDevice, "", "", false},
       "not serving: the connection string names no device (DEVICE=TCP/IP; or "
       "DEVICE=SERIELL;PORT=COMn;)"},
      {{false, ServeCause::kStopped, "", "", false}, "not serving"},
  };
  for (const auto& c : cases) EXPECT_EQ(DescribeServingStatus(c.status), c.text);
}

// Ends the string with ';' because a port without it counts as a fault: 5000 becomes
// "DEVICE=TCP/IP;PORT=5000;".
std::u16string TcpOn(uint16_t port) {
  return platform::Utf8ToWide("DEVICE=TCP/IP;PORT=" + std::to_string(port) + ";");
}

// Start has to settle the outcome before it returns, since the status is read straight after it
// without waiting. Moving the bind to a background thread would make this test and the ones below
// fail or flicker.
TEST(TcpServingStatus, ServingOnlyOnceListeningAndStoppedAfterStop) {
  // A real port number is chosen beforehand, because the expected place text has to contain it.
  uint16_t port = FreePort();
  TcpTransport transport(1, TcpOn(port));
  EXPECT_FALSE(transport.Status().serving);
  transport.Start();
  ServingStatus status = transport.Status();
  EXPECT_TRUE(status.serving);
  EXPECT_EQ(status.where, "TCP port " + std::to_string(port) + " on all addresses");
  transport.Stop();
  EXPECT_FALSE(transport.Status().serving);
  // After a regular stop the cause is kStopped, which keeps an ordered end apart from a failed
  // start.
  EXPECT_EQ(transport.Status().cause, ServeCause::kStopped);
}

TEST(TcpServingStatus, APortHeldElsewhereIsInUse) {
  // Declared before the transport, so the port is still taken when Start tries to bind it and
  // stays so until the test ends.
  HeldPort held;
  TcpTransport transport(1, TcpOn(held.port()));
  transport.Start();
  ServingStatus status = transport.Status();
  EXPECT_FALSE(status.serving);
  EXPECT_EQ(status.cause, ServeCause::kPortInUse);
  // The place is filled in on failure too, so that the message can say which port is taken.
  EXPECT_EQ(status.where, "TCP port " + std::to_string(held.port()) + " on all addresses");
}

TEST(TcpServingStatus, ThePortDoesNotWrapAndTheListeningAddressIsChecked) {
  // 99999 used to serve on 99999 - 65536 = 34463.
  TcpTransport wide(1, u"DEVICE=TCP/IP;PORT=99999;");
  wide.Start();
  EXPECT_EQ(wide.Status().cause, ServeCause::kBadConnection);
  // A listening port of 0 means that nothing was opened, neither the wrapped port nor another one.
  EXPECT_EQ(wide.ListeningPort(), 0);

  // The listening address must be written in digits. A host name is not looked up, not even one
  // that nearly every machine knows, and the detail quotes it back. The port is a free one, so
  // only the address can be at fault.
  TransportLimits named;
  named.listenAddress = "localhost";
  TcpTransport byName(1, TcpOn(FreePort()), named);
  byName.Start();
  EXPECT_EQ(byName.Status().cause, ServeCause::kBadConnection);
  EXPECT_NE(byName.Status().detail.find("\"localhost\" is not a dotted IPv4 address"),
            std::string::npos);

  // This address is well formed, so the failure comes from binding it and has its own cause,
  // kAddressNotHere, instead of kBadConnection.
  TransportLimits foreign;
  foreign.listenAddress = "192.0.2.1";  // a documentation address, on no machine
  TcpTransport elsewhere(1, TcpOn(FreePort()), foreign);
  elsewhere.Start();
  EXPECT_EQ(elsewhere.Status().cause, ServeCause::kAddressNotHere);

  // With one address configured, the place names that address where it otherwise says "all
  // addresses".
  TransportLimits loopback;
  loopback.listenAddress = "127.0.0.1";
  uint16_t port = FreePort();
  TcpTransport local(1, TcpOn(port), loopback);
  local.Start();
  EXPECT_TRUE(local.Status().serving);
  EXPECT_EQ(local.Status().where, "TCP port " + std::to_string(port) + " on 127.0.0.1");
}

}  // namespace
