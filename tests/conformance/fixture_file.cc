/*
 * Turns the text of a fixture into messages and file checks, and later walks a message's pattern
 * along the bytes the panel sent. ParseFixture cuts each line into words and has ReadTokens write
 * repetitions out in full, so a pattern is a flat run of tokens and Mismatch moves through it with
 * a single offset. Most masks take a fixed number of bytes; a string takes as many as its own
 * length field says, which TextLength works out. The two name masks and the time mask depend on
 * the machine the test runs on, and are worked out anew when a message is matched. Errors come
 * back as text that starts with the fixture's path and, where one applies, the line.
 */
#include "tests/conformance/fixture_file.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

namespace conformance {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The test of a known fault searches the first failure for "path:line:", so this form must stay as
// it is for @fails to find its line.
std::string Where(const std::string& path, int line) {
  return path + ":" + std::to_string(line) + ": ";
}

// A repetition count: "*N" behind a token or a group. 1 when there is none;
// 0 when the text is not a count.
long RepeatCount(const std::string& suffix) {
  // A bare word counts once. The limit of six digits keeps std::stol within range; "*0" also comes
  // out as 0 and is refused by the caller like any malformed count.
  if (suffix.empty()) return 1;
  std::string digits = suffix.substr(1);
  if (suffix[0] != '*' || digits.empty() || digits.size() > 6 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  return std::stol(digits);
}

// One token without repetition; false when the word is none of the forms.
bool ReadToken(const std::string& word, int line, Token* token) {
  // The line is kept in the token because a message can spread over many lines, and a mismatch is
  // reported at the line of the token that failed.
  token->line = line;
  if (word == "??") {
    token->kind = Token::kAnyByte;
  } else if (word == "{text}") {
    token->kind = Token::kText;
  } else if (word == "{text+}") {
    token->kind = Token::kNonEmptyText;
  } else if (word == "{station}") {
    token->kind = Token::kStationName;
  } else if (word == "{hostname}") {
    token->kind = Token::kHostName;
  } else if (word == "{filetime-now}") {
    token->kind = Token::kFileTimeNow;
  } else if (word.size() == 2 && HexDigit(word[0]) >= 0 && HexDigit(word[1]) >= 0) {
    token->kind = Token::kByte;
    token->value = static_cast<uint8_t>(HexDigit(word[0]) * 16 + HexDigit(word[1]));
  } else {
    return false;
  }
  return true;
}

bool IsByteOrAny(const Token& token) {
  return token.kind == Token::kByte || token.kind == Token::kAnyByte;
}

// The tokens of one line (its comment already cut off) appended to tokens.
// Tokens are separated by whitespace; "T*N" repeats a token, "(T T ...)*N"
// a group of bytes and "??" that the line opens and closes. False with *why
// on a word that is none of these.
bool ReadTokens(std::istream& words, int line, std::vector<Token>* tokens, std::string* why) {
  std::string word;
  // Set from the opening bracket until the closing one, even while it holds no token yet; whether
  // it is set is what tells "inside a group" from "outside".
  std::optional<std::vector<Token>> group;
  while (words >> word) {
    if (word.front() == '(') {
      if (group) {
        *why = "a group inside a group";
        return false;
      }
      group.emplace();
      word.erase(0, 1);
    }
    // The bracket may stand alone or cling to its neighbour, so "(01 02)*3" arrives as the words
    // "(01" and "02)*3". The second splits into the unit "02" and the suffix "*3", which counts
    // for the whole group.
    size_t close = word.find(')');
    if (close != std::string::npos && !group) {
      *why = "\")\" without \"(\"";
      return false;
    }
    // Without a closing bracket the first "*" ends the unit: "00*16" gives "00" and "*16". With
    // one, a "*" before the bracket stays in the unit, which ReadToken then refuses.
    size_t unitEnd = close != std::string::npos ? close : word.find('*');
    std::string unit = word.substr(0, unitEnd);
    std::string suffix;
    if (close != std::string::npos) {
      suffix = word.substr(close + 1);
    } else if (unitEnd != std::string::npos) {
      suffix = word.substr(unitEnd);
    }
    long count = RepeatCount(suffix);
    Token token;
    // An empty unit is let through here because a bracket standing alone leaves one; the token
    // then keeps its defaults and must not be stored.
    if (count < 1 || (!unit.empty() && !ReadToken(unit, line, &token))) {
      *why = "\"" + word + "\" is neither a byte nor a mask";
      return false;
    }
    if (group) {
      if (!unit.empty() && !IsByteOrAny(token)) {
        *why = "a group holds only bytes and ??";
        return false;
      }
      if (close == std::string::npos && count != 1) {
        *why = "inside a group only the group repeats: (...)*N";
        return false;
      }
      if (!unit.empty()) group->push_back(token);
      if (close == std::string::npos) continue;
      for (long i = 0; i < count; ++i) tokens->insert(tokens->end(), group->begin(), group->end());
      group.reset();
      continue;
    }
    // An empty unit outside a group means a lone suffix such as "*4", which has nothing to repeat.
    if (unit.empty() || (count != 1 && !IsByteOrAny(token))) {
      *why = "\"" + word + "\": only bytes and ?? repeat";
      return false;
    }
    tokens->insert(tokens->end(), count, token);
  }
  if (group) {
    *why = "a group that the line does not close";
    return false;
  }
  return true;
}

std::string Hex(uint8_t byte) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", byte);
  return text;
}

// Length of an archived UTF-16 string at bytes[at...]: the bytes it takes in
// all, or 0 with *why set when none stands there.
size_t TextLength(const Bytes& bytes, size_t at, bool nonEmpty, std::string* why) {
  // Tells whether n bytes starting at the string's first byte are there; each read below is
  // preceded by such a test, so a message cut short gives a reason instead of a read past its end.
  auto need = [&](size_t n) { return at + n <= bytes.size(); };
  if (!need(3) || bytes[at] != 0xFF || bytes[at + 1] != 0xFE || bytes[at + 2] != 0xFF) {
    *why = "no UTF-16 string mark FF FE FF";
    return 0;
  }
  // Counts the bytes before the first character: the mark and then the length field. It ends as 4,
  // 6 or 10, so a string that is accepted, even an empty one, never returns the 0 that stands for
  // failure.
  size_t head = 3;
  uint64_t units = 0;
  if (!need(head + 1)) {
    *why = "the string's length is cut off";
    return 0;
  }
  // A byte below FF is the length itself: 03 means three code units, 4 + 2 * 3 = 10 bytes in all.
  // FF says that a 16-bit length follows, low byte first: FF 2C 01 is 300 code units, 6 + 600 =
  // 606 bytes.
  if (bytes[at + head] != 0xFF) {
    units = bytes[at + head];
    head += 1;
  } else {
    if (!need(head + 3)) {
      *why = "the string's length is cut off";
      return 0;
    }
    uint16_t word = static_cast<uint16_t>(bytes[at + head + 1] | bytes[at + head + 2] << 8);
    head += 3;
    if (word == 0xFFFE) {
      *why = "a second UTF-16 mark where the length belongs";
      return 0;
    }
    // FFFF in the word is a second escape, to a 32-bit length.
    if (word != 0xFFFF) {
      units = word;
    } else {
      if (!need(head + 4)) {
        *why = "the string's length is cut off";
        return 0;
      }
      // The bytes are widened to 64 bits before the shift, so a high top byte cannot reach a sign
      // bit, and doubling the largest 32-bit length below cannot overflow.
      units = static_cast<uint64_t>(bytes[at + head]) | uint64_t{bytes[at + head + 1]} << 8 |
              uint64_t{bytes[at + head + 2]} << 16 | uint64_t{bytes[at + head + 3]} << 24;
      head += 4;
    }
  }
  if (nonEmpty && units == 0) {
    *why = "an empty string where at least one character belongs";
    return 0;
  }
  if (at + head + 2 * units > bytes.size()) {
    *why = "the string's " + std::to_string(units) + " characters run past the end";
    return 0;
  }
  return head + 2 * units;
}

// This machine's host name, as the system reports it.
std::string HostName() {
  // The buffer starts zeroed and its last byte is withheld from the call, so the name is
  // terminated even if it had to be cut.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// The name a panel on this machine gives itself: its host name as the
// resolver knows it (canonical name), upper-cased.
std::string StationName() {
  // The plain host name stays as the fallback when the resolver knows no canonical name for it.
  std::string name = HostName();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) == 0 && found != nullptr) {
    if (found->ai_canonname != nullptr) name = found->ai_canonname;
    ::freeaddrinfo(found);
  }
  // std::toupper is defined only for values of unsigned char and EOF, hence the cast before the
  // call.
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// An archived string in its UTF-16 form, for an ASCII text of under 255
// characters: FF FE FF, the length byte, two bytes per character.
Bytes Utf16String(const std::string& ascii) {
  // "AB" becomes FF FE FF 02 41 00 42 00. From 255 characters on, the length byte would no longer
  // hold the length but read as the escape to a longer form.
  Bytes bytes = {0xFF, 0xFE, 0xFF, static_cast<uint8_t>(ascii.size())};
  for (char c : ascii) bytes.insert(bytes.end(), {static_cast<uint8_t>(c), 0});
  return bytes;
}

// Whether bytes[at...] hold a file time (64-bit, 100 ns units since
// 1601-01-01 UTC) within ten minutes of this machine's clock.
bool FileTimeNear(const Bytes& bytes, size_t at, std::string* why) {
  if (at + 8 > bytes.size()) {
    *why = "the message ends inside a time";
    return false;
  }
  uint64_t units = 0;
  // Starts at the last byte because the time is little-endian: the highest byte goes in first and
  // is shifted up by the others.
  for (int i = 7; i >= 0; --i) units = units << 8 | bytes[at + i];
  constexpr int64_t kUnitsPerSecond = 10000000;
  constexpr int64_t kSeconds1601To1970 = 11644473600;
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // The division comes before the cast: the largest 64-bit count divided by 10,000,000 fits a
  // signed number, so a time before 1970 simply turns out negative. 116444736000000000 units give
  // 0, the start of 1970.
  int64_t seconds = static_cast<int64_t>(units / kUnitsPerSecond) - kSeconds1601To1970;
  if (seconds < now - 600 || seconds > now + 600) {
    *why = "a time " + std::to_string(seconds - now) + " s away from now";
    return false;
  }
  return true;
}

}  // namespace

