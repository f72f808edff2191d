// Text form of records and fields, the makers and the time stamps.
#include <gtest/gtest.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/memfile.h"
#include "log_test_util.h"
#include "orvelaTamrixLog/LogSrv.h"
#include "orvelaTamrixLog/log_rec.h"
#include "platform/process_info.h"

namespace {

// AppendText adds to what the string already holds, so it starts empty here. The result includes
// the leading tab, the four-digit hex id and the tab before the value.
std::string TextOf(CLogField& f) {
  std::string out;
  f.AppendText(out);
  return out;
}

// Returns everything WriteText puts out for one record, including the closing CR LF.
std::string LineOf(CLogRec& r) {
  CMemFile file;
  r.WriteText(file);
  return AsString(Contents(file));
}

// The third member of SystemTime is the day of the week, left 0 here, so the day of the month
// comes fourth.
platform::FileTime At(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s,
                      uint32_t microseconds) {
  platform::SystemTime t{y, mo, 0, d, h, mi, s, 0};
  // FileTime counts units of 100 ns, ten to a microsecond: 123456 microseconds add 1234560. The
  // milliseconds of the SystemTime stay 0 so that the fraction is not counted twice.
  return platform::SystemTimeToFileTime(t) + uint64_t{microseconds} * 10;
}

TEST(LogRecText, ExampleLine) {
  // The 64-bit argument holds the process id in its upper half and the sink id in its lower half,
  // hence the columns 1A2B and 0. The level 80 and the module 06 come last in the line, in that
  // order.
  CLogRec r(0x0A000001, uint64_t{0x1A2B} << 32, 6, 0x80, 'L');
  r.SetThread(0x3C);
  // The line shows a two-digit year and all six digits of the microseconds after the comma.
  r.SetTime(At(2024, 3, 5, 14, 7, 9, 123456));
  EXPECT_EQ(LineOf(r), "01\tL\t0A000001\t1A2B\t0\t3C\t240305140709,123456\t80\t06\r\n");
}

TEST(LogRecText, DefaultRecordLine) {
  // An unset thread prints as all ones and the level starts at 0x20. A FILETIME of 0 is 1 January
  // 1601, which reads 010101 with a two-digit year.
  CLogRec r;
  EXPECT_EQ(LineOf(r), "01\tL\t00000000\t0\t0\tFFFFFFFF\t010101000000,000000\t20\t00\r\n");
}

TEST(LogRecText, FieldsFollowTheHeadInOrder) {
  CLogRec r;
  // The header flag sets bit 15 of the printed id, so 1 becomes 8001, while 39 without the flag
  // prints as 0027. CR and LF inside a text each turn into a tilde, which keeps a record on one
  // line.
  r.AddField(CLogField::Make(1, "src", kFieldHeader));
  r.AddField(CLogField::Make(4, int32_t{12}, kFieldDecimal));
  r.AddField(CLogField::Make(39, u"two\r\nlines"));
  EXPECT_EQ(LineOf(r),
            "01\tL\t00000000\t0\t0\tFFFFFFFF\t010101000000,000000\t20\t00"
            "\t8001\tsrc\t0004\t12\t0027\ttwo~~lines\r\n");
}

// One row of the table in ValueTypes. The name only labels a failure, and the text leaves out the
// prefix that the loop puts in front.
struct FieldCase {
  const char* name;
  CLogField::Ptr field;
  std::string text;  // after TAB id TAB
};

// Without the decimal flag a number prints as 0x and two hex digits per byte of its type, so
// int16_t -1 gives 0xFFFF. Array elements have the same width but no 0x and are parted by spaces.
// Booleans ignore the flag, and a 64-bit value prints unsigned in decimal even when its type is
// signed. A null pointer or an empty array gives <NULL>, but an empty text stays empty.
TEST(LogFieldText, ValueTypes) {
  const uint8_t bytes[] = {1, 2, 10};
  const uint16_t words[] = {0x1234, 0xFFFF};
  const uint32_t dwords[] = {1, 0xDEADBEEF};
  FieldCase cases[] = {
      {"u32 hex", CLogField::Make(2, 255u), "0x000000FF"},
      {"u32 dec", CLogField::Make(2, 255u, kFieldDecimal), "255"},
      {"u32 all ones dec", CLogField::Make(2, 0xFFFFFFFFu, kFieldDecimal), "4294967295"},
      {"i32 hex", CLogField::Make(2, int32_t{-5}), "0xFFFFFFFB"},
      {"i32 dec", CLogField::Make(2, int32_t{-5}, kFieldDecimal), "-5"},
      {"i32 min", CLogField::Make(2, std::numeric_limits<int32_t>::min(), kFieldDecimal),
       "-2147483648"},
      {"i16 dec", CLogField::Make(2, int16_t{-1}, kFieldDecimal), "-1"},
      {"i16 hex", CLogField::Make(2, int16_t{-1}), "0xFFFF"},
      {"u16 dec", CLogField::Make(2, uint16_t{65535}, kFieldDecimal), "65535"},
      {"u16 hex", CLogField::Make(2, uint16_t{0xAB}), "0x00AB"},
      {"i8 dec", CLogField::Make(2, int8_t{-128}, kFieldDecimal), "-128"},
      {"i8 hex", CLogField::Make(2, int8_t{-128}), "0x80"},
      {"u8 dec", CLogField::Make(2, uint8_t{200}, kFieldDecimal), "200"},
      {"u8 hex", CLogField::Make(2, uint8_t{200}), "0xC8"},
      {"true", CLogField::Make(2, true, kFieldDecimal), "true"},
      {"false", CLogField::Make(2, false, 0xFE), "false"},
      {"char", CLogField::Make(2, 'x'), "x"},
      {"wide char low byte", CLogField::Make(2, char16_t{0x41E9}), "\xE9"},
      {"double", CLogField::Make(2, 1.5), "1.500000"},
      {"double negative", CLogField::Make(2, -0.25, kFieldDecimal), "-0.250000"},
      {"u64 2^32 dec", CLogField::Make(2, uint64_t{1} << 32, kFieldDecimal), "4294967296"},
      {"u64 2^32 hex", CLogField::Make(2, uint64_t{1} << 32), "0x0000000100000000"},
      {"i64 -1 dec (all 64 bits unsigned)", CLogField::Make(2, int64_t{-1}, kFieldDecimal),
       "18446744073709551615"},
      {"i64 -1 hex", CLogField::Make(2, int64_t{-1}), "0xFFFFFFFFFFFFFFFF"},
      {"bytes", CLogField::MakeArray(2, bytes, 3), "01 02 0A"},
      {"words", CLogField::MakeArray(2, words, 2), "1234 FFFF"},
      {"dwords", CLogField::MakeArray(2, dwords, 2), "00000001 DEADBEEF"},
      {"empty array", CLogField::MakeArray(2, bytes, 0), "<NULL>"},
      {"null array", CLogField::MakeArray(2, static_cast<const uint8_t*>(nullptr), 5), "<NULL>"},
      {"text", CLogField::Make(2, "plain"), "plain"},
      {"empty text", CLogField::Make(2, ""), ""},
      {"null text", CLogField::Make(2, static_cast<const char*>(nullptr)), "<NULL>"},
      {"null wide text", CLogField::Make(2, static_cast<const char16_t*>(nullptr)), "<NULL>"},
      {"wide text to ANSI", CLogField::Make(2, u"a\tb\r\n\u20ac\u00e9\u4e2d"), "a|b~~\x80\xE9?"},
      {"wide surrogate pair keeps one byte per unit", CLogField::Make(2, u"x\U0001F600y"), "x??y"},
  };
  // The rows are taken by reference because they own their fields and AppendText needs a field it
  // may change. Every row uses id 2, which accounts for the shared prefix.
  for (FieldCase& c : cases) {
    EXPECT_EQ(TextOf(*c.field), "\t0002\t" + c.text) << c.name;
  }
}

TEST(LogFieldText, HeaderFieldIdHasBit15AndTabsAreReplacedInPlace) {
  // Rendering has to come before the check of the stored text, since it is AppendText that
  // replaces the tab.
  auto f = CLogField::Make(1, "ab\tc", kFieldHeader);
  EXPECT_EQ(TextOf(*f), "\t8001\tab|c");
  // The stored 8-bit text keeps the replacement.
  EXPECT_EQ(f->GetText(), u"ab|c");
  // 0x7FFF is the largest id that leaves bit 15 free; with the header flag it prints as FFFF.
  auto w = CLogField::Make(0x7FFF, u"a\tb", kFieldHeader);
  EXPECT_EQ(TextOf(*w), "\tFFFF\ta|b");
  EXPECT_EQ(w->GetText(), u"a\tb");  // UTF-16 text is converted, not changed
}

TEST(LogFieldText, NumbersMatchSnprintf) {
  const int64_t values[] = {0,      1,     -1,        127,       -128,       255,       32767,
                            -32768, 65535, INT32_MAX, INT32_MIN, UINT32_MAX, INT64_MAX, INT64_MIN};
  char buf[64];
  for (int64_t v : values) {
    // The casts keep the low bits, so one list also covers the edges of the narrower types:
    // UINT32_MAX becomes -1 as int32_t, and 65535 becomes -1 as int16_t.
    auto i32 = static_cast<int32_t>(v);
    std::snprintf(buf, sizeof buf, "%d", i32);
    EXPECT_EQ(TextOf(*CLogField::Make(9, i32, kFieldDecimal)), std::string("\t0009\t") + buf);
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<uint32_t>(i32));
    EXPECT_EQ(TextOf(*CLogField::Make(9, i32)), std::string("\t0009\t") + buf);
    auto i16 = static_cast<int16_t>(v);
    std::snprintf(buf, sizeof buf, "%hd", i16);
    EXPECT_EQ(TextOf(*CLogField::Make(9, i16, kFieldDecimal)), std::string("\t0009\t") + buf);
    // The expected text is built from the unsigned value because the 64-bit decimal form ignores
    // the sign: -1 must give 18446744073709551615.
    std::snprintf(buf, sizeof buf, "%" PRIu64, static_cast<uint64_t>(v));
    EXPECT_EQ(TextOf(*CLogField::Make(9, v, kFieldDecimal)), std::string("\t0009\t") + buf);
    std::snprintf(buf, sizeof buf, "0x%016" PRIX64, static_cast<uint64_t>(v));
    EXPECT_EQ(TextOf(*CLogField::Make(9, v)), std::string("\t0009\t") + buf);
  }
}

