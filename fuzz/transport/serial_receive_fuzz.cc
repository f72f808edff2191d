// The panel's receive phases on a serial line whose peer sends any bytes.
//
//   input := limit:byte line
// Turns are received one after another, as the worker does between its
// pauses, until a turn breaks (the line is purged) or no longer reads
// anything. A model written from the record grammar alone says which
// messages must be handed on and how many records answered; the receiver
// must agree byte for byte, and never hand on more than the limit.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tests/support/scripted_port.h"
#include "transport/serial_receiver.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr std::array<uint32_t, 6> kLimits = {0, 1, 1021, 1024, 5000, 256u << 20};

struct Outcome {
  std::vector<Bytes> messages;
  size_t answers = 0;
};

// The grammar of transport/serial_records.h: a turn starts only when more
// than two bytes wait; data records of at most 1024 bytes add to the message;
// end of message hands on a non-empty one; end of turn ends the turn; any
// other type, a short read or a message above the limit breaks the line.
Outcome Model(const Bytes& line, uint32_t limit) {
  Outcome out;
  size_t at = 0;
  auto left = [&] { return line.size() - at; };
  for (;;) {
    const size_t turnStart = at;
    bool wait = false;
    bool broken = false;
    bool turnOver = false;
    while (!turnOver && !broken) {
      if (!wait && left() <= 2) break;
      Bytes current;
      for (;;) {
        if (left() < 3) {
          broken = true;
          break;
        }
        uint8_t type = line[at];
        size_t n = line[at + 1] | line[at + 2] << 8;
        at += 3;
        if (type == 0x0A) {
          if (n > 1024 || left() < n) {
            broken = true;
            break;
          }
          if (current.size() + n > limit) {
            broken = true;
            break;
          }
          current.insert(current.end(), line.begin() + at, line.begin() + at + n);
          at += n;
          ++out.answers;
        } else if (type == 0x0B) {
          ++out.answers;
          if (!current.empty()) out.messages.push_back(current);
          wait = true;
          break;
        } else if (type == 0x0C) {
          ++out.answers;
          turnOver = true;
          break;
        } else {
          broken = true;
          break;
        }
      }
    }
    if (broken || at == turnStart || left() == 0) return out;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t limit = kLimits[data[0] % kLimits.size()];
  Bytes line(data + 1, data + size);
  const Outcome expected = Model(line, limit);

  ScriptedPort port(line);
  SerialReceiver receiver(port, 1000, limit);
  std::vector<Bytes> delivered;
  auto deliver = [&](CMemFile& m) {
    if (m.GetLength() == 0 || m.GetLength() > limit || m.GetPosition() != 0) std::abort();
    delivered.emplace_back(m.GetBuffer(), m.GetBuffer() + m.GetLength());
  };
  for (;;) {
    const size_t before = port.Unread();
    SerialReceiver::Turn turn = receiver.ReceiveTurn([] { return true; }, deliver);
    if (turn == SerialReceiver::Turn::kStopped) std::abort();
    if (turn == SerialReceiver::Turn::kLineError) {
      port.Purge();
      break;
    }
    if (port.Unread() == before || port.Unread() == 0) break;
  }
  if (delivered != expected.messages) std::abort();
  if (port.Written().size() != 2 * expected.answers) std::abort();
  for (size_t i = 0; i < port.Written().size(); i += 2) {
    if (port.Written()[i] != 'O' || port.Written()[i + 1] != 'K') std::abort();
  }
  return 0;
}
