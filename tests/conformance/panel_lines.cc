/*
 * Moves whole messages between a station and the panel over raw file descriptors, by TCP or by a
 * serial terminal. Both lines rest on the same two helpers, a read loop bound by a deadline and a
 * write loop that finishes partial writes. TCP sends a message at once as one frame, while the
 * serial line queues messages in pending_ and sends them when Receive is called, collecting
 * answers in inbox_. Open has to succeed before either line is used. SocatCable::Plug creates the
 * pair of terminals that such a serial line can run over.
 */
#include "tests/conformance/panel_lines.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

// POSIX leaves the declaration of this variable to the program. It stands outside the namespace
// because it names the C library's own symbol, which posix_spawnp is given below.
extern char** environ;

namespace conformance {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for fd to become readable until deadline; false on time-out or error.
bool WaitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    // The remaining time is worked out anew on each pass, so a wait interrupted by a signal does
    // not start over with the full limit.
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    // poll takes a negative time-out as no limit. With 0 a deadline already past still gets one
    // look at data that has arrived.
    if (left < 0) left = 0;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    // poll also reports a hang-up or an error as ready; the read that follows then finds out
    // which.
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

void PutLe32(Bytes& out, uint32_t v) {
  // Low byte first: 8 goes out as 08 00 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t Le32(const uint8_t* p) {
  // Widening before the shift keeps a top byte of 0x80 or more out of the sign bit of an int.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Reads exactly n bytes from fd before deadline.
bool ReadAll(int fd, uint8_t* into, size_t n, Clock::time_point deadline) {
  size_t got = 0;
  // A read may deliver fewer bytes than asked, so the loop goes on behind those it has. With n of
  // 0 it succeeds without touching fd, which is how a frame with an empty payload passes.
  while (got < n) {
    if (!WaitReadable(fd, deadline)) return false;
    ssize_t r = ::read(fd, into + got, n - got);
    if (r <= 0) {
      // Both cases go back through WaitReadable, so the deadline still ends the retries. A read of
      // 0 bytes means the other side closed and fails at once.
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

bool WriteFd(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    // An interrupted write has sent nothing, so the same bytes are offered again.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// ---- TCP/IP ----

TcpStationLine::~TcpStationLine() {
  if (fd_ >= 0) ::close(fd_);
}

bool TcpStationLine::Open(uint16_t port, const std::u16string& name) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    why_ = std::string("connect: ") + std::strerror(errno);
    return false;
  }
  // The name follows the tag low byte first and without a terminator: "A" gives EE EE EE EE 41 00.
  Bytes identification = {0xEE, 0xEE, 0xEE, 0xEE};
  for (char16_t c : name) {
    identification.push_back(static_cast<uint8_t>(c));
    identification.push_back(static_cast<uint8_t>(c >> 8));
  }
  return SendFrame(identification);
}

bool TcpStationLine::SendFrame(const Bytes& payload) {
  // A payload AA BB becomes F4 F3 F2 F1 08 00 00 00 02 00 00 00 AA BB. The length counts the
  // payload alone, without the 12 header bytes.
  Bytes frame = {0xF4, 0xF3, 0xF2, 0xF1};
  PutLe32(frame, 8);
  PutLe32(frame, static_cast<uint32_t>(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  if (!WriteFd(fd_, frame.data(), frame.size())) {
    why_ = std::string("send: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool TcpStationLine::Send(const Bytes& message) { return SendFrame(message); }

std::optional<Bytes> TcpStationLine::Receive(Millis limit) {
  // One deadline covers header and payload, so a slow header leaves less time for the rest.
  auto deadline = Clock::now() + limit;
  uint8_t header[12];
  if (!ReadAll(fd_, header, sizeof header, deadline)) {
    why_ = "no frame from the panel within " + std::to_string(limit.count()) + " ms";
    return std::nullopt;
  }
  const uint8_t magic[] = {0xF4, 0xF3, 0xF2, 0xF1, 0x08, 0x00, 0x00, 0x00};
  if (std::memcmp(header, magic, sizeof magic) != 0) {
    why_ = "a frame header that is not F4 F3 F2 F1 08 00 00 00:\n" +
           HexDump(Bytes(header, header + sizeof header));
    return std::nullopt;
  }
  uint32_t length = Le32(header + 8);
  // The check comes before the allocation, since the four length bytes could announce almost 4
  // GiB. Up to 67,108,864 bytes are accepted.
  if (length > (64u << 20)) {
    why_ = "a frame announcing " + std::to_string(length) + " bytes";
    return std::nullopt;
  }
  Bytes payload(length);
  if (!ReadAll(fd_, payload.data(), length, deadline)) {
    why_ = "the frame's " + std::to_string(length) + " payload bytes did not all arrive";
    return std::nullopt;
  }
  return payload;
}

// ---- Serial line ----

SerialStationLine::~SerialStationLine() {
  if (fd_ >= 0) ::close(fd_);
}

bool SerialStationLine::Open(const std::string& terminal) {
  // O_NOCTTY keeps the opened terminal from becoming the controlling terminal of this process.
  fd_ = ::open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios settings{};
  if (fd_ < 0 || ::tcgetattr(fd_, &settings) != 0) {
    why_ = terminal + ": " + std::strerror(errno);
    return false;
  }
  ::cfmakeraw(&settings);
  ::tcsetattr(fd_, TCSANOW, &settings);
  const uint8_t endOfTurn[] = {0x0C, 0x00, 0x00};
  uint8_t answer[2];
  // The panel may not have its side open yet, so the record is repeated, with up to 2 seconds of
  // waiting for each of the ten attempts.
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (!WriteAll(endOfTurn, sizeof endOfTurn)) return false;
    if (ReadExactly(answer, 2, Millis(2000)) && answer[0] == 'O' && answer[1] == 'K') {
      // Earlier attempts may still be waiting on the line, to be answered
      // one per turn of the panel: drop answers until none has come for a
      // while.
      while (WaitReadable(fd_, Clock::now() + Millis(400))) {
        uint8_t stale[64];
        if (::read(fd_, stale, sizeof stale) <= 0) break;
      }
      return true;
    }
  }
  why_ = "the panel does not answer an end-of-turn record on " + terminal;
  return false;
}

bool SerialStationLine::ReadExactly(uint8_t* into, size_t n, Millis limit) {
  return ReadAll(fd_, into, n, Clock::now() + limit);
}

bool SerialStationLine::WriteAll(const uint8_t* data, size_t n) {
  if (WriteFd(fd_, data, n)) return true;
  why_ = std::string("write: ") + std::strerror(errno);
  return false;
}

bool SerialStationLine::SendRecord(uint8_t type, const uint8_t* data, size_t n) {
  // The header is the type and a 16-bit length, low byte first, so n must stay below 65536;
  // SendTurn passes at most 1021.
  Bytes record(3 + n);
  record[0] = type;
  record[1] = static_cast<uint8_t>(n);
  record[2] = static_cast<uint8_t>(n >> 8);
  // The closing records pass a null pointer with n of 0, which must not reach memcpy.
  if (n != 0) std::memcpy(record.data() + 3, data, n);
  if (!WriteAll(record.data(), record.size())) return false;
  uint8_t answer[2];
  if (!ReadExactly(answer, 2, Millis(5000)) || answer[0] != 'O' || answer[1] != 'K') {
    why_ = "the panel did not answer a record of type " + std::to_string(type) + " with OK";
    return false;
  }
  return true;
}

bool SerialStationLine::SendTurn() {
  for (const Bytes& message : pending_) {
    // With its 3 header bytes a full record is 1024 bytes long. A message of 2500 bytes goes out
    // as 1021, 1021 and 458, then the 0B record; an empty message is the 0B record alone.
    for (size_t at = 0; at < message.size(); at += 1021) {
      size_t n = std::min<size_t>(1021, message.size() - at);
      if (!SendRecord(0x0A, message.data() + at, n)) return false;
    }
    if (!SendRecord(0x0B, nullptr, 0)) return false;
  }
  // The queue is emptied after the panel has acknowledged the whole of it. If a record fails
  // earlier, the messages stay and the next Receive starts again with the first.
  pending_.clear();
  return SendRecord(0x0C, nullptr, 0);
}

bool SerialStationLine::ReceiveTurn(Millis limit) {
  const uint8_t ok[] = {'O', 'K'};
  Bytes message;
  // The caller's limit applies to the first header. Once the panel has begun its turn, each
  // further piece gets 5 seconds.
  Millis wait = limit;
  for (;;) {
    uint8_t header[3];
    if (!ReadExactly(header, 3, wait)) {
      why_ = message.empty() && wait == limit
                 ? "the panel sent nothing within " + std::to_string(limit.count()) + " ms"
                 : "the panel's turn broke off";
      return false;
    }
    wait = Millis(5000);
    // Low byte first: FD 03 is 253 + 768 = 1021.
    size_t n = header[1] | header[2] << 8;
    if (header[0] == 0x0A) {
      // A message may span several data records, so each is appended to what has come so far.
      size_t at = message.size();
      message.resize(at + n);
      if (!ReadExactly(message.data() + at, n, wait)) {
        why_ = "a data record of the panel broke off";
        return false;
      }
    } else if ((header[0] != 0x0B && header[0] != 0x0C) || n != 0) {
      why_ = "the panel sent a record header that is none of the three:\n" +
             HexDump(Bytes(header, header + 3));
      return false;
    }
    // The OK goes out after the record has been read completely, and before the end of the turn is
    // acted on, so the closing 0C is answered as well.
    if (!WriteAll(ok, 2)) return false;
    // A moved-from vector has unspecified contents; clear() makes it empty for the next message of
    // the turn.
    if (header[0] == 0x0B) inbox_.push_back(std::move(message)), message.clear();
    if (header[0] == 0x0C) return true;
  }
}

bool SerialStationLine::Send(const Bytes& message) {
  // Nothing is written yet, so a broken line shows up in the next Receive and not here.
  pending_.push_back(message);
  return true;
}

std::optional<Bytes> SerialStationLine::Receive(Millis limit) {
  // The own turn goes out before the deadline is set, so the time it takes is not charged to
  // limit.
  if (!pending_.empty() && !SendTurn()) return std::nullopt;
  auto deadline = Clock::now() + limit;
  // One turn can bring several messages, and later calls take those from inbox_ without reading
  // the line. A turn without messages leaves inbox_ empty, and the loop waits for another within
  // the time left.
  while (inbox_.empty()) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    if (left.count() <= 0 || !ReceiveTurn(left)) return std::nullopt;
  }
  Bytes next = std::move(inbox_.front());
  inbox_.pop_front();
  return next;
}

// ---- The cable ----

SocatCable::~SocatCable() {
  // Besides having nothing to stop, kill with -1 or 0 would signal a whole set of processes
  // instead of one.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

bool SocatCable::Installed() {
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  // For "/a:/b" the passes take "/a" and "/b"; at is then 6, beyond the length of 5, and the loop
  // ends.
  for (size_t at = 0; at <= folders.size();) {
    size_t end = folders.find(':', at);
    if (end == std::string::npos) end = folders.size();
    std::string program = folders.substr(at, end - at) + "/socat";
    if (::access(program.c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

bool SocatCable::Plug() {
  std::string panel = "pty,raw,echo=0,link=" + PanelEnd();
  std::string station = "pty,raw,echo=0,link=" + StationEnd();
  // posix_spawnp wants mutable pointers, hence data() and the cast. The two strings must live
  // until the call returns.
  char* argv[] = {const_cast<char*>("socat"), panel.data(), station.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  int failed = posix_spawnp(&pid_, "socat", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself. The value of pid_ is unspecified after a
  // failure, so it is set back for the destructor.
  if (failed != 0) {
    pid_ = -1;
    return false;
  }
  // Up to 200 looks 25 ms apart give socat about 5 seconds. access follows links, so a link counts
  // once the terminal behind it exists.
  for (int i = 0; i < 200; ++i) {
    if (::access(PanelEnd().c_str(), F_OK) == 0 && ::access(StationEnd().c_str(), F_OK) == 0) {
      return true;
    }
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // This waitpid has already reaped socat, and its number may be given to another process, so
      // the destructor must not signal it.
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(Millis(25));
  }
  // socat still runs here without both terminals; pid_ stays set so that the destructor stops it.
  return false;
}

}  // namespace conformance
