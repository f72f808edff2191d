/*
 * Pins down how ReadIdentification decides from the first four bytes whether a payload identifies
 * a peer or is an ordinary message. The first table runs tagged payloads through it and compares
 * the decoded name and the port flag; the second holds payloads that match none of the tags and
 * must yield no value. The two tables together fix the border: near misses differ from a real tag
 * by one bit.
 */
#include "transport/identification.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/text.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct NamedCase {
  const char* what;
  Bytes payload;
  std::u16string name;
  bool withPort;
};

// Names come back in upper case, beyond ASCII too: the little-endian pair 0x3B 0x04 is U+043B and
// is expected as U+041B.
TEST(IdentificationTest, EachTagDecodesItsNameUpToTheFirstNul) {
  // In the flagged rows bit 0 of the first byte selects 8-bit text and bit 1 the port. 0xFC has
  // both clear, so that row is wide and without a port.
  const NamedCase cases[] = {
      {"wide", {0xEE, 0xEE, 0xEE, 0xEE, 'p', 0, 'c', 0, '1', 0, 0, 0}, u"PC1", false},
      {"wide without terminator", {0xEE, 0xEE, 0xEE, 0xEE, 'a', 0, 'b', 0}, u"AB", false},
      {"wide odd last byte dropped", {0xEE, 0xEE, 0xEE, 0xEE, 'a', 0, 'b'}, u"A", false},
      {"wide stops at NUL", {0xEE, 0xEE, 0xEE, 0xEE, 'a', 0, 0, 0, 'b', 0}, u"A", false},
      {"wide beyond 8 bits", {0xEE, 0xEE, 0xEE, 0xEE, 0x3B, 0x04}, u"\u041B", false},
      {"wide empty", {0xEE, 0xEE, 0xEE, 0xEE}, u"", false},
      {"ansi", {0xFF, 0xFF, 0xFF, 0xFF, 'p', 'c', 0xE4, 0, 'x'}, u"PC\u00C4", false},
      {"ansi code page", {0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x9A}, u"\u20AC\u0160", false},
      {"flagged wide", {0x00, 0x00, 0x5A, 0xA5, 'w', 0}, u"W", false},
      {"flagged ansi", {0x01, 0x00, 0x5A, 0xA5, 'a', 'n', 0, 'z'}, u"AN", false},
      {"flagged wide with port", {0x02, 0x00, 0x5A, 0xA5, 'x', 0}, u"X", true},
      {"flagged ansi with port", {0x03, 0x00, 0x5A, 0xA5, 'x'}, u"X", true},
      {"other flag bits ignored", {0xFC, 0xFF, 0x5A, 0xA5, 'q', 0}, u"Q", false},
  };
  for (const NamedCase& c : cases) {
    std::optional<Identification> got = ReadIdentification(c.payload);
    // Ends the test here, because the next lines dereference the optional.
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(got->name, c.name) << c.what << ": " << platform::WideToUtf8(got->name);
    EXPECT_EQ(got->withPort, c.withPort) << c.what;
  }
}

TEST(IdentificationTest, OtherPayloadsAreMessages) {
  const Bytes messages[] = {
      {},
      {0xEE, 0xEE, 0xEE},                // a tag cut short
      {0x00, 0x00, 0x00, 0x00, 0x01},    // service id 0
      {0x02, 0x00, 0x00, 0x00},          // service id 2
      {0x00, 0x00, 0x5A, 0xA4, 'x', 0},  // one bit off the flagged tag
      {0xEE, 0xEE, 0xEE, 0xEF, 'x', 0},  // one bit off the wide tag
      {0xFE, 0xFF, 0xFF, 0xFF, 'x', 0},  // one bit off the 8-bit tag
  };
  for (const Bytes& payload : messages) {
    EXPECT_FALSE(ReadIdentification(payload).has_value()) << payload.size() << " bytes";
  }
}

}  // namespace
