// The receive phase on a scripted line: which messages a turn hands on, how
// many records it answers and how the turn ends.
#include "transport/serial_receiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/scripted_port.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Turn = SerialReceiver::Turn;

// Builds a data record byte by byte: type 0x0A, the length with its low byte first, then the text.
// "abc" gives 0A 03 00 61 62 63, and 1024 characters give the length bytes 00 04. The length field
// holds 16 bits, so longer texts than 65535 don't fit.
Bytes Data(const std::string& text) {
  Bytes record(3 + text.size());
  record[0] = 0x0A;
  record[1] = static_cast<uint8_t>(text.size());
  record[2] = static_cast<uint8_t>(text.size() >> 8);
  std::copy(text.begin(), text.end(), record.begin() + 3);
  return record;
}
// The end markers carry no data but still have the full three-byte header, with length 0.
const Bytes kEndOfMessage = {0x0B, 0, 0};
const Bytes kEndOfTurn = {0x0C, 0, 0};

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct TurnCase {
  const char* name;
  Bytes script;
  uint32_t maxPayload;
  Turn turn;
  std::vector<std::string> messages;
  size_t oks;       // records answered
  size_t leftOver;  // script bytes the turn did not read
};

class SerialReceiverTest : public testing::Test {
 protected:
  // Each call builds a new receiver, so nothing but the port and `delivered` outlasts a turn.
  Turn Run(ScriptedPort& port, uint32_t maxPayload) {
    SerialReceiver receiver(port, 1000, maxPayload);
    // Returning true tells the receiver to carry on; false would stop the turn.
    return receiver.ReceiveTurn([] { return true; },
                                [this](CMemFile& m) {
                                  std::string text(m.GetLength(), '\0');
                                  // Reads without seeking first, so the receiver must hand the
                                  // stream over positioned at its start.
                                  m.Read(text.data(), text.size());
                                  delivered.push_back(text);
                                });
  }
  std::vector<std::string> delivered;
};

TEST_F(SerialReceiverTest, TurnsHandOnCompleteMessagesAndAnswerEachRecord) {
  // 1024 bytes is the most a record may carry. The later row with length bytes 01 04 announces
  // 1025 and is refused on its header alone, leaving its one data byte unread.
  const std::string big(1024, 'b');
  // The limit counts the whole message, not a record. With a limit of 4, "abc" is answered, then
  // "de" would make 5: its five bytes are read but get no answer, and the 3 of the end of message
  // stay. Fewer than three bytes at the start are left alone as a turn not yet begun, whereas the
  // same shortage after a message is a line error.
  const TurnCase cases[] = {
      {"one message",
       Join({Data("abc"), kEndOfMessage, kEndOfTurn}),
       100,
       Turn::kDone,
       {"abc"},
       3,
       0},
      {"message in two records",
       Join({Data("ab"), Data("c"), kEndOfMessage, kEndOfTurn}),
       100,
       Turn::kDone,
       {"abc"},
       4,
       0},
      {"two messages",
       Join({Data("a"), kEndOfMessage, Data("b"), kEndOfMessage, kEndOfTurn}),
       100,
       Turn::kDone,
       {"a", "b"},
       5,
       0},
      {"an empty message is dropped",
       Join({kEndOfMessage, kEndOfTurn}),
       100,
       Turn::kDone,
       {},
       2,
       0},
      {"bytes after the end of turn wait",
       Join({kEndOfTurn, Data("x")}),
       100,
       Turn::kDone,
       {},
       1,
       4},
      {"two bytes are no turn yet", {0x0C, 0x00}, 100, Turn::kDone, {}, 0, 2},
      {"the largest record",
       Join({Data(big), kEndOfMessage, kEndOfTurn}),
       2000,
       Turn::kDone,
       {big},
       3,
       0},
      {"exactly the limit",
       Join({Data("abcd"), kEndOfMessage, kEndOfTurn}),
       4,
       Turn::kDone,
       {"abcd"},
       3,
       0},
      {"one byte above the limit",
       Join({Data("abc"), Data("de"), kEndOfMessage}),
       4,
       Turn::kLineError,
       {},
       1,
       3},
      {"record longer than the buffer", {0x0A, 0x01, 0x04, 'x'}, 5000, Turn::kLineError, {}, 0, 1},
      {"unknown record", Join({{0x0D, 0, 0}, kEndOfTurn}), 100, Turn::kLineError, {}, 0, 3},
      {"data cut short", {0x0A, 0x05, 0x00, 'a', 'b'}, 100, Turn::kLineError, {}, 0, 0},
      {"header cut short after a message",
       Join({Data("x"), kEndOfMessage, {0x0A}}),
       100,
       Turn::kLineError,
       {"x"},
       2,
       0},
      {"end of turn missing after a message",
       Join({Data("x"), kEndOfMessage}),
       100,
       Turn::kLineError,
       {"x"},
       2,
       0},
  };
  for (const TurnCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture lives for the whole table, so messages of the previous row have to go.
    delivered.clear();
    ScriptedPort port(c.script);
    EXPECT_EQ(Run(port, c.maxPayload), c.turn);
    EXPECT_EQ(delivered, c.messages);
    Bytes oks;
    for (size_t i = 0; i < c.oks; ++i) oks.insert(oks.end(), {'O', 'K'});
    // Compares every byte written, so a refused record must get no reply at all, not even a
    // negative one.
    EXPECT_EQ(port.Written(), oks);
    EXPECT_EQ(port.Unread(), c.leftOver);
  }
}

// The first answer, to the data record, already fails, so the turn ends before the end of message
// and nothing is handed on.
TEST_F(SerialReceiverTest, ARecordThatCannotBeAnsweredBreaksTheTurn) {
  ScriptedPort port(Join({Data("a"), kEndOfMessage, kEndOfTurn}));
  port.FailWrites(true);
  EXPECT_EQ(Run(port, 100), Turn::kLineError);
  EXPECT_TRUE(delivered.empty());
}

TEST_F(SerialReceiverTest, AStopBeforeTheTurnReadsNothing) {
  ScriptedPort port(Join({Data("a"), kEndOfMessage, kEndOfTurn}));
  SerialReceiver receiver(port, 1000, 100);
  int delivered = 0;
  // The first callback is asked before anything is read: the script of 4 + 3 + 3 bytes remains
  // whole.
  EXPECT_EQ(receiver.ReceiveTurn([] { return false; }, [&](CMemFile&) { ++delivered; }),
            Turn::kStopped);
  EXPECT_EQ(delivered, 0);
  EXPECT_EQ(port.Unread(), 10u);
}

// The exception must not leave ReceiveTurn; it becomes a line error. Messages handed on before it
// are not taken back.
TEST_F(SerialReceiverTest, AHandlerThatThrowsBreaksTheTurnAfterItsMessage) {
  ScriptedPort port(Join({Data("a"), kEndOfMessage, Data("b"), kEndOfMessage, kEndOfTurn}));
  SerialReceiver receiver(port, 1000, 100);
  int calls = 0;
  Turn turn = receiver.ReceiveTurn([] { return true; },
                                   [&](CMemFile&) {
                                     ++calls;
                                     throw std::runtime_error("handler failed");
                                   });
  EXPECT_EQ(turn, Turn::kLineError);
  EXPECT_EQ(calls, 1);
  // Of 17 bytes the first message took 7, its data record of 4 and its end marker of 3.
  EXPECT_EQ(port.Unread(), 10u);  // the second message waits for the purge
}

}  // namespace
