// The panel's side of the turn protocol, against a scripted peer on the other
// end of a pseudo-terminal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "orvelaTamrixLog/LogSrv.h"
#include "orvelaTamrixLog/log_rec.h"
#include "platform/devicefs.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/transport/serial_fixture.h"
#include "transport/serial_transport.h"

namespace {

// TIMEOUT=1 gives up on a silent line after 1000 ms, so the 300 and 500 ms silence checks below
// end before a time-out could count as a line error.
constexpr char16_t kLine[] = u"DEVICE=SERIELL;PORT=COM1;TIMEOUT=1;";

// Each test keeps its transport in a local variable, so the transport is gone before the fixture
// destroys inbox_, which the receive callback points to.
class SerialTransportTest : public SerialLineTest {
 protected:
  std::unique_ptr<SerialTransport> StartTransport(std::u16string text = kLine,
                                                  TransportLimits limits = {}) {
    auto transport = std::make_unique<SerialTransport>(1, std::move(text), limits);
    transport->SetReceiveCallback(&inbox_, &Inbox::Callback);
    return transport;
  }

  // Expects OK for each record, in order, of what the peer wrote.
  void ExpectOks(size_t count) {
    // Every accepted record earns its own two-byte OK, so seven records must give fourteen bytes.
    // They are read as one run, which also shows that nothing else was sent in between.
    Bytes expected;
    for (size_t i = 0; i < count; ++i) expected.insert(expected.end(), kOk.begin(), kOk.end());
    EXPECT_EQ(PeerRead(expected.size()), expected);
  }

  Inbox inbox_;
};

struct OutgoingCase {
  const char* name;
  std::vector<size_t> messageSizes;
  // Each header is the record type followed by the data length, low byte first: 0xFD, 0x03 is
  // 0x03FD, or 1021 bytes, the most one data record carries.
  std::vector<Bytes> headers;  // every record the panel sends, in order
};

TEST_F(SerialTransportTest, QueuedMessagesGoOutAsAcknowledgedRecordsAndOneEndOfTurn) {
  // In the last case 2100 bytes split into 1021 + 1021 + 58, and 58 is the 0x3A of the third data
  // header. A message's end (0x0B) and the turn's end (0x0C) carry no data.
  const OutgoingCase cases[] = {
      {"1 byte", {1}, {{0x0A, 0x01, 0x00}, {0x0B, 0, 0}, {0x0C, 0, 0}}},
      {"1021 bytes: one data record", {1021}, {{0x0A, 0xFD, 0x03}, {0x0B, 0, 0}, {0x0C, 0, 0}}},
      {"1022 bytes: 1021 and 1",
       {1022},
       {{0x0A, 0xFD, 0x03}, {0x0A, 0x01, 0x00}, {0x0B, 0, 0}, {0x0C, 0, 0}}},
      {"two messages in one turn",
       {5, 2100},
       {{0x0A, 0x05, 0x00},
        {0x0B, 0, 0},
        {0x0A, 0xFD, 0x03},
        {0x0A, 0xFD, 0x03},
        {0x0A, 0x3A, 0x00},
        {0x0B, 0, 0},
        {0x0C, 0, 0}}},
  };
  for (const OutgoingCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = StartTransport();
    // The peer answers nothing until all messages are queued. The first turn therefore cannot
    // reach its end before the second message joins it, and the single 0x0C expected at the end
    // holds.
    for (size_t i = 0; i < c.messageSizes.size(); ++i) {
      EXPECT_EQ(transport->Send(u"ANY", StreamOf(Pattern(c.messageSizes[i], uint8_t(i)))), 1);
    }
    // Data is gathered into the last entry, and each end of message opens a new one. The end of
    // turn adds no data, so one empty entry is left over and is popped before the sizes are
    // compared.
    std::vector<Bytes> sent(1);
    for (const Bytes& header : c.headers) {
      Bytes got = PeerRead(kRecordHeaderSize);
      ASSERT_EQ(got, header);
      Bytes data = PeerRead(RecordLength(header.data()));
      sent.back().insert(sent.back().end(), data.begin(), data.end());
      if (header[0] == kRecordEndOfMessage) sent.emplace_back();
      PeerWrite(kOk);
    }
    sent.pop_back();
    ASSERT_EQ(sent.size(), c.messageSizes.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i], Pattern(c.messageSizes[i], uint8_t(i)));
    }
    // The worker handles the last OK on its own thread, so the queue may still hold messages for a
    // moment after the peer has written it.
    EXPECT_TRUE(WaitUntil([&] { return transport->QueuedCount() == 0; }));
  }
}