TEST(LogFieldText, TextsAreCutToTheSixteenBitCount) {
  std::string longText(70000, 'a');
  auto f = CLogField::Make(1, std::string_view(longText));
  // The count includes the terminating zero and stops at 65535, so 65534 of the 70000 characters
  // remain.
  EXPECT_EQ(f->GetArray()->GetCount(), 0xFFFF);
  EXPECT_EQ(f->GetText().size(), 0xFFFEu);
}

TEST(LogFieldMakers, AdoptingFormsTakeTheBufferAndClearThePointer) {
  // The buffer comes from malloc, so the field must record allocator flag 0 to have it released
  // the matching way. Adopt also clears the caller's pointer, which leaves the field as the only
  // owner.
  char* fromMalloc = strdup("malloc");
  auto a = CLogField::Adopt(3, fromMalloc);
  EXPECT_EQ(fromMalloc, nullptr);
  EXPECT_EQ(a->GetType(), kFieldText);
  EXPECT_EQ(a->GetArray()->GetAllocatorFlag(), 0);
  EXPECT_EQ(a->GetText(), u"malloc");

  // Four units hold the three letters and the terminating zero.
  auto* general = static_cast<char16_t*>(LogBufferAlloc(4 * sizeof(char16_t)));
  std::memcpy(general, u"gen", 4 * sizeof(char16_t));
  // This buffer comes from LogBufferAlloc, and kFieldGeneralAlloc tells the field so; the flag
  // must agree with the real origin of the memory.
  auto b = CLogField::Adopt(3, general, kFieldGeneralAlloc);
  EXPECT_EQ(general, nullptr);
  EXPECT_EQ(b->GetType(), kFieldWideText);
  EXPECT_EQ(b->GetArray()->GetAllocatorFlag(), 1);
  EXPECT_EQ(TextOf(*b), "\t0003\tgen");

  auto* words = static_cast<uint16_t*>(LogBufferAlloc(2 * sizeof(uint16_t)));
  words[0] = 0xA;
  words[1] = 0xB;
  auto c = CLogField::AdoptArray(3, words, 2);
  EXPECT_EQ(words, nullptr);
  EXPECT_EQ(c->GetType(), kFieldArrayUInt16);
  EXPECT_EQ(TextOf(*c), "\t0003\t000A 000B");

  // With a null pointer there is no buffer to take over, yet a field is still made and prints as
  // <NULL>.
  char* none = nullptr;
  EXPECT_EQ(TextOf(*CLogField::Adopt(3, none)), "\t0003\t<NULL>");
  // AddressSanitizer checks that each buffer goes back to its own allocator.
}

