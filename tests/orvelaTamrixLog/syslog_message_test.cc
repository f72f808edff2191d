// Records as syslog messages: the bytes of a frame written out by hand, the
// severity of each level, the escapes in structured data, and the reading
// of frames back from the forwarder's queue.
#include "orvelaTamrixLog/syslog_message.h"

#include <gtest/gtest.h>

#include <string>

#include "orvelaTamrixLog/log_field.h"
#include "orvelaTamrixLog/log_rec.h"

namespace {

// 2024-03-05 10:11:12.345 UTC as a file time: (1709633472 s since 1970 +
// 11644473600 s from 1601) * 10^7 + 345 ms.
constexpr uint64_t kTime = 133541070723450000ULL;

std::string Framed(const std::string& message) {
  return std::to_string(message.size()) + " " + message;
}

TEST(SyslogMessage, ARecordBecomesTheFrameWrittenOutByHand) {
  CLogRec record(0x0A000001, uint64_t{1234} << 32 | 5, 1, 0x01);
  record.SetThread(0x42);
  record.SetTime(kTime);
  record.AddField(CLogField::Make(3, "file.cc"));
  record.AddField(CLogField::Make(4, int32_t{12}, kFieldDecimal));
  record.AddField(CLogField::Make(26, std::u16string(u"conn]\"x\\")));
  record.AddField(CLogField::Make(39, std::u16string(u"Gr\u00FC\u00DFe \u65E5\u672C")));
  std::string out = "before";
  SyslogHead head{16, "panel-7", "tool"};
  AppendSyslogFrame(out, record, head);
  // PRI local0 (16) * 8 + error (3) = 131.
  std::string message =
      "<131>1 2024-03-05T10:11:12.345Z panel-7 tool 1234 Net "
      "[orvela@32473 host=\"10.0.0.1\" sink=\"5\" thread=\"0x00000042\" level=\"0x01\" "
      "f3=\"file.cc\" f4=\"12\" f26=\"conn\\]\\\"x\\\\\"] "
      "\xEF\xBB\xBF"
      "Gr\xC3\xBC\xC3\x9F"
      "e \xE6\x97\xA5\xE6\x9C\xAC";
  EXPECT_EQ(out, "before" + Framed(message));
}

// The hand-off block carries raw units; the forwarder converts them, in
// chunks, so a pair of surrogates that falls across two chunks must stay one
// character, and 8-bit texts go through the code page.
TEST(SyslogMessage, TextsCrossTheHandOffBlockIntact) {
  CLogRec record(0x0A000001, uint64_t{1234} << 32 | 5, 1, 0x01);
  record.SetThread(0x42);
  record.SetTime(kTime);
  record.AddField(CLogField::Make(3, std::string_view("caf\xE9 \x80")));
  record.AddField(CLogField::Make(49, std::u16string(255, u'a') + u"\U0001F600z"));
  std::string block;
  AppendForwardRecord(block, record);
  AppendForwardRecord(block, record);
  SyslogRecord flat;
  size_t at = 0;
  for (int copy = 0; copy < 2; ++copy) {
    ASSERT_TRUE(NextForwardRecord(block, &at, flat));
    std::string out;
    AppendSyslogFrame(out, flat, SyslogHead{16, "panel-7", "tool"});
    std::string message =
        "<131>1 2024-03-05T10:11:12.345Z panel-7 tool 1234 Net "
        "[orvela@32473 host=\"10.0.0.1\" sink=\"5\" thread=\"0x00000042\" level=\"0x01\" "
        "f3=\"caf\xC3\xA9 \xE2\x82\xAC\"] \xEF\xBB\xBF" +
        std::string(255, 'a') + "\xF0\x9F\x98\x80z";
    EXPECT_EQ(out, Framed(message));
  }
  EXPECT_FALSE(NextForwardRecord(block, &at, flat));
  // A block cut short is refused, not read past its end.
  size_t cut = 0;
  EXPECT_FALSE(
      NextForwardRecord(std::string_view(block).substr(0, block.size() / 2 - 3), &cut, flat));
}

TEST(SyslogMessage, HeaderNamesKeepToPrintableAsciiAndEmptyOnesAreNil) {
  CLogRec record(0x7F000001, 0, 200, 0xFF, kRecordServerInfo);
  record.SetThread(0x80000001);
  record.SetTime(kTime);
  std::string out;
  SyslogHead head{1, "pan el\x01", ""};
  AppendSyslogFrame(out, record, head);
  std::string message =
      "<14>1 2024-03-05T10:11:12.345Z pan_el_ - 0 M200 "
      "[orvela@32473 host=\"127.0.0.1\" sink=\"0\" thread=\"0x80000001\" level=\"0xFF\" "
      "kind=\"M\"]";
  EXPECT_EQ(out, Framed(message));
}

TEST(SyslogMessage, LevelsMapToTheSeveritiesOfTheTable) {
  struct Case {
    uint8_t level;
    uint8_t severity;
  } cases[] = {{0xFF, 6}, {0x00, 7}, {0x01, 3}, {0x03, 3}, {0x02, 4}, {0x80, 5},
               {0x84, 5}, {0x04, 5}, {0x08, 6}, {0x10, 7}, {0x20, 7}, {0x40, 7}};
  for (const Case& c : cases) {
    EXPECT_EQ(SyslogSeverity(c.level), c.severity) << int{c.level};
  }
}

TEST(SyslogMessage, ALongValueIsCutAtTheStartOfACharacter) {
  CLogRec record(1, 0, 0, 0xFF);
  record.SetTime(kTime);
  // 2047 bytes of 'a', then a two-byte character that would end past 2048.
  record.AddField(CLogField::Make(26, std::u16string(2047, u'a') + u"\u00FC"));
  std::string out;
  AppendSyslogFrame(out, record, SyslogHead{});
  EXPECT_NE(out.find("f26=\"" + std::string(2047, 'a') + "\"]"), std::string::npos);
}

TEST(SyslogMessage, TheDroppedCountIsANoticeOfItsOwn) {
  std::string out;
  AppendDroppedFrame(out, 17, kTime, 99, SyslogHead{16, "p", "srv"});
  std::string message =
      "<133>1 2024-03-05T10:11:12.345Z p srv 99 Log [orvela@32473 dropped=\"17\"] "
      "\xEF\xBB\xBF"
      "Forwarder: 17 records dropped while waiting for the collector";
  EXPECT_EQ(out, Framed(message));
}

TEST(SyslogFrames, WholeFramesAreFoundAndBrokenOnesRefused) {
  std::string_view message;
  EXPECT_EQ(NextSyslogFrame("3 abc4 defg", 0, &message), 5);
  EXPECT_EQ(message, "abc");
  EXPECT_EQ(NextSyslogFrame("3 abc4 defg", 5, &message), 11);
  EXPECT_EQ(message, "defg");
  struct Case {
    const char* bytes;
    long next;
  } cases[] = {
      {"", 0},      {"12", 0},          {"5 abc", 0},   // not yet whole
      {" abc", -1}, {"x3 abc", -1},     {"3-abc", -1},  // no length
      {"0 ", -1},   {"99999999 a", -1},                 // empty or beyond any of ours
  };
  for (const Case& c : cases) EXPECT_EQ(NextSyslogFrame(c.bytes, 0, nullptr), c.next) << c.bytes;
}

}  // namespace