TEST_F(SerialTransportTest, EndOfTurnAloneGetsOkAndAnEmptyQueueSendsNothing) {
  auto transport = StartTransport();
  ASSERT_TRUE(transport->IsWorking());
  EXPECT_TRUE(PeerRead(1, 500).empty()) << "an empty queue sends not even an end of turn";
  PeerWrite({0x0C, 0x00, 0x00});
  EXPECT_EQ(PeerRead(2), kOk);
  EXPECT_TRUE(PeerRead(1, 500).empty());
  EXPECT_EQ(inbox_.Count(), 0u);
  EXPECT_EQ(transport->LineErrors(), 0u);
}

TEST_F(SerialTransportTest, TwoBytesOfAHeaderWaitForTheThird) {
  auto transport = StartTransport();
  PeerWrite({0x0C, 0x00});
  // Two bytes are no complete header, so no OK may come yet. The third byte follows after about
  // 500 ms, within the one-second time-out, and the line error count stays at 0.
  EXPECT_TRUE(PeerRead(1, 500).empty());
  PeerWrite({0x00});
  EXPECT_EQ(PeerRead(2), kOk);
  EXPECT_EQ(transport->LineErrors(), 0u);
}

TEST_F(SerialTransportTest, DeliversEachNonEmptyMessageOfATurnInOrder) {
  auto transport = StartTransport();
  Bytes first = Pattern(1022, 1);
  Bytes second = Pattern(3, 2);
  // The 1022-byte message needs two data records, 1021 bytes and 1. With three ends of message,
  // the short message's data and the end of turn, that makes seven records, and the empty
  // message's end is answered like the others.
  PeerWrite(Concat({Record(0x0A, Bytes(first.begin(), first.begin() + 1021)),
                    Record(0x0A, Bytes(first.begin() + 1021, first.end())), Record(0x0B),
                    Record(0x0B),  // an empty message is not delivered
                    Record(0x0A, second), Record(0x0B), Record(0x0C)}));
  ExpectOks(7);
  ASSERT_TRUE(WaitUntil([&] { return inbox_.Count() == 2; }));
  EXPECT_EQ(inbox_.Messages()[0], first);
  EXPECT_EQ(inbox_.Messages()[1], second);
  EXPECT_TRUE(inbox_.AllFromNoSender());
  EXPECT_EQ(transport->LineErrors(), 0u);
}

TEST_F(SerialTransportTest, SilenceAfterAMessageIsALineErrorButTheMessageStaysDelivered) {
  auto transport = StartTransport();
  PeerWrite(Concat({Record(0x0A, {'a', 'b', 'c'}), Record(0x0B)}));
  ExpectOks(2);
  // After the end of message the panel still expects a record or the end of turn, and the silence
  // runs into the time-out. The message was handed over at its 0x0B, so the unfinished turn does
  // not take it back.
  ASSERT_TRUE(WaitUntil([&] { return transport->LineErrors() == 1; }));
  ASSERT_EQ(inbox_.Count(), 1u);
  EXPECT_EQ(inbox_.Messages()[0], (Bytes{'a', 'b', 'c'}));
  // The line is usable again after the pause.
  PeerWrite(Record(0x0C));
  EXPECT_EQ(PeerRead(2), kOk);
}

