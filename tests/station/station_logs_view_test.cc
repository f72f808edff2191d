// The readable line and the JSON form of a log record, from the online log's
// typed records and from the lines of the panel's log files; and the server
// parameters as KEY=VALUE.
#include <gtest/gtest.h>

#include <string>

#include "orvelaTamrixLog/LogCliLib/LogCmd.h"
#include "orvelaTamrixLog/log_field.h"
#include "orvelaTamrixLog/log_rec.h"
#include "station/log_client.h"
#include "station/log_view.h"

void RegisterClassesForTests() { RegisterLogCmdClasses(); }

namespace {

// 2024-03-05 14:07:09.123456 UTC
platform::FileTime March5() {
  platform::SystemTime t;
  t.year = 2024;
  t.month = 3;
  t.day = 5;
  t.hour = 14;
  t.minute = 7;
  t.second = 9;
  // A FileTime counts units of 100 nanoseconds, so 1234560 of them add 0.123456 seconds.
  return platform::SystemTimeToFileTime(t) + 1234560;
}

std::unique_ptr<CLogRec> Record(uint8_t module = 1, uint8_t level = 0xFF,
                                uint32_t kind = kRecordLog) {
  auto r = std::make_unique<CLogRec>(0x0A000005, uint64_t{0xC8} << 32 | 2, module, level, kind);
  r->SetTime(March5());
  r->SetThread(0x3C);
  return r;
}

struct FieldCase {
  const char* what;
  CLogField::Ptr (*make)();
  const char* text;
  const char* json;
};

// Without kFieldDecimal an integer's text is hex, padded to the width of its type: 255 in 32 bits
// gives 0x000000FF and -1 in 16 bits gives 0xFFFF. JSON gets the number itself either way, 255 and
// -1.
const FieldCase kFieldCases[] = {
    {"UTF-16 text", [] { return CLogField::Make(39, u"valve 0"); }, R"("valve 0")", R"("valve 0")"},
    {"8-bit text with tab", [] { return CLogField::Make(49, std::string_view("a\tb")); },
     R"("a\tb")", R"("a\tb")"},
    {"quote and backslash", [] { return CLogField::Make(39, u"say \"hi\" \\"); },
     R"("say \"hi\" \\")", R"("say \"hi\" \\")"},
    {"non-Latin text", [] { return CLogField::Make(39, u"\u03A9 ok"); }, "\"\u03A9 ok\"",
     "\"\u03A9 ok\""},
    {"32-bit hex", [] { return CLogField::Make(4, uint32_t{255}); }, "0x000000FF", "255"},
    {"32-bit decimal", [] { return CLogField::Make(4, int32_t{17}, kFieldDecimal); }, "17", "17"},
    {"signed 16-bit hex", [] { return CLogField::Make(5, int16_t{-1}); }, "0xFFFF", "-1"},
    {"signed 16-bit decimal", [] { return CLogField::Make(5, int16_t{-1}, kFieldDecimal); }, "-1",
     "-1"},
    {"64-bit decimal", [] { return CLogField::Make(7, uint64_t{1} << 32, kFieldDecimal); },
     "4294967296", "4294967296"},
    {"truth value", [] { return CLogField::Make(6, true, kFieldDecimal); }, "true", "true"},
    {"double", [] { return CLogField::Make(8, 1.5); }, "1.5", "1.5"},
    {"8-bit character", [] { return CLogField::Make(9, 'x'); }, R"("x")", R"("x")"},
    {"byte array",
     [] {
       const uint8_t bytes[] = {1, 2, 10};
       return CLogField::MakeArray(10, bytes, 3);
     },
     "[01 02 0A]", "[1,2,10]"},
    {"16-bit array",
     [] {
       const uint16_t words[] = {0xBEEF};
       return CLogField::MakeArray(11, words, 1);
     },
     "[BEEF]", "[48879]"},
};

TEST(LogView, EachFieldTypeHasItsTextAndJsonValue) {
  for (const FieldCase& c : kFieldCases) {
    auto r = Record();
    r->AddField(c.make());
    LogRecordView view = ViewOfRecord(*r);
    // Has to stop the test when it fails, because the next lines index the first field.
    ASSERT_EQ(view.fields.size(), 1u) << c.what;
    EXPECT_EQ(ValueText(view.fields[0]), c.text) << c.what;
    EXPECT_EQ(view.fields[0].value.dump(), c.json) << c.what;
  }
}

TEST(LogView, TheLineShowsTimeHostSourceModuleLevelAndFields) {
  LogSourceNames names;
  auto r = Record();
  r->AddField(CLogField::Make(39, u"valve 0"));
  r->AddField(CLogField::Make(4, int32_t{17}, kFieldDecimal));
  EXPECT_EQ(ReadableLine(ViewOfRecord(*r), names),
            "2024-03-05T14:07:09.123456Z 10.0.0.5 [C8:2] Net text: text=\"valve 0\" line=17");

  // A header field 1 names its source from then on; other kinds show theirs.
  auto header = Record(4, 0, kRecordHeaderImage);
  header->AddField(CLogField::Make(1, u"Plant", kFieldHeader));
  // Record gives every record here the same host, process and sink, so this name also shows on
  // later lines whose records don't carry it.
  names.Learn(ViewOfRecord(*header));
  EXPECT_EQ(
      ReadableLine(ViewOfRecord(*header), names),
      "2024-03-05T14:07:09.123456Z 10.0.0.5 Plant[C8:2] Tamrix header kind=A: source=\"Plant\"");
  // Module 9 has no name and shows as its number; without fields the line ends without a colon.
  // The temporary record lives until the statement ends, so the view may be read here.
  EXPECT_EQ(ReadableLine(ViewOfRecord(*Record(9, 0x80)), names),
            "2024-03-05T14:07:09.123456Z 10.0.0.5 Plant[C8:2] 9 event");
  // A field number without a meaning stays a number.
  auto unknown = Record(2, 0x02);
  unknown->AddField(CLogField::Make(77, uint8_t{5}, kFieldDecimal));
  EXPECT_EQ(ReadableLine(ViewOfRecord(*unknown), names),
            "2024-03-05T14:07:09.123456Z 10.0.0.5 Plant[C8:2] Proxy warning: 77=5");

  // The name is looked up when the record is rendered: r was made before Learn and still gets its
  // source name here.
  nlohmann::json j = JsonRecord(ViewOfRecord(*r), names);
  EXPECT_EQ(j["time"], "2024-03-05T14:07:09.123456Z");
  EXPECT_EQ(j["host"], "10.0.0.5");
  EXPECT_EQ(j["source"], "Plant");
  EXPECT_EQ(j["processId"], 0xC8);
  EXPECT_EQ(j["sinkId"], 2);
  EXPECT_EQ(j["thread"], 0x3C);
  EXPECT_EQ(j["kind"], "L");
  EXPECT_EQ(j["module"], 1);
  EXPECT_EQ(j["moduleName"], "Net");
  EXPECT_EQ(j["level"], 255);
  EXPECT_EQ(j["levelName"], "text");
  EXPECT_EQ(j["priority"], 6);
  EXPECT_EQ(j["fields"], nlohmann::json::parse(
                             R"([{"id":39,"header":false,"name":"text","value":"valve 0"},
                                 {"id":4,"header":false,"name":"line","value":17}])"));
}

TEST(LogView, AFileLineReadsBackAsTheRecordTheServerWrote) {
  // The panel's own example line.
  auto example = ParseLogLine("01\tL\t0A000001\t1A2B\t0\t3C\t240305140709,123456\t80\t06");
  ASSERT_TRUE(example.has_value());
  // Host, process, level and module are hex: 80 is event and 06 is Log. The time has two digits
  // each for year, month, day, hour, minute and second, then the microseconds.
  EXPECT_EQ(ReadableLine(*example, LogSourceNames()),
            "2024-03-05T14:07:09.123456Z 10.0.0.1 [1A2B:0] Log event");

  auto r = Record();
  r->AddField(CLogField::Make(1, u"Plant", kFieldHeader));
  r->AddField(CLogField::Make(39, u"valve \"0\""));
  r->AddField(CLogField::Make(4, int32_t{-17}, kFieldDecimal));
  r->AddField(CLogField::Make(5, uint16_t{0xAB}));
  r->AddField(CLogField::Make(6, false));
  r->AddField(CLogField::Make(49, std::string_view("")));
  std::string line;
  r->AppendText(line);
  ASSERT_TRUE(line.ends_with("\r\n"));
  // ParseLogLine takes a line without its line end, so CR and LF are cut off first.
  auto parsed = ParseLogLine(std::string_view(line).substr(0, line.size() - 2));
  ASSERT_TRUE(parsed.has_value()) << line;
  // Two tables, so that a name learnt from one form can't stand in for a name missing from the
  // other.
  LogSourceNames fromFile, online;
  fromFile.Learn(*parsed);
  online.Learn(ViewOfRecord(*r));
  EXPECT_EQ(ReadableLine(*parsed, fromFile), ReadableLine(ViewOfRecord(*r), online));
  // The file marks a header field with bit 0x8000 of its number, as in 8001; parsing splits this
  // into the mark and the id 1.
  EXPECT_TRUE(parsed->fields[0].header);
  EXPECT_EQ(parsed->fields[0].id, 1);
}

TEST(LogView, LinesThatAreNoRecordsAreRefused) {
  // This line parses when it stands alone, so the last three cases fail only for what is added: a
  // field number without a value, one that is not hex, and 10000, which needs more than 16 bits.
  const char* head = "01\tL\t0A000001\t1A2B\t0\t3C\t240305140709,123456\t80\t06";
  // The full lines each spoil one thing: the module column is missing, the time lacks its seconds,
  // the month is 13, the kind has two letters, the host has nine hex digits.
  for (std::string line :
       {std::string(), std::string("garbage"),
        std::string("01\tL\t0A000001\t1A2B\t0\t3C\t240305140709,123456\t80"),
        std::string("01\tL\t0A000001\t1A2B\t0\t3C\t2403051407,123456\t80\t06"),
        std::string("01\tL\t0A000001\t1A2B\t0\t3C\t241305140709,123456\t80\t06"),
        std::string("01\tLL\t0A000001\t1A2B\t0\t3C\t240305140709,123456\t80\t06"),
        std::string("01\tL\t10A000001\t1A2B\t0\t3C\t240305140709,123456\t80\t06"),
        std::string(head) + "\t0027", std::string(head) + "\tXYZ\tvalue",
        std::string(head) + "\t10000\tvalue"}) {
    EXPECT_FALSE(ParseLogLine(line).has_value()) << line;
  }
}

TEST(LogView, AFileGivesItsRecordLinesInOrder) {
  const char* head = "01\tL\t0A000001\t1A2B\t0\t3C\t240305140709,123456\t80\t06";
  // 0027 is hex for 39, the number of the text field.
  std::string bytes = std::string(head) + "\t0027\tone\r\n" + "not a record\r\n\r\n" + head +
                      "\t0027\ttwo";  // the last line without its line end
  uint64_t skipped = 0;
  auto records = ParseLogFile(bytes, &skipped);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].fields[0].raw, "one");
  EXPECT_EQ(records[1].fields[0].raw, "two");
  EXPECT_EQ(skipped, 2u);  // the text line and the empty one
  EXPECT_TRUE(ParseLogFile("").empty());
}