TEST(LogFieldMakers, ExistingArrayTakesTheElementTypeWithTheArrayBit) {
  const uint32_t v[] = {7};
  // The last argument is the element type. Joined with the array bit it gives 0x80 | 1 = 0x81, and
  // the one four-byte element prints with eight digits.
  auto f = CLogField::Make(5, std::make_unique<CLogArray>(v, 1, 4), 1);
  EXPECT_EQ(f->GetType(), 0x81);
  EXPECT_EQ(TextOf(*f), "\t0005\t00000007");
}

TEST(LogFieldMakers, CopyIsDeep) {
  auto f = CLogField::Make(1, "abc", kFieldHeader);
  CLogField copy(*f);
  // The original is destroyed before the copy is read, so a shared buffer would show up as a use
  // after release.
  f.reset();
  EXPECT_EQ(copy.GetText(), u"abc");
  EXPECT_EQ(copy.GetFlags(), kFieldHeader);
  // The copied array must still be a CLogString and not just its base class.
  EXPECT_TRUE(copy.GetArray()->IsKindOf(RuntimeClassOf<CLogString>()));
}

TEST(LogFormattedText, EightBitAndWideFormsAreCut) {
  CLogRec r;
  // The format string decides the field type, and arguments of the other width are converted: the
  // wide euro sign becomes byte 0x80 in the 8-bit text.
  CLogField::AddFormattedText(r, 49, "%s #%d", u"Client \u20ac", 3);
  CLogField::AddFormattedText(r, 39, u"%hs:%s", "Tamrix Client", u"\u4e2d");
  // 3000 characters exceed the limit, so the field keeps kMaxFormattedText of them plus the
  // terminating zero.
  std::string longArg(3000, 'x');
  CLogField::AddFormattedText(r, 50, "%s", longArg);
  // The pair would bring the text to 1024 units. A cut after 1023 would leave a lone high
  // surrogate at the end, so that one is dropped too.
  std::u16string longWide(1022, u'y');
  CLogField::AddFormattedText(r, 51, u"%s\U0001F600", longWide);
  ASSERT_EQ(r.Fields().GetCount(), 4u);
  EXPECT_EQ(r.FindField(49)->GetType(), kFieldText);
  EXPECT_EQ(TextOf(*r.FindField(49)), "\t0031\tClient \x80 #3");
  EXPECT_EQ(r.FindField(39)->GetType(), kFieldWideText);
  EXPECT_EQ(r.FindField(39)->GetText(), u"Tamrix Client:\u4e2d");
  EXPECT_EQ(r.FindField(50)->GetArray()->GetCount(), kMaxFormattedText + 1);
  // 1022 units and half a surrogate pair: the half goes.
  EXPECT_EQ(r.FindField(51)->GetText(), longWide);
}

