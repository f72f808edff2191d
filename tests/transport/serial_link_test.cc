// The station's link against a scripted panel on the other end of a
// pseudo-terminal: turns it receives, records it refuses, turns it sends.
#include <gtest/gtest.h>

#include <thread>

#include "station/serial_link.h"
#include "tests/transport/serial_fixture.h"

namespace {

// The base fixture's peer_ keeps the master end and plays the panel, while link_ works the slave
// end.
class SerialLinkTest : public SerialLineTest {
 protected:
  void SetUp() override {
    SerialLineTest::SetUp();
    link_ = SerialLink::OpenDevice(pty_.SlavePath(), 115200, 1000);
    ASSERT_NE(link_, nullptr);
  }

  std::unique_ptr<SerialLink> link_;
};

struct TurnCase {
  const char* name;
  Bytes script;
  SerialLink::Turn turn;
  std::vector<Bytes> messages;
  size_t oks;
};

TEST_F(SerialLinkTest, ReceivesATurnAndRefusesBrokenRecords) {
  // One byte more than the 1021 of the first data record, so the message needs a second record
  // holding a single byte.
  Bytes big = Pattern(1022);
  // An answer is due for each accepted record, whatever its type: the two-message script has three
  // data records, two ends of message and one end of turn, hence 6.
  const TurnCase cases[] = {
      {"nothing sent", {}, SerialLink::Turn::kNothing, {}, 0},
      {"two messages, the first over two records",
       Concat({Record(0x0A, Bytes(big.begin(), big.begin() + 1021)),
               Record(0x0A, Bytes(big.begin() + 1021, big.end())), Record(0x0B),
               Record(0x0A, {'z'}), Record(0x0B), Record(0x0C)}),
       SerialLink::Turn::kReceived,
       {big, {'z'}},
       6},
      {"data record longer than the receive buffer",
       Record(0x0A, Pattern(1025)),
       SerialLink::Turn::kLineError,
       {},
       0},
      {"unknown record type", {0x0E, 0, 0}, SerialLink::Turn::kLineError, {}, 0},
      {"turn cut short",
       Concat({Record(0x0A, {'a'}), {0x0B}}),
       SerialLink::Turn::kLineError,
       {},
       1},
  };
  for (const TurnCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.script.empty()) PeerWrite(c.script);
    std::vector<SerialMessage> messages;
    EXPECT_EQ(link_->ReceiveTurn(300, messages), c.turn);
    EXPECT_EQ(messages, c.messages);
    Bytes expected;
    for (size_t i = 0; i < c.oks; ++i) expected.insert(expected.end(), kOk.begin(), kOk.end());
    // Asking for one byte more than expected makes a surplus answer show up; the price is that a
    // correct row waits out the full 100 ms.
    EXPECT_EQ(PeerRead(expected.size() + 1, 100), expected);
    // The rows share one link, so bytes a refused record left behind would otherwise be read as
    // the start of the next row's script.
    link_->Purge();
  }
}

TEST_F(SerialLinkTest, SendsATurnAndStopsAtAMissingOk) {
  std::vector<SerialMessage> messages = {{1, 2, 3}};
  bool sent = false;
  // SendTurn waits for the panel's answers, which this thread has to give, so it needs a thread of
  // its own.
  std::thread station([&] { sent = link_->SendTurn(messages); });
  EXPECT_EQ(PeerReadRecord(), Record(0x0A, {1, 2, 3}));
  PeerWrite(kOk);
  EXPECT_EQ(PeerReadRecord(), Record(0x0B));
  // As long as a real OK, so it is the content that gets refused and not a missing answer.
  PeerWrite({'N', 'O'});
  station.join();
  EXPECT_FALSE(sent);
  EXPECT_TRUE(PeerRead(1, 200).empty()) << "no end of turn after a refused record";
}

}  // namespace
