// Plain text records kept as entries instead of objects: the line a file gets
// must be the object's line byte for byte, and the object made from an entry
// (for a viewer, a reader of the buffer, the forwarder's block) the record
// that the same text makes as an object.
#include "orvelaTamrixLog/log_text_entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvelaTamrixLog/log_buffer.h"
#include "orvelaTamrixLog/log_field.h"
#include "orvelaTamrixLog/log_rec.h"
#include "orvelaTamrixLog/syslog_message.h"
#include "tests/orvelaTamrixLog/log_test_util.h"

// Defined outside the unnamed namespace, so that code in other translation units can link to it.
void RegisterClassesForTests() {}

namespace {

constexpr platform::FileTime kAt = 133541212291230000ULL;  // 2024-03-05 14:07:09.123 UTC

// Most fields hold different values, so a swapped pair shows in the line. The widths differ too:
// process 0x4D2 prints as 4D2, module 4 as 04 and field 39 as 0027.
LogTextHead OwnHead() {
  LogTextHead h;
  h.time = kAt;
  h.host = 0x0A000001;
  h.processId = 0x4D2;
  h.thread = 0x1F;
  h.module = 4;
  h.level = 0xFF;
  h.fieldId = 39;
  return h;
}

LogTextHead OtherHead() {
  LogTextHead h;
  // 14:07:09.123 plus 0.9999999 s is 14:07:10.1229999. The line shows 122999, so the seventh digit
  // is cut off, not rounded up to 123000.
  h.time = kAt + 9999999;  // the last tick of the second after
  h.host = 0xC0A80164;
  h.processId = 0;
  h.thread = 0xFFFFFFFF;
  h.module = 0x1F;
  h.level = 0x20;
  h.fieldId = 0x7FFF;
  return h;
}

// The record made the object way.
std::unique_ptr<CLogRec> AsObject(const LogTextHead& h, std::u16string_view text) {
  // This is the reference side of the comparisons. Thread and time are set by hand, so the result
  // does not depend on when or where the test runs.
  auto r = std::make_unique<CLogRec>(LogOrigin{h.host, h.processId}, h.module, h.level);
  r->AddField(CLogField::Make(h.fieldId, text));
  r->SetThread(h.thread);
  r->SetTime(h.time);
  return r;
}

std::string ObjectLine(const LogTextHead& h, std::u16string_view text) {
  std::string line;
  AsObject(h, text)->AppendText(line);
  return line;
}

std::u16string Repeat(size_t n, char16_t c) { return std::u16string(n, c); }

struct TextCase {
  const char* name;
  std::u16string text;
};

// The order matters to the forwarder test, which matches entry i of the block with case i. Texts
// with a NUL give their length, since a bare literal would end there. With 65534 units as the
// limit, 65533 letters and three accented ones leave one accent inside and two beyond.
const std::vector<TextCase>& Texts() {
  static const std::vector<TextCase> cases = {
      {"ASCII", u"Tamrix Client:PC-ENGINEERING in List Insert"},
      {"ASCII of every length up to a fast step", u"abc"},
      {"CP-1252", u"Gr\u00FC\u00DFe \u20AC \u201Equoted\u201C \u2013 \u0152uvre \u00A9 \u0178"},
      {"no 8-bit form", u"\u4E2D\u6587 \u0411 \U0001F600 \u0081"},
      {"a lone surrogate", u"x\xD800y\xDC00"},
      {"an inner NUL", std::u16string(u"before\0after\tand\r\n", 18)},
      {"a NUL first", std::u16string(u"\0rest", 5)},
      {"tabs and line breaks", u"a\tb\r\nc\rd\ne\t"},
      {"other controls and DEL", u"\x01\x1F\x7F\x1B[0m"},
      {"non-ASCII after a long ASCII run", u"abcdefghijklmnop\u00E9qrstuvw\u4E2D"},
      {"empty", u""},
      {"as long as a field holds", Repeat(65534, u'a')},
      {"longer: cut", Repeat(70000, u'b') + u"\u00E9"},
      {"longer, CP-1252 at the cut", Repeat(65533, u'c') + u"\u00E9\u00E9\u00E9"},
  };
  return cases;
}

TEST(LogTextEntry, TheLineIsTheObjectsLineForEveryKindOfText) {
  for (const LogTextHead& head : {OwnHead(), OtherHead()}) {
    for (const TextCase& c : Texts()) {
      SCOPED_TRACE(c.name);
      // Text already in the string must survive, because the line is appended.
      std::string line = "kept";
      // The entry side shortens through LogTextKept while the object side gets the whole text, so
      // the overlong cases agree only if both cut alike.
      AppendLogTextLine(line, head, LogTextKept(c.text));
      EXPECT_EQ(line, "kept" + ObjectLine(head, c.text));
    }
  }
}

TEST(LogTextEntry, LinesWrittenByHand) {
  std::string line;
  // False comes with a line that differs from the text: here the tab becomes |, CR and LF become ~
  // each, and the Chinese character becomes ?. True, as in the last case, comes with a line that
  // holds the text unchanged.
  EXPECT_FALSE(AppendLogTextLine(line, OwnHead(), u"Gr\u00FC\u00DFe\t\u20AC\r\n\u4E2D"));
  // The literal is split before the e because the hex escape would otherwise take it as another
  // digit.
  EXPECT_EQ(line,
            "01\tL\t0A000001\t4D2\t0\t1F\t240305140709,123000\tFF\t04\t0027\t"
            "Gr\xFC\xDF"
            "e|\x80~~?\r\n");
  line.clear();
  // Five units go in but only ab comes out: the line's text ends at the NUL.
  EXPECT_FALSE(AppendLogTextLine(line, OtherHead(), std::u16string(u"ab\0cd", 5)));
  EXPECT_EQ(line, "01\tL\tC0A80164\t0\t0\tFFFFFFFF\t240305140710,122999\t20\t1F\t7FFF\tab\r\n");
  line.clear();
  EXPECT_TRUE(AppendLogTextLine(line, OwnHead(), u"Logserver ~ 100% [ok]"));
  EXPECT_EQ(line,
            "01\tL\t0A000001\t4D2\t0\t1F\t240305140709,123000\tFF\t04\t0027\t"
            "Logserver ~ 100% [ok]\r\n");
}

// Entries go through the buffer, which keeps a plain ASCII text only as its
// line and every other text beside it.
TEST(LogTextEntry, AnObjectMadeFromAnEntryIsTheObjectTheTextMakes) {
  for (const TextCase& c : Texts()) {
    SCOPED_TRACE(c.name);
    LogBuffer buffer;
    buffer.AddText(OwnHead(), c.text);
    std::unique_ptr<CLogRec> made = buffer.RemoveHead();
    ASSERT_NE(made, nullptr);
    // Equal lines would not prove that the text survived, since different characters can both
    // print as ?. The serialized bytes tell them apart.
    EXPECT_EQ(Store(*made), Store(*AsObject(OwnHead(), c.text)));
    std::string line;
    made->AppendText(line);
    EXPECT_EQ(line, ObjectLine(OwnHead(), c.text));
  }
}

TEST(LogTextEntry, TheForwarderGetsTheObjectsBytes) {
  LogBuffer buffer;
  // All texts share one buffer, so entries of every kind and length lie next to each other and
  // must still come out whole and in order.
  for (const TextCase& c : Texts()) buffer.AddText(OtherHead(), c.text);
  LogBlock block;
  buffer.Take(block);
  ASSERT_EQ(block.Size(), Texts().size());
  for (size_t i = 0; i < block.Size(); ++i) {
    SCOPED_TRACE(Texts()[i].name);
    ASSERT_TRUE(block.IsText(i));
    std::string fromEntry, fromObject;
    AppendForwardRecord(fromEntry, block.Text(i));
    AppendForwardRecord(fromObject, *AsObject(OtherHead(), Texts()[i].text));
    EXPECT_EQ(fromEntry, fromObject);
    EXPECT_EQ(block.Text(i).line, ObjectLine(OtherHead(), Texts()[i].text));
  }
}

}  // namespace