TEST(LogRecFields, FindAndRemoveTakeTheFirstMatch) {
  CLogRec r;
  r.AddField(CLogField::Make(7, 1u));
  r.AddField(CLogField::Make(8, 2u));
  r.AddField(CLogField::Make(7, 3u));
  // A null field is ignored, which leaves the count at 3.
  r.AddField(nullptr);
  EXPECT_EQ(r.Fields().GetCount(), 3u);
  EXPECT_EQ(r.FindField(7)->GetValue(), 1u);
  // Removes the field with value 1, after which the search for 7 reaches the one with value 3.
  EXPECT_TRUE(r.RemoveField(7));
  EXPECT_EQ(r.FindField(7)->GetValue(), 3u);
  EXPECT_FALSE(r.RemoveField(99));
  EXPECT_EQ(r.FindField(99), nullptr);
  // The copy is made while two fields are left and keeps both when the original loses one.
  CLogRec copy(r);
  r.RemoveField(8);
  EXPECT_EQ(copy.Fields().GetCount(), 2u);
}

class FixedClock : public platform::Clock {
 public:
  // The members run year, month, day of the week, day: Tuesday, 5 March 2024, 14:07:09.123.
  platform::SystemTime UtcNow() const override { return {2024, 3, 2, 5, 14, 7, 9, 123}; }
  uint32_t TickCount() const override { return 123456789; }
  void Sleep(uint32_t) const override {}  // the time stands still
};

