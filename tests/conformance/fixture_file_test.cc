// The fixture format judges every answer of the panel: a matcher that lets a
// wrong byte through would pass every fixture. These cases pin what it takes
// and what it refuses.
#include "tests/conformance/fixture_file.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace conformance {
namespace {

// The members below are rebuilt for each test but shared by the parses within one. A test that
// parses several texts relies on ParseFixture replacing what the previous parse left in fixture_.
class FixtureFileTest : public testing::Test {
 protected:
  // Parses text as a fixture file; the error, or "" when it parsed.
  std::string Parse(const std::string& text) {
    // The name is the same for each call, and opening the stream truncates the old text. The
    // stream is a temporary that dies at the end of its statement, so the text is flushed and
    // closed before ParseFixture opens the file.
    std::string path = dir_ / "case.hex";
    std::ofstream(path) << text;
    std::string error;
    return ParseFixture(path, &fixture_, &error) ? "" : error;
  }
  // The fixture's single received message as a pattern.
  const Message& Pattern(const std::string& body) {
    // A failed expectation here does not stop the test. The checked at(0) then throws when there
    // is no message, instead of reading past the vector. The reference returned points into
    // fixture_, so it holds only until the next Parse.
    EXPECT_EQ(Parse("@lines tcp\n< receive\n" + body + "\n"), "");
    return fixture_.messages.at(0);
  }