TEST(LogView, LevelsShowTheSystemsNamesAndJournalPriorities) {
  struct Case {
    uint8_t level;
    const char* name;
    int priority;
  };
  // A level is a set of bits, named from the lowest up; bits without a name show as hex, so 0x44
  // is 0x04+0x40. 0xFF has to be taken as a whole value, or it would read as error+warning and
  // more, with priority 3 instead of 6. The most urgent bit sets the priority: 0x81 gives 3 for
  // its error bit, although event alone gives 7.
  const Case cases[] = {
      {0x01, "error", 3},
      {0x02, "warning", 4},
      {0x80, "event", 7},
      {0xFF, "text", 6},
      {0x00, "header", 7},
      {0x03, "error+warning", 3},
      {0x81, "error+event", 3},
      {0x82, "warning+event", 4},
      {0x20, "0x20", 7},
      {0x44, "0x04+0x40", 7},
      {0xFE, "warning+0x04+0x08+0x10+0x20+0x40+event", 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LevelName(c.level), c.name) << int(c.level);
    EXPECT_EQ(LevelPriority(c.level), c.priority) << int(c.level);
  }
}

// Has the same offset, in seconds east of UTC, at every instant, so the expected lines don't
// depend on the machine's zone or on summer time.
class FixedZone : public LogTimeZone {
 public:
  explicit FixedZone(int32_t offset) : offset_(offset) {}
  int32_t OffsetAt(int64_t) const override { return offset_; }