// The first word of a line decides what the line is; a word that is no directive begins a line of
// bytes for the latest message. Rules about a whole message or the whole file wait until the last
// line is read. After a false return, the fixture may hold part of what was read.
bool ParseFixture(const std::string& path, Fixture* fixture, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = path + ": cannot be read";
    return false;
  }
  *fixture = Fixture{};
  fixture->path = path;
  bool linesSeen = false;
  std::string text;
  for (int line = 1; std::getline(in, text); ++line) {
    // The comment goes before the words are split, so a "#" cannot be part of a password, a device
    // path or a fault's text.
    if (size_t hash = text.find('#'); hash != std::string::npos) text.resize(hash);
    std::istringstream words(text);
    std::string first;
    if (!(words >> first)) continue;
    std::string word;
    if (first == ">" || first == "<") {
      std::string keyword;
      words >> keyword;
      bool send = first == ">";
      // The second read is meant to fail: if it succeeds, something else stands on the line. Bytes
      // belong on the lines below.
      if (keyword != (send ? "send" : "receive") || (words >> word)) {
        *error = Where(path, line) + "write \"> send\" or \"< receive\" alone";
        return false;
      }
      Message message;
      message.fromStation = send;
      message.line = line;
      fixture->messages.push_back(message);
    } else if (first == "@lines") {
      while (words >> word) {
        if (word == "tcp") {
          fixture->tcp = true;
        } else if (word == "serial") {
          fixture->serial = true;
        } else {
          *error = Where(path, line) + "unknown line \"" + word + "\"";
          return false;
        }
      }
      linesSeen = true;
    } else if (first == "@password") {
      if (!(words >> fixture->password) || (words >> word)) {
        *error = Where(path, line) + "write \"@password WORD\"";
        return false;
      }
    } else if (first == "@fails") {
      std::string at;
      words >> at;
      // Takes the rest of the line with its spaces, once the blanks in front are skipped.
      std::getline(words >> std::ws, fixture->knownFault);
      if (at.empty() || at.size() > 6 || at.find_first_not_of("0123456789") != std::string::npos ||
          fixture->knownFault.empty()) {
        *error = Where(path, line) + "write \"@fails LINE what the fault is\"";
        return false;
      }
      // At most six digits got this far, so the conversion cannot overflow.
      fixture->knownFaultLine = std::stoi(at);
    } else if (first == "@holds" || first == "@contains" || first == "@absent") {
      FileCheck check;
      check.line = line;
      check.kind = first == "@holds"    ? FileCheck::kHolds
                   : first == "@absent" ? FileCheck::kAbsent
                                        : FileCheck::kContains;
      if (!(words >> check.devicePath)) {
        *error = Where(path, line) + first + " needs a device path";
        return false;
      }
      std::vector<Token> tokens;
      std::string why;
      if (!ReadTokens(words, line, &tokens, &why)) {
        *error = Where(path, line) + why;
        return false;
      }
      // Repetitions are already written out here, so "00*4" is allowed as four plain bytes, while
      // a mask is refused: the file is compared byte for byte.
      for (const Token& token : tokens) {
        if (check.kind == FileCheck::kAbsent || token.kind != Token::kByte) {
          *error = Where(path, line) + "only plain bytes, and only after @holds or @contains";
          return false;
        }
      }
      // An empty search would be found in whatever the file holds. @holds without bytes is
      // accepted, and asks for an empty file.
      if (check.kind == FileCheck::kContains && tokens.empty()) {
        *error = Where(path, line) + "@contains needs the bytes to look for";
        return false;
      }
      for (const Token& token : tokens) check.bytes.push_back(token.value);
      fixture->checks.push_back(check);
    } else {
      if (fixture->messages.empty()) {
        *error = Where(path, line) + "bytes before the first \"> send\" or \"< receive\"";
        return false;
      }
      Message& message = fixture->messages.back();
      // The first word was taken only to choose this branch, but it is a token too, so the line is
      // read again from its start. clear() has to come along: a line of one word has already put
      // the stream at its end, and str() does not reset that state.
      words.clear();
      words.str(text);
      std::string why;
      if (!ReadTokens(words, line, &message.tokens, &why)) {
        *error = Where(path, line) + why;
        return false;
      }
      for (const Token& token : message.tokens) {
        if (message.fromStation && token.kind != Token::kByte) {
          *error = Where(path, line) + "a message the station sends holds no mask";
          return false;
        }
      }
    }
  }
  if (!linesSeen || (!fixture->tcp && !fixture->serial)) {
    *error = path + ": no \"@lines\" naming tcp, serial or both";
    return false;
  }
  for (const Message& message : fixture->messages) {
    size_t least = 0;  // bytes: a string is at least its mark and length
    for (const Token& token : message.tokens) {
      // Adds up the fewest bytes the pattern can match. A lone {text} passes with 4, its mark and
      // a length byte; three plain bytes do not.
      least += IsByteOrAny(token) ? 1 : token.kind == Token::kFileTimeNow ? 8 : 4;  // a string: 4
    }
    if (least < 4) {
      *error = Where(path, message.line) + "a message is at least its 4-byte service id";
      return false;
    }
  }
  return true;
}