  TempDir dir_;
  Fixture fixture_;
};

TEST_F(FixtureFileTest, MatchesOnlyWhatThePatternDescribes) {
  struct Case {
    std::string pattern;
    Bytes bytes;
    bool matches;
  };
  // The string cases begin with the mark FF FE FF and a count of UTF-16 units: FF FE FF 01 41 00
  // is "A". A count byte of FF passes the length on to a word, and a word of FFFF passes it on to
  // four bytes. The word FFFE is refused as a second mark.
  std::vector<Case> cases = {
      {"02 00 00 00", {0x02, 0, 0, 0}, true},
      {"02 00 00 00", {0x02, 0, 0, 1}, false},
      {"02 00 00 00", {0x02, 0, 0}, false},          // ends early
      {"02 00 00 00", {0x02, 0, 0, 0, 0}, false},    // a byte more
      {"02 ?? ?? 00", {0x02, 0xAB, 0xCD, 0}, true},  // ?? takes any byte
      {"02 ??*2 00", {0x02, 0xAB, 0}, false},        // but not a missing one
      {"00*3 01", {0, 0, 0, 1}, true},
      {"(41 00)*2 01", {0x41, 0, 0x41, 0, 1}, true},  // a group repeats as a whole
      {"( 41 ?? )*2", {0x41, 9, 0x41, 9}, true},
      {"(41 00)*2", {0x41, 0, 0x41}, false},
      {"{text} 01", {0xFF, 0xFE, 0xFF, 0, 1}, true},  // the empty string
      {"{text+} 01", {0xFF, 0xFE, 0xFF, 0, 1}, false},
      {"{text+}", {0xFF, 0xFE, 0xFF, 1, 'A', 0}, true},
      {"{text}", {0xFF, 0xFE, 0xFF, 2, 'A', 0}, false},                      // runs past the end
      {"{text}", {0x01, 'A'}, false},                                        // 8-bit form: no mark
      {"{text}", {0xFF, 0xFE, 0xFF, 0xFF, 0xFE, 0xFF, 0}, false},            // a second mark
      {"{text} 07", {0xFF, 0xFE, 0xFF, 0xFF, 0x01, 0x00, 'A', 0, 7}, true},  // long form
      {"{text} 07", {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 'A', 0, 7}, true},
      {"{text}", {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0}, false},
  };
  // File times: 100 ns units since 1601, little-endian.
  auto fileTime = [](int64_t unixSeconds) {
    // The offset is added in seconds before scaling: Unix time 0 becomes 11644473600 s, which is
    // 116444736000000000 units.
    uint64_t units = static_cast<uint64_t>(unixSeconds + 11644473600) * 10000000;
    Bytes bytes;
    // The shift brings byte i down and the cast drops what lies above it, so the order does not
    // depend on the host.
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(units >> (8 * i)));
    return bytes;
  };
  // One reading serves the three cases built from it. The two that lie 3600 seconds away on either
  // side require the tolerance of the mask to be smaller than an hour.
  int64_t now = time(nullptr);
  cases.push_back({"{filetime-now}", fileTime(now), true});
  cases.push_back({"{filetime-now}", fileTime(now - 3600), false});  // an hour off: local time
  cases.push_back({"{filetime-now}", fileTime(now + 3600), false});
  // A file time takes eight bytes, so seven are refused whatever they hold.
  cases.push_back({"{filetime-now}", Bytes(7, 0), false});
  // This machine's names in the UTF-16 form; only their spelling is asked.
  char host[256] = {};
  // One byte less than the buffer is offered, and the buffer starts zeroed, so the name ends in a
  // zero even where gethostname cuts it without one.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  // One count byte is enough for names below 255 characters. The loop after it widens each
  // character to a unit with a zero high byte.
  Bytes hostName = {0xFF, 0xFE, 0xFF, static_cast<uint8_t>(strlen(host))};
  for (size_t i = 0; host[i] != 0; ++i) hostName.insert(hostName.end(), {uint8_t(host[i]), 0});
  cases.push_back({"{hostname} 01", hostName, false});  // the 01 is missing
  hostName.push_back(1);
  cases.push_back({"{hostname} 01", hostName, true});
  // Indices 0 to 2 hold the mark and 3 the count, so 4 is the low byte of the first character.
  // Flipping bit 0x20 turns 'p' (0x70) into 'P' (0x50).
  hostName[4] ^= 0x20;  // the first letter in the other case
  cases.push_back({"{hostname} 01", hostName, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const Message& pattern = Pattern(c.pattern);
    // Mismatch returns an empty text for a match. Comparing that with c.matches catches both a
    // wrong acceptance and a wrong refusal.
    EXPECT_EQ(Mismatch(pattern, c.bytes, "case.hex").empty(), c.matches) << HexDump(c.bytes);
  }
}

TEST_F(FixtureFileTest, AMismatchNamesTheLineAndTheOffset) {
  ASSERT_EQ(Parse("@lines serial\n> send\n00 00 00 00\n< receive # reply\n"
                  "00 00 00 00  # id\n"
                  "07 00        # kind\n"),
            "");
  std::string why = Mismatch(fixture_.messages[1], {0, 0, 0, 0, 7, 1}, "f.hex");
  EXPECT_NE(why.find("f.hex:6: offset 5: expected 00, the panel sent 01"), std::string::npos)
      << why;
}

TEST_F(FixtureFileTest, ReadsMessagesLinesAndFileChecks) {
  ASSERT_EQ(Parse("# a comment\n@lines tcp serial\n"
                  "> send  # out\n01 02 03 04 (05)*2\n"
                  "< receive\n01 ?? 03 04\n"
                  "@holds \\Neu\\a.txt 61 62 63\n"
                  "@contains \\ORVELA6.INI (78)*3\n"
                  "@absent \\Prj\\B.ZPP  # gone\n"
                  "@fails 6 the panel sends 02 for 03\n"
                  "@password Geheim\n"),
            "");
  EXPECT_EQ(fixture_.knownFaultLine, 6);
  EXPECT_EQ(fixture_.knownFault, "the panel sends 02 for 03");
  EXPECT_EQ(fixture_.password, "Geheim");
  EXPECT_TRUE(fixture_.tcp);
  EXPECT_TRUE(fixture_.serial);
  ASSERT_EQ(fixture_.messages.size(), 2u);
  EXPECT_TRUE(fixture_.messages[0].fromStation);
  // The group is already expanded: four plain bytes and (05)*2 give six.
  EXPECT_EQ(StationBytes(fixture_.messages[0]), (Bytes{1, 2, 3, 4, 5, 5}));
  EXPECT_FALSE(fixture_.messages[1].fromStation);
  ASSERT_EQ(fixture_.checks.size(), 3u);
  EXPECT_EQ(fixture_.checks[0].kind, FileCheck::kHolds);
  EXPECT_EQ(fixture_.checks[0].devicePath, "\\Neu\\a.txt");
  EXPECT_EQ(fixture_.checks[0].bytes, (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(fixture_.checks[1].kind, FileCheck::kContains);
  EXPECT_EQ(fixture_.checks[1].bytes, (Bytes{'x', 'x', 'x'}));
  EXPECT_EQ(fixture_.checks[2].kind, FileCheck::kAbsent);
}

TEST_F(FixtureFileTest, RefusesWhatTheFormatDoesNotHold) {
  // Each pair holds a fixture text and a piece of the error it must raise, so the rest of the
  // wording may change freely.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"> send\n00 00 00 00\n", "no \"@lines\""},
      {"@lines modem\n", "unknown line"},
      {"@lines tcp\n00 00 00 00\n", "before the first"},
      {"@lines tcp\n> send\n00 00 ?? 00\n", "holds no mask"},
      {"@lines tcp\n> send\n00 00 {text}\n", "holds no mask"},
      {"@lines tcp\n< receive\n00 00 00 0G\n", "neither a byte nor a mask"},
      {"@lines tcp\n< receive\n000 00 00 00\n", "neither a byte nor a mask"},
      {"@lines tcp\n< receive\n00*0 00 00 00\n", "neither a byte nor a mask"},
      {"@lines tcp\n< receive\n{text}*2 00 00 00\n", "only bytes and ?? repeat"},
      {"@lines tcp\n< receive\n(00 00\n00 00)\n", "does not close"},
      {"@lines tcp\n< receive\n(00 (00)) 00 00\n", "inside a group"},
      {"@lines tcp\n< receive\n(00 {text})*2 00 00\n", "only bytes and ??"},
      {"@lines tcp\n< receive\n00 00)\n", "without"},
      {"@lines tcp\n< receive\n00 00\n", "at least its 4-byte service id"},
      {"@lines tcp\n> sent\n", "alone"},
      {"@lines tcp\n@holds\n", "needs a device path"},
      {"@lines tcp\n@absent \\A 00\n", "only plain bytes"},
      {"@lines tcp\n@holds \\A ??\n", "only plain bytes"},
      {"@lines tcp\n@contains \\A\n", "needs the bytes"},
      {"@lines tcp\n@fails the panel is wrong\n", "@fails LINE"},
      {"@lines tcp\n@fails 12\n", "@fails LINE"},
      {"@lines tcp\n@password\n", "@password WORD"},
      {"@lines tcp\n@password a b\n", "@password WORD"},
  };
  for (const auto& [text, why] : cases) {
    std::string error = Parse(text);
    // An accepted text fails here too: Parse then returns "", in which none of the non-empty
    // pieces can be found.
    EXPECT_NE(error.find(why), std::string::npos) << text << "\ngave: " << error;
  }
}

}  // namespace
}  // namespace conformance