class LogRecClock : public testing::Test {
 protected:
  void SetUp() override { platform::SetClockForTesting(&clock_); }
  // The default clock has to be back before clock_ is destroyed with the fixture, or the platform
  // would keep a dangling pointer.
  void TearDown() override { platform::SetClockForTesting(nullptr); }
  FixedClock clock_;
};

TEST_F(LogRecClock, EveryRecordTakesTheClocksMilliseconds) {
  // Built from the server's origin, the record takes over its host, process and sink ids; the
  // constructor used further down gets them as plain numbers.
  CLogRec own(LogServer::Instance()->Origin(), 4, 0xFF);
  EXPECT_EQ(own.GetTime(), At(2024, 3, 5, 14, 7, 9, 123000));
  EXPECT_EQ(own.GetProcessId(), platform::CurrentProcessId());
  EXPECT_EQ(own.GetSinkId(), 0u);
  EXPECT_EQ(own.GetHost(), LogServer::Instance()->OwnAddress());
  EXPECT_EQ(own.GetThread(), platform::CurrentThreadId());
  EXPECT_EQ(own.GetKind(), kRecordLog);

  // The upper half, 5, is the process id and the lower half, 7, the sink id. Kind D is
  // kRecordSourceEnded.
  CLogRec other(0x0A000001, 0x0000000500000007ULL, 3, 0x01, 'D');
  EXPECT_EQ(other.GetTime(), At(2024, 3, 5, 14, 7, 9, 123000));
  EXPECT_EQ(other.GetProcessId(), 5u);
  EXPECT_EQ(other.GetSinkId(), 7u);
  EXPECT_EQ(other.GetKind(), kRecordSourceEnded);
  EXPECT_EQ(other.GetVersion(), 1);
}

TEST(LogRecTime, LaterRecordsNeverShowAnEarlierTime) {
  // Long enough to cross a second of the clock and a wrap of any other
  // millisecond source.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
  uint64_t last = 0;
  while (std::chrono::steady_clock::now() < end) {
    CLogRec own(LogServer::Instance()->Origin(), 4, 0xFF);
    // Equal times are allowed, as many records can fall into one tick; only a step backwards
    // fails.
    ASSERT_GE(own.GetTime(), last);
    last = own.GetTime();
  }
}

}  // namespace