 private:
  int32_t offset_;
};

TEST(LogView, TimesShowInTheZoneWithTheirOffset) {
  auto r = Record(6, 0x80);
  LogRecordView view = ViewOfRecord(*r);
  struct Case {
    int32_t offset;
    const char* line;
  };
  // 14:07 minus 5:30 is 08:37, shown as -05:30; 14:07 plus ten hours is 00:07 and also moves the
  // date to March 6. An offset that happens to be 0 is still written +00:00, while UtcZone, like
  // no zone at all, gives Z.
  for (const Case& c : {
           Case{3600, "2024-03-05T15:07:09.123456+01:00 10.0.0.5 [C8:2] Log event"},
           Case{-(5 * 3600 + 30 * 60),
                "2024-03-05T08:37:09.123456-05:30 10.0.0.5 [C8:2] Log event"},
           Case{10 * 3600, "2024-03-06T00:07:09.123456+10:00 10.0.0.5 [C8:2] Log event"},
           Case{0, "2024-03-05T14:07:09.123456+00:00 10.0.0.5 [C8:2] Log event"},
       }) {
    FixedZone zone(c.offset);
    EXPECT_EQ(ReadableLine(view, LogSourceNames(), &zone), c.line);
  }
  UtcZone utc;
  EXPECT_EQ(ReadableLine(view, LogSourceNames(), &utc),
            "2024-03-05T14:07:09.123456Z 10.0.0.5 [C8:2] Log event");
  // JSON keeps UTC whatever the zone of the lines.
  EXPECT_EQ(JsonRecord(view, LogSourceNames())["time"], "2024-03-05T14:07:09.123456Z");
}

