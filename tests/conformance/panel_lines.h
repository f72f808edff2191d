// The station's ends of the two lines to a running service program, written
// from the framing and turn grammar with plain POSIX calls, so that no byte
// of the project's own framing or line code stands between a fixture and the
// panel.
#ifndef TESTS_CONFORMANCE_PANEL_LINES_H_
#define TESTS_CONFORMANCE_PANEL_LINES_H_

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "tests/conformance/fixture_file.h"

namespace conformance {

using Millis = std::chrono::milliseconds;

// A station's connection to the panel: whole messages (envelopes) out and in.
class StationLine {
 public:
  virtual ~StationLine() = default;
  virtual bool Send(const Bytes& message) = 0;
  // The next message the panel sends, or nothing when none came within limit
  // or the line broke (why() says which).
  virtual std::optional<Bytes> Receive(Millis limit) = 0;
  const std::string& why() const { return why_; }

 protected:
  std::string why_;
};

// TCP/IP: every message in a frame of the 12-byte header F4 F3 F2 F1, the
// value 8 and the payload length, all little-endian.
class TcpStationLine : public StationLine {
 public:
  ~TcpStationLine() override;
  // Connects to 127.0.0.1:port and names the connection with an
  // identification frame (tag EE EE EE EE, the name in UTF-16).
  bool Open(uint16_t port, const std::u16string& name);
  bool Send(const Bytes& message) override;
  std::optional<Bytes> Receive(Millis limit) override;

 private:
  bool SendFrame(const Bytes& payload);
  int fd_ = -1;
};

// Serial line: records {0A, length} + data, {0B 00 00} ends a message and
// {0C 00 00} a turn; each record is answered "OK". The station sends its turn
// (the messages it has, then the end of turn), then reads the panel's turn.
class SerialStationLine : public StationLine {
 public:
  ~SerialStationLine() override;
  // Opens the station's terminal raw and waits until the panel answers an
  // end-of-turn record, which proves its side is open.
  bool Open(const std::string& terminal);
  // Held back until the station next waits for an answer: every message sent
  // before that goes in one turn.
  bool Send(const Bytes& message) override;
  std::optional<Bytes> Receive(Millis limit) override;

 private:
  bool SendRecord(uint8_t type, const uint8_t* data, size_t n);
  bool SendTurn();
  // One turn of the panel into inbox_; false when it sent nothing within
  // limit or broke the grammar.
  bool ReceiveTurn(Millis limit);
  bool ReadExactly(uint8_t* into, size_t n, Millis limit);
  bool WriteAll(const uint8_t* data, size_t n);

  int fd_ = -1;
  std::vector<Bytes> pending_;
  std::deque<Bytes> inbox_;
};

// socat joining two pseudo-terminals: the panel's end and the station's.
class SocatCable {
 public:
  explicit SocatCable(std::string dir) : dir_(std::move(dir)) {}
  ~SocatCable();
  SocatCable(const SocatCable&) = delete;
  SocatCable& operator=(const SocatCable&) = delete;
  // Whether a socat program is on the PATH.
  static bool Installed();
  // False when socat could not be started or made no terminals.
  bool Plug();
  std::string PanelEnd() const { return dir_ + "/panel"; }
  std::string StationEnd() const { return dir_ + "/station"; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace conformance

#endif  // TESTS_CONFORMANCE_PANEL_LINES_H_