struct HostileCase {
  const char* name;
  Bytes script;
  size_t oks;        // records answered before the error
  size_t delivered;  // messages delivered before the error
};

TEST_F(SerialTransportTest, HostileRecordsAreLineErrorsAndTheLineRecovers) {
  TransportLimits smallMessages;
  // Set directly rather than through the profile, where LoadTransportLimits would raise 1500 to
  // its lower bound of 65536.
  smallMessages.maxPayload = 1500;
  // Only records completed before the fault are answered. For the size limit, the first 1021 bytes
  // fit in 1500 and get an OK, but the second record would make 2042, so it gets none and nothing
  // is delivered.
  const HostileCase cases[] = {
      {"data record longer than the receive buffer", Record(0x0A, Pattern(1025)), 0, 0},
      {"unknown record type", {0x0D, 0x00, 0x00}, 0, 0},
      {"data shorter than announced", Concat({{0x0A, 0x0A, 0x00}, Pattern(5)}), 0, 0},
      {"short header after a message", Concat({Record(0x0A, {'x'}), Record(0x0B), {0x0A, 0x05}}), 2,
       1},
      {"message above the size limit",
       Concat({Record(0x0A, Pattern(1021)), Record(0x0A, Pattern(1021)), Record(0x0B)}), 1, 0},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate inbox for each case keeps the delivered counts apart. It is declared before the
    // transport so that it outlives the callback's use of it.
    Inbox inbox;
    auto transport = StartTransport(kLine, smallMessages);
    transport->SetReceiveCallback(&inbox, &Inbox::Callback);
    PeerWrite(c.script);
    ASSERT_TRUE(WaitUntil([&] { return transport->LineErrors() == 1; }));
    Bytes expected;
    for (size_t i = 0; i < c.oks; ++i) expected.insert(expected.end(), kOk.begin(), kOk.end());
    // Asks for one byte more than expected, without waiting, so that a surplus answer would show
    // up as a difference.
    EXPECT_EQ(PeerRead(expected.size() + 1, 0), expected);
    EXPECT_EQ(inbox.Count(), c.delivered);
    // Some scripts leave bytes unread when the error strikes, such as the 0x0B after the oversized
    // message. They must be dropped: taken as records, they would bring another OK or a second
    // line error.
    PeerWrite(Record(0x0C));
    EXPECT_EQ(PeerRead(2), kOk);
    EXPECT_EQ(transport->LineErrors(), 1u);
  }
}

TEST_F(SerialTransportTest, AMissingOkSendsTheMessageAgainFromItsStartInALaterTurn) {
  auto transport = StartTransport();
  Bytes message = Pattern(1500);
  transport->Send(u"", StreamOf(message));
  Bytes first = PeerReadRecord();
  ASSERT_EQ(first.size(), 3u + 1021u);
  // No answer: the panel gives up on this turn and tries again later.
  EXPECT_EQ(PeerReadRecord(), first);
  PeerWrite(kOk);
  EXPECT_EQ(PeerReadRecord(), Record(0x0A, Bytes(message.begin() + 1021, message.end())));
  PeerWrite(kOk);
  EXPECT_EQ(PeerReadRecord(), Record(0x0B));
  PeerWrite(kOk);
  EXPECT_EQ(PeerReadRecord(), Record(0x0C));
  PeerWrite(kOk);
  EXPECT_TRUE(WaitUntil([&] { return transport->QueuedCount() == 0; }));
}