TEST(LogView, FileTextInTheAnsiCodePageShowsAsItsCharacters) {
  // 0x80 euro sign, 0xE4 a with diaeresis, 0x9F Y with diaeresis, 0xA0 no-break space.
  auto view = ParseLogLine(
      "01\tL\t0A000001\t1A2B\t0\t3C\t240305140709,123456\tFF\t00\t8001\tK\xE4ltemaschine"
      "\t0027\t\x80 5 \x9F\xA0!");
  ASSERT_TRUE(view.has_value());
  LogSourceNames names;
  names.Learn(*view);
  // The bytes come out as UTF-8. 0x80 and 0x9F matter most, since Latin-1 would make them control
  // characters: they become U+20AC (E2 82 AC) and U+0178 (C5 B8), while 0xE4 and 0xA0 keep their
  // values as U+00E4 and U+00A0.
  EXPECT_EQ(ReadableLine(*view, names),
            "2024-03-05T14:07:09.123456Z 10.0.0.1 K\xC3\xA4ltemaschine[1A2B:0] General text: "
            "source=\"K\xC3\xA4ltemaschine\" text=\"\xE2\x82\xAC 5 \xC5\xB8\xC2\xA0!\"");
  EXPECT_EQ(JsonRecord(*view, names)["fields"][1]["value"], "\xE2\x82\xAC 5 \xC5\xB8\xC2\xA0!");
}

