// Golden exchanges with the panel, kept as hand-written hex in text files, and
// the matching of the panel's bytes against them. Nothing here knows a class or
// a field: a fixture is bytes, masks and the order of messages, so what the
// panel sends is judged against what a person wrote from the protocol's
// grammar, never against our own encoder.
//
// Format of a fixture file (one exchange on one connection), line by line:
//
//   # text                 a comment; "#" also ends every other line
//   @lines tcp serial      the lines the exchange runs on (one or both)
//   @password WORD         the panel's profile holds WORD as its transport
//                          password, in plain form (else there is none)
//   > send                 a message the station sends: the lines after it
//   < receive              the message the panel must send next: the lines after it
//   @holds PATH HH ...     after the exchange, the device file PATH holds these bytes
//   @contains PATH HH ...  after the exchange, these bytes stand somewhere in PATH
//   @absent PATH           after the exchange, there is no device file (or folder) PATH
//   ("after" allows a few seconds, for what a program that a request started
//   writes.)
//   @fails LINE TEXT       the panel is known not to answer as the fixture says:
//                          the run must first part from the fixture at line
//                          LINE, for the fault TEXT names. Once it passes, the
//                          fault is gone and the @fails line goes.
//
// Inside a message, whitespace separates the tokens:
//
//   HH        one byte, two hex digits
//   ??        any one byte (a received message only)
//   HH*N ??*N the same token N times (N decimal)
//   (HH ?? ...)*N  the bytes in brackets N times (open and close on one line)
//   {text}    one archived string in its UTF-16 form, of any length and
//             content: FF FE FF, the length (one byte, or FF and a word, or FF
//             FF FF and a 32-bit number), then two bytes per code unit
//   {text+}   the same, holding at least one code unit
//   {station}  the string (UTF-16 form) of the name a panel on this machine
//             gives itself: the host name as the resolver knows it, upper-cased
//   {hostname}  the string (UTF-16 form) of this machine's host name
//   {filetime-now}  8 bytes: a time in 100 ns units since 1601-01-01 UTC,
//             little-endian, within ten minutes of the test machine's clock
//
// A message is one envelope: the 32-bit service id and the object. The framing
// of each line (TCP/IP frame header, serial records) is the harness's work.
// The received message must end where its pattern ends.
#ifndef TESTS_CONFORMANCE_FIXTURE_FILE_H_
#define TESTS_CONFORMANCE_FIXTURE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace conformance {

using Bytes = std::vector<uint8_t>;

struct Token {
  enum Kind { kByte, kAnyByte, kText, kNonEmptyText, kStationName, kHostName, kFileTimeNow };
  Kind kind = kByte;
  uint8_t value = 0;  // kByte only
  int line = 0;       // where the fixture file wrote it
};

struct Message {
  bool fromStation = false;
  int line = 0;  // of its "> send" or "< receive"
  std::vector<Token> tokens;
};

struct FileCheck {
  enum Kind { kHolds, kContains, kAbsent };
  Kind kind = kHolds;
  std::string devicePath;
  Bytes bytes;  // kHolds and kContains
  int line = 0;
};

struct Fixture {
  std::string path;
  bool tcp = false;
  bool serial = false;
  std::vector<Message> messages;
  std::vector<FileCheck> checks;
  std::string password;    // from @password; empty: none
  std::string knownFault;  // from @fails; empty when the panel should pass
  int knownFaultLine = 0;  // where the run first parts from the fixture
};

// Reads a fixture file. False with "path:line: why" in *error when the file
// cannot be read or breaks the format above.
bool ParseFixture(const std::string& path, Fixture* fixture, std::string* error);

// The bytes of a message the station sends (it holds only plain bytes).
Bytes StationBytes(const Message& message);

// Empty when actual is what the pattern describes; otherwise where and how
// they part, naming the fixture line, followed by a dump of actual.
std::string Mismatch(const Message& pattern, const Bytes& actual, const std::string& fixturePath);

// Offsets and hex, 16 bytes a line; the offsets count from firstOffset.
std::string HexDump(const Bytes& bytes, size_t firstOffset = 0);

}  // namespace conformance

#endif  // TESTS_CONFORMANCE_FIXTURE_FILE_H_