TEST_F(SerialTransportTest, AfterATurnThatSentTheNextWaitsForAsManyAnswersOrASecond) {
  // The fake clock stands still unless the test moves it: only an answer, or
  // the clock moved by a second, can end the hold.
  FakeClock clock;
  auto transport = StartTransport();
  // Plays the peer for a whole turn with one short message: data, end of message and end of turn,
  // each answered with OK.
  auto sendAndTake = [&](const Bytes& message) {
    EXPECT_EQ(PeerReadRecord(), Record(0x0A, message));
    PeerWrite(kOk);
    EXPECT_EQ(PeerReadRecord(), Record(0x0B));
    PeerWrite(kOk);
    EXPECT_EQ(PeerReadRecord(), Record(0x0C));
    PeerWrite(kOk);
  };
  transport->Send(u"", StreamOf({'1'}));
  sendAndTake({'1'});

  transport->Send(u"", StreamOf({'2'}));
  EXPECT_TRUE(PeerRead(1, 300).empty()) << "one message out, none back: the next waits";
  // The peer's turn brings one message, which matches the one the panel sent, so the hold ends
  // although the clock has not moved.
  PeerWrite(Concat({Record(0x0A, {'a'}), Record(0x0B), Record(0x0C)}));
  ExpectOks(3);
  sendAndTake({'2'});

  transport->Send(u"", StreamOf({'3'}));
  EXPECT_TRUE(PeerRead(1, 300).empty());
  // No answer to '2' ever comes, so here it is the elapsed second that releases '3'. The inbox
  // therefore still holds only 'a'.
  clock.Sleep(1000);
  sendAndTake({'3'});
  EXPECT_EQ(inbox_.Count(), 1u);
  EXPECT_EQ(transport->LineErrors(), 0u);
}

TEST_F(SerialTransportTest, DestructionEndsAWorkerThatWaitsOnTheLine) {
  // A ten-minute time-out: only the stop request can end the wait for the
  // next header in time for the test.
  auto transport = StartTransport(u"DEVICE=SERIELL;PORT=COM1;TIMEOUT=600;");
  // Without an end of turn the worker stays in the middle of the peer's turn, waiting for another
  // header, when the transport is destroyed.
  PeerWrite(Concat({Record(0x0A, {'a'}), Record(0x0B)}));
  ExpectOks(2);
  ASSERT_TRUE(WaitUntil([&] { return inbox_.Count() == 1; }));
  transport.reset();
}

struct PortCase {
  const char16_t* connection;
  int portNumber;
  uint32_t baudRate;
  uint32_t timeoutMs;
};

TEST_F(SerialTransportTest, ConnectionStringNamesPortSpeedAndTimeOut) {
  // TIMEOUT is given in seconds and kept in milliseconds, so 2 becomes 2000. Missing entries give
  // COM1, 115200 bit/s and 10000 ms, and an entry counts only when a semicolon closes it.
  const PortCase cases[] = {
      {u"DEVICE=SERIELL;PORT=COM3;", 3, 115200, 10000},
      {u"DEVICE=SERIELL;", 1, 115200, 10000},
      {u"DEVICE=SERIELL;PORT=COM2", 1, 115200, 10000},  // unterminated: the default
      {u"DEVICE=SERIELL;PORT=COM12;BAUDRATE=9600;TIMEOUT=2;", 12, 9600, 2000},
  };
  for (const PortCase& c : cases) {
    SCOPED_TRACE(
        std::string(c.connection, c.connection + std::char_traits<char16_t>::length(c.connection)));
    portsAsked_.clear();
    SerialTransport transport(1, c.connection);
    EXPECT_EQ(PortsAsked(), std::vector<int>{c.portNumber});
    // The index counts from zero while COM names count from one: COM12 has index 11.
    EXPECT_EQ(transport.PortIndex(), c.portNumber - 1);
    EXPECT_EQ(transport.BaudRate(), c.baudRate);
    EXPECT_EQ(transport.TimeoutMs(), c.timeoutMs);
    EXPECT_TRUE(transport.IsWorking());
  }
}

TEST_F(SerialTransportTest, FactoryMakesASerialTransportForCom) {
  std::unique_ptr<Transport> transport = CreateTransport(1, u"DEVICE=SERIELL;PORT=COM2;");
  auto* serial = dynamic_cast<SerialTransport*>(transport.get());
  ASSERT_NE(serial, nullptr);
  EXPECT_EQ(serial->PortIndex(), 1);
  EXPECT_EQ(PortsAsked(), std::vector<int>{2});
}