TEST(LogView, ControlCharactersOfAFileNeverReachTheTerminal) {
  // A source name that clears the screen, and a kind that is no letter.
  auto view = ParseLogLine(
      "01\tL\t0A000001\t1A2B\t0\t3C\t240305140709,123456\tFF\t00\t8001\t\x1B[2Jx\t0027\ta\x07");
  ASSERT_TRUE(view.has_value());
  LogSourceNames names;
  names.Learn(*view);
  // The escape byte comes out as the four visible characters \x1B, in the learnt name as well as
  // in the values; sent raw, ESC [2J would clear the terminal.
  EXPECT_EQ(ReadableLine(*view, names),
            "2024-03-05T14:07:09.123456Z 10.0.0.1 \\x1B[2Jx[1A2B:0] General text: "
            "source=\"\\x1B[2Jx\" text=\"a\\x07\"");
  EXPECT_FALSE(ParseLogLine("01\t\x1B\t0A000001\t1A2B\t0\t3C\t240305140709,123456\tFF\t00"));
}

TEST(LogView, SourcesBeyondTheLimitStayUnnamed) {
  LogSourceNames names;
  LogRecordView r;
  r.fromFile = true;
  r.fields.push_back({1, true, "name", true, nullptr});
  // Runs once more than kMaxSources: the sinks 0 to kMaxSources are one source too many, and the
  // last finds the table full.
  for (uint32_t sink = 0; sink <= LogSourceNames::kMaxSources; ++sink) {
    r.sinkId = sink;
    names.Learn(r);
  }
  r.sinkId = 0;
  // A full table keeps its early names and turns the new one away, instead of dropping the oldest.
  EXPECT_EQ(names.NameOf(r), "name");
  r.sinkId = LogSourceNames::kMaxSources;
  EXPECT_EQ(names.NameOf(r), "");
}

TEST(LogView, TheServersModuleNameRecordNamesItsFieldsByModule) {
  auto view = ParseLogLine(
      "01\tM\t0A000001\t1A2B\t0\t80000001\t240305140709,123456\tFF\t04\t8001\tGeneral\t8007\tLog");
  ASSERT_TRUE(view.has_value());
  // In this record of kind M a header field n names module n - 1: 8001 is module 0, General, and
  // 8007 is module 6, Log. Read as in the other kinds, 8001 would be the source's name.
  EXPECT_EQ(ReadableLine(*view, LogSourceNames()),
            "2024-03-05T14:07:09.123456Z 10.0.0.1 [1A2B:0] Tamrix text kind=M: General=\"General\" "
            "Log=\"Log\"");
}

TEST(LogLineSplitter, LinesComeWholeWhateverThePiecesAndLongOnesAreSkipped) {
  std::string longLine(LogLineSplitter::kMaxLine + 10, 'x');
  std::string bytes = "one\r\ntwo\n\n" + longLine + "\r\nthree\r\nlast";
  const std::vector<std::string> expected = {"1 one",      "2 two",   "3 ",
                                             "4 too long", "5 three", "6 last"};
  // Pieces of one byte part every CR from its LF and spread the long line over many calls; the
  // last size gives everything at once.
  for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}, bytes.size()}) {
    std::vector<std::string> seen;
    LogLineSplitter splitter(
        [&](std::string_view line, uint64_t n) {
          seen.push_back(std::to_string(n) + " " + std::string(line));
        },
        [&](uint64_t n) { seen.push_back(std::to_string(n) + " too long"); });
    for (size_t at = 0; at < bytes.size(); at += piece) {
      splitter.Feed(std::string_view(bytes).substr(at, piece));
    }
    // Hands out "last", which has no line end to complete it.
    splitter.Finish();
    EXPECT_EQ(seen, expected) << "pieces of " << piece;
  }
}