// Copies each token's value without looking at its kind, relying on ParseFixture having refused
// masks in the station's messages.
Bytes StationBytes(const Message& message) {
  Bytes bytes;
  for (const Token& token : message.tokens) bytes.push_back(token.value);
  return bytes;
}

// Stops at the first token that does not fit, leaving the offset at that token's start. The offset
// never goes beyond the end of the received bytes, because each kind of token checks that its
// bytes are there before stepping over them; the subtractions of offsets below depend on that.
std::string Mismatch(const Message& pattern, const Bytes& actual, const std::string& fixturePath) {
  size_t at = 0;
  std::string why;
  int line = pattern.line;
  for (const Token& token : pattern.tokens) {
    // Kept outside the loop, so that surplus bytes after the last token are reported at that
    // token's line.
    line = token.line;
    if (token.kind == Token::kText || token.kind == Token::kNonEmptyText) {
      size_t length = TextLength(actual, at, token.kind == Token::kNonEmptyText, &why);
      if (length == 0) break;
      at += length;
      continue;
    }
    if (token.kind == Token::kStationName || token.kind == Token::kHostName) {
      std::string name = token.kind == Token::kStationName ? StationName() : HostName();
      Bytes expected = Utf16String(name);
      if (actual.size() - at < expected.size() ||
          !std::equal(expected.begin(), expected.end(), actual.begin() + at)) {
        why = "not the string \"" + name + "\"";
        break;
      }
      at += expected.size();
      continue;
    }
    if (token.kind == Token::kFileTimeNow) {
      if (!FileTimeNear(actual, at, &why)) break;
      at += 8;
      continue;
    }
    if (at >= actual.size()) {
      why = "the message ends here; the fixture goes on";
      break;
    }
    if (token.kind == Token::kByte && actual[at] != token.value) {
      why = "expected " + Hex(token.value) + ", the panel sent " + Hex(actual[at]);
      break;
    }
    ++at;
  }
  // Running out of tokens is not enough: the received bytes must be used up as well.
  if (why.empty() && at == actual.size()) return "";
  if (why.empty()) {
    why = "the panel sent " + std::to_string(actual.size() - at) +
          " bytes more than the fixture describes";
  }
  std::string report = Where(fixturePath, line) + "offset " + std::to_string(at) + ": " + why;
  if (actual.size() <= 1024) return report + "\n" + HexDump(actual);
  // A long message: the rows around the place where it parts from the fixture.
  size_t from = at < 256 ? 0 : (at - 256) / 16 * 16;
  // The start is rounded down to a multiple of 16 so the rows fall as in a full dump: a difference
  // at offset 1000 shows from (1000 - 256) / 16 * 16 = 736 up to 1256, or to the message's end if
  // that comes sooner.
  size_t to = std::min(actual.size(), at + 256);
  return report + " (" + std::to_string(actual.size()) + " bytes; offsets " + std::to_string(from) +
         " to " + std::to_string(to) + " shown)\n" +
         HexDump(Bytes(actual.begin() + from, actual.begin() + to), from);
}

std::string HexDump(const Bytes& bytes, size_t firstOffset) {
  std::string out;
  for (size_t row = 0; row < bytes.size(); row += 16) {
    char offset[24];
    // At least six digits, more for a larger offset; the 16 digits of a 64-bit offset still fit
    // the buffer with the space and the terminator.
    std::snprintf(offset, sizeof offset, "%06zX ", firstOffset + row);
    out += offset;
    for (size_t i = row; i < row + 16 && i < bytes.size(); ++i) out += " " + Hex(bytes[i]);
    out += "\n";
  }
  return out;
}

}  // namespace conformance