TEST_F(SerialTransportTest, TheProfileMapsComPortsToDeviceNodes) {
  TempDir root;
  ASSERT_TRUE(platform::SetDeviceRoot(root.path()));
  {
    std::ofstream out(root / "ORVELA6.INI", std::ios::binary);
    out << "[SYS_REMOTE]\r\nCONFIG=DEVICE=SERIELL;\r\n[serial]\r\ncom3=" << pty_.SlavePath()
        << "  \r\nCOM4=\r\n";
  }
  // The value was written with two trailing spaces, which must not become part of the device path.
  EXPECT_EQ(ProfileSerialDevice(3), pty_.SlavePath()) << "names match in any case";
  // Defaults count from zero, so COM4 maps to ttyS3 and COM1 to ttyS0.
  EXPECT_EQ(ProfileSerialDevice(4), "/dev/ttyS3") << "an empty value gives the default";
  EXPECT_EQ(ProfileSerialDevice(1), "/dev/ttyS0");
  // Replaces the resolver that SetUp installed, so the transport below reaches the pseudo-terminal
  // only through the profile's com3 entry.
  UseProfileSerialDevices();
  SerialTransport transport(1, u"DEVICE=SERIELL;PORT=COM3;");
  EXPECT_TRUE(transport.IsWorking());
}

TEST_F(SerialTransportTest, APortThatCannotOpenBeepsLogsAndKeepsTheQueue) {
  LogServer* log = LogServer::Instance();
  ASSERT_NE(log, nullptr);
  platform::SetSerialDeviceResolver([](int) { return std::string("/nonexistent/serial"); });
  {
    SerialTransport transport(1, u"DEVICE=SERIELL;PORT=COM4;");
    EXPECT_FALSE(transport.IsWorking());
    ServingStatus status = transport.Status();
    EXPECT_FALSE(status.serving);
    EXPECT_EQ(status.cause, ServeCause::kNoSuchDevice);
    EXPECT_EQ(status.where, "COM4 (/nonexistent/serial) at 115200 bit/s");
    // Send reports 1 even with the port closed, since it only has to queue the message. Both
    // messages stay counted because no line takes them.
    EXPECT_EQ(transport.Send(u"", StreamOf(Pattern(10))), 1);
    EXPECT_EQ(transport.Send(u"", StreamOf(Pattern(20))), 1);
    EXPECT_EQ(transport.QueuedCount(), 2u);
  }  // the queued streams go with the transport
  bool logged = false;
  log->Buffer().ForEach([&](CLogRec& record) {
    std::string text;
    record.AppendText(text);
    if (text.find("Tamrix COM4: Open Failed") != std::string::npos) logged = true;
  });
  EXPECT_TRUE(logged);
}

TEST_F(SerialTransportTest, APortMissingAtStartIsServedOnceItsDeviceAppears) {
  TempDir dir;
  std::string device = dir / "panel";
  // The path is captured by value because the resolver stays installed until TearDown, after this
  // test's local variables are gone.
  platform::SetSerialDeviceResolver([device](int) { return device; });
  auto transport = StartTransport();
  EXPECT_FALSE(transport->IsWorking());
  EXPECT_EQ(transport->Status().cause, ServeCause::kNoSuchDevice);
  // The link makes the missing name lead to the pseudo-terminal. Nothing tells the transport about
  // it, so it has to try the port again by itself.
  ASSERT_EQ(::symlink(pty_.SlavePath().c_str(), device.c_str()), 0);
  ASSERT_TRUE(WaitUntil([&] { return transport->IsWorking(); }));
  EXPECT_TRUE(transport->Status().serving);
  PeerWrite(Concat({Record(0x0A, {'u', 'p'}), Record(0x0B), Record(0x0C)}));
  ExpectOks(3);
  ASSERT_TRUE(WaitUntil([&] { return inbox_.Count() == 1; }));
  EXPECT_EQ(inbox_.Messages()[0], (Bytes{'u', 'p'}));
}

}  // namespace