TEST(LogView, AFileNameCarriesItsCreationTime) {
  platform::SystemTime t;
  t.year = 2024;
  t.month = 3;
  t.day = 5;
  t.hour = 14;
  t.minute = 7;
  t.second = 9;
  EXPECT_EQ(LogFileNameTime("LOG240305140709.TXT"), platform::SystemTimeToFileTime(t));
  // Refused are eleven digits, month 13, another ending, another prefix and a letter among the
  // digits.
  for (const char* other : {"LOG24030514070.TXT", "LOG241305140709.TXT", "LOG240305140709.BLD",
                            "XYZ240305140709.TXT", "LOG24030514070x.TXT"}) {
    EXPECT_FALSE(LogFileNameTime(other).has_value()) << other;
  }
}

TEST(LogParams, KeysAreTheProfileKeysWithoutRegardToCase) {
  struct Case {
    const char* assignment;
    std::string key;
    std::string value;
  };
  // The key comes back in its own spelling and a number in decimal, whatever was typed: 0x80
  // becomes 128. 4294967295 is the largest 32-bit value, and the directory may be empty where a
  // number may not.
  const Case accepted[] = {
      {"LOGMaxLogFileSize=1000", "LOGMaxLogFileSize", "1000"},
      {"logmaxlogfilesize=0x10", "LOGMaxLogFileSize", "16"},
      {"LOGLogLifeTime=4294967295", "LOGLogLifeTime", "4294967295"},
      {"Modul6=0x80", "Modul6", "128"},
      {"MODUL31=255", "Modul31", "255"},
      {"LOGDirectory=\\Temp\\Logs", "LOGDirectory", "\\Temp\\Logs"},
      {"LOGDirectory=", "LOGDirectory", ""},
  };
  for (const Case& c : accepted) {
    CSrvParam params;
    std::string error;
    ASSERT_TRUE(SetParam(params, c.assignment, error)) << c.assignment << ": " << error;
    // Without this flag a key missing from the pairs would pass unnoticed.
    bool found = false;
    for (const auto& [key, value] : ParamPairs(params)) {
      if (key == c.key) {
        EXPECT_EQ(value, c.value) << c.assignment;
        found = true;
      }
    }
    EXPECT_TRUE(found) << c.assignment;
  }
  // Module 32 is past the last one, 256 doesn't fit a mask of one byte and 4294967296 doesn't fit
  // 32 bits. The others lack a part, carry a sign or stray letters, or name no known key.
  for (const char* refused : {"Modul32=1", "Modul6=256", "Modul=1", "Modulx=1", "Modul-1=1",
                              "LOGImageCnt=-1", "LOGImageCnt=4294967296", "LOGImageCnt=12abc",
                              "LOGImageCnt=", "LOGImageCnt", "=5", "Nope=1"}) {
    CSrvParam params;
    std::string error;
    EXPECT_FALSE(SetParam(params, refused, error)) << refused;
    EXPECT_FALSE(error.empty()) << refused;
  }
}

TEST(LogParams, EveryPairReadsBackIntoTheSameParameters) {
  CSrvParam params;
  params.SetLogDirectory(u"\\Storage Card\\LOG");
  params.Set(CSrvParam::kImageCount, 100);
  params.SetModuleMask(4, 0xFF);
  auto pairs = ParamPairs(params);
  // One pair for each number, one for the directory and one for each module's mask.
  EXPECT_EQ(pairs.size(), CSrvParam::kValueCount + 1 + kLogModuleCount);
  CSrvParam copy;
  for (const auto& [key, value] : pairs) {
    std::string error;
    ASSERT_TRUE(SetParam(copy, key + "=" + value, error)) << key << ": " << error;
  }
  EXPECT_EQ(ParamPairs(copy), pairs);
}

}  // namespace
