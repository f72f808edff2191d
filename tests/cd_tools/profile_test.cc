/*
 * Exercises the profile reader and writer against real files in a temporary device root. Tests lay
 * down exact bytes, call the profile functions, then compare either the value read back or the
 * whole file byte for byte. Reads and writes share a cache that outlives a single test, so several
 * cases replace or delete the file between calls to prove that stale contents are not served.
 * Reading ignores letter case and takes the first match, while writing matches case exactly; many
 * expectations rest on that difference. The last tests create the default profile and then add
 * entries to it.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cd_tools/profile.h"
#include "platform/text.h"
#include "tests/platform/temp_root.h"
#include "tests/support/hostile_texts.h"

// Stands outside the unnamed namespace to keep external linkage, so other translation units can
// link to it.
void RegisterClassesForTests() {}

namespace {

// A profile "ORVELA6.INI" in a fresh device root.
class ProfileTest : public testing::Test {
 protected:
  // Replaces the whole file without going through the profile functions, so a second call within a
  // test is also a change the cache has to notice.
  void Write(std::string_view bytes) { root_.MakeFile("ORVELA6.INI", bytes); }
  std::string Bytes() { return root_.Read("ORVELA6.INI"); }
  // Value (or default) and returned count of a read through a buffer of `size`.
  std::pair<std::u16string, int> Get(std::u16string_view section, std::u16string_view key,
                                     std::u16string_view def = u"DEF", int size = 64) {
    // Eight extra characters past `size` act as a guard zone. Because the buffer starts full of
    // '#', a read that overruns its limit or leaves out the terminator shows up as a wrong result.
    std::u16string buffer(size + 8, u'#');
    int n = ProfileGetString(section, key, def, buffer.data(), size, kProfileFileName);
    EXPECT_EQ(buffer.substr(size), std::u16string(8, u'#')) << "wrote past the buffer";
    // Cuts the text at the first terminator. The length can be smaller than the returned count, so
    // the two are handed back separately.
    buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
    return {buffer, n};
  }

  // GoogleTest builds a new fixture object for each test, so no file carries over from one test to
  // the next.
  TempRoot root_;
};

TEST_F(ProfileTest, ReadsTheFileFormat) {
  Write(
      "[SYS_REMOTE]\r\nCONFIG=DEVICE=TCP/IP;\r\nINIT=1\r\n"
      "[lower]\r\nkey=lower value\r\n"
      "[Blanks]\r\nPAD=  two  \r\nEMPTY=\r\nONLYBLANKS=   \r\nLAST=end");
  // `size` includes the terminator: the 14 characters of "DEVICE=TCP/IP;" need 15. With 14 the
  // read falls back to "DEF" and returns 3; with 5 the seven-letter "DEFAULT" does not fit either,
  // leaving an empty string and 0. The count is the raw length before trailing blanks are cut, so
  // "  two  " counts 7 though "  two" is returned.
  struct Case {
    std::u16string_view section, key, def;
    int size;
    std::u16string_view value;
    int count;
  } cases[] = {
      {u"SYS_REMOTE", u"CONFIG", u"DEF", 64, u"DEVICE=TCP/IP;", 14},
      {u"sys_remote", u"config", u"DEF", 64, u"DEVICE=TCP/IP;", 14},  // first line of a section
      {u"SYS_REMOTE", u"INIT", u"DEF", 64, u"1", 1},
      {u"LOWER", u"KEY", u"DEF", 64, u"lower value", 11},
      {u"Blanks", u"PAD", u"DEF", 64, u"  two", 7},    // count keeps the trailing blanks
      {u"Blanks", u"EMPTY", u"DEF", 64, u"DEF", 3},    // "KEY=" alone gives the default
      {u"Blanks", u"ONLYBLANKS", u"DEF", 64, u"", 3},  // trimmed to nothing, raw count
      {u"Blanks", u"LAST", u"DEF", 64, u"end", 3},     // value runs to the end of the file
      {u"Blanks", u"MISSING", u"DEF", 64, u"DEF", 3},
      {u"NOSECTION", u"CONFIG", u"DEF", 64, u"DEF", 3},
      {u"SYS", u"CONFIG", u"DEF", 64, u"DEF", 3},                     // "]" belongs to the header
      {u"SYS_REMOTE", u"CONF", u"DEF", 64, u"DEF", 3},                // "=" belongs to the key
      {u"SYS_REMOTE", u"CONFIG", u"DEF", 14, u"DEF", 3},              // value does not fit
      {u"SYS_REMOTE", u"CONFIG", u"DEF", 15, u"DEVICE=TCP/IP;", 14},  // exactly fits
      {u"SYS_REMOTE", u"CONFIG", u"DEFAULT", 5, u"", 0},              // neither fits
      {u"SYS_REMOTE", u"MISSING", u"", 64, u"", 0},
  };
  for (const auto& c : cases) {
    auto [value, count] = Get(c.section, c.key, c.def, c.size);
    EXPECT_EQ(value, c.value) << platform::WideToUtf8(c.section) << "/"
                              << platform::WideToUtf8(c.key) << " size " << c.size;
    EXPECT_EQ(count, c.count) << platform::WideToUtf8(c.section) << "/"
                              << platform::WideToUtf8(c.key) << " size " << c.size;
  }
}

// The bracket inside X's line already closes section A. X is left with the raw text "1 ", which
// counts 2 and trims to "1", and the Y=2 below belongs to no section called A, so asking for it
// gives the default.
TEST_F(ProfileTest, ASectionEndsAtTheNextBracketAnywhere) {
  Write("[A]\r\nX=1 [not a section\r\nY=2\r\n[B]\r\nY=3\r\n");
  EXPECT_EQ(Get(u"A", u"X"), std::make_pair(std::u16string(u"1"), 2));
  EXPECT_EQ(Get(u"A", u"Y").first, u"DEF");
  EXPECT_EQ(Get(u"B", u"Y").first, u"3");
}

// Entries are recognised by CR LF line ends. With bare LF even a key directly under its header is
// not found, and the caller gets the default rather than a partial value.
TEST_F(ProfileTest, LfOnlyLineEndsYieldTheDefault) {
  Write("[SYS_REMOTE]\nCONFIG=x\nINIT=1\n");
  EXPECT_EQ(Get(u"SYS_REMOTE", u"CONFIG").first, u"DEF");
  EXPECT_EQ(Get(u"SYS_REMOTE", u"INIT").first, u"DEF");
}

// A number is read from its leading part: blanks and a sign are accepted, "12abc" gives 12, and
// too large a value stops at 2147483647. "abc" gives 0 because the entry has text; the default 555
// is kept for an empty entry (F) or an absent one (G).
TEST_F(ProfileTest, ReadsNumbersTheWayTheyBegin) {
  Write("[N]\r\nA=12abc\r\nB=abc\r\nC=  -42\r\nD=+7\r\nE=99999999999\r\nF=\r\n");
  struct Case {
    std::u16string_view key;
    int expected;
  } cases[] = {{u"A", 12},         {u"B", 0},   {u"C", -42}, {u"D", 7},
               {u"E", 2147483647}, {u"F", 555}, {u"G", 555}};
  for (const auto& c : cases) {
    EXPECT_EQ(ProfileGetInt(u"N", c.key, 555, kProfileFileName), c.expected)
        << platform::WideToUtf8(c.key);
  }
  // Read all at once, each with a default of its own; a value already in an
  // entry is overwritten.
  std::vector<ProfileInt> entries;
  // The -1 equals none of the expected results, so an entry the bulk read skipped would be caught.
  for (const auto& c : cases) entries.push_back({c.key, 555, -1});
  // F is now asked for twice, with defaults 555 and 8. Each request must be answered with its own
  // default, so the bulk read may not stop at the first entry for a key.
  entries.push_back({u"F", 8, -1});
  ProfileGetInts(u"N", entries, kProfileFileName);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(entries[i].value, cases[i].expected) << platform::WideToUtf8(cases[i].key);
  }
  EXPECT_EQ(entries.back().value, 8);
}

TEST_F(ProfileTest, ManyNumbersAtOnceFollowTheFile) {
  std::vector<ProfileInt> entries{{u"K", 1}, {u"L", 2}};
  Write("[A]\r\nK=10\r\n");
  ProfileGetInts(u"A", entries, kProfileFileName);
  EXPECT_EQ(entries[0].value, 10);
  EXPECT_EQ(entries[1].value, 2);
  // Rewritten behind the cache's back, same size: the next read sees it.
  std::filesystem::path tmp = root_.Host("new.tmp");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the rename. Both contents are 11 bytes long, so size alone cannot reveal the
  // change.
  std::ofstream(tmp) << "[A]\r\nL=20\r\n";
  std::filesystem::rename(tmp, root_.Host("ORVELA6.INI"));
  ProfileGetInts(u"A", entries, kProfileFileName);
  // K is gone from the new file, so its entry has to return to the default 1 instead of keeping
  // the 10 from the earlier read.
  EXPECT_EQ(entries[0].value, 1);
  EXPECT_EQ(entries[1].value, 20);
  // With the file deleted, every entry gets its default; cached contents must not stand in for a
  // missing file.
  std::filesystem::remove(root_.Host("ORVELA6.INI"));
  ProfileGetInts(u"A", entries, kProfileFileName);
  EXPECT_EQ(entries[0].value, 1);
  EXPECT_EQ(entries[1].value, 2);
}

// Bytes and characters map one to one up to 0xFF, so byte 0xC4 reads as U+00C4. Decoding the file
// as UTF-8 would break this, since a lone 0xC4 or 0xFF is not valid there.
TEST_F(ProfileTest, BytesAreCharactersOfTheSameCode) {
  Write("[S]\r\nK=\xC4pfel\xFF\r\n");
  EXPECT_EQ(Get(u"S", u"K").first, u"\u00C4pfel\u00FF");
  // U+0141 has no byte of its own: "?", not its low byte 0x41.
  ASSERT_TRUE(ProfileWriteString(u"S", u"N", u"\u00E4\u0141", kProfileFileName));
  EXPECT_EQ(Bytes(), "[S]\r\nK=\xC4pfel\xFF\r\nN=\xE4?\r\n");
}

TEST_F(ProfileTest, WritesMatchLetterCase) {
  Write("[sys_remote]\r\nconfig=old\r\n");
  ASSERT_TRUE(ProfileWriteString(u"SYS_REMOTE", u"CONFIG", u"new", kProfileFileName));
  // The header differs in case, so the write adds a second section at the end. The read below
  // ignores case, meets [sys_remote] first and still returns "old".
  EXPECT_EQ(Bytes(), "[sys_remote]\r\nconfig=old\r\n\r\n[SYS_REMOTE]\r\nCONFIG=new\r\n");
  EXPECT_EQ(Get(u"SYS_REMOTE", u"CONFIG").first, u"old");

  Write("[SYS_REMOTE]\r\nconfig=old\r\n[NEXT]\r\nA=1\r\n");
  ASSERT_TRUE(ProfileWriteString(u"SYS_REMOTE", u"CONFIG", u"new", kProfileFileName));
  // Here the section matches exactly but the key does not. The new line goes to the end of the
  // section, behind config=old, which therefore still wins on reading.
  EXPECT_EQ(Bytes(), "[SYS_REMOTE]\r\nconfig=old\r\nCONFIG=new\r\n[NEXT]\r\nA=1\r\n");
  EXPECT_EQ(Get(u"SYS_REMOTE", u"CONFIG").first, u"old");
}

TEST_F(ProfileTest, WritesReplaceOrAddEntries) {
  // Each case compares the complete file, so a changed blank line or line end outside the edited
  // entry fails too. Replacing a value swaps everything up to the line end, trailing blanks
  // included: "K=old  " becomes "K=new". A last line without CR LF stays that way when replaced,
  // but is ended first when another line follows it.
  struct Case {
    std::string before;
    std::u16string_view section, key, value;
    std::string after;
  } cases[] = {
      {"[A]\r\nK=old  \r\nL=2\r\n", u"A", u"K", u"new", "[A]\r\nK=new\r\nL=2\r\n"},
      {"[A]\r\nK=old", u"A", u"K", u"new", "[A]\r\nK=new"},
      {"[A]\r\nK=1\r\n[B]\r\n", u"A", u"L", u"2", "[A]\r\nK=1\r\nL=2\r\n[B]\r\n"},
      // A last line without its end gets one before the new line.
      {"[A]\r\nK=1", u"A", u"L", u"2", "[A]\r\nK=1\r\nL=2\r\n"},
      {"[A][B]\r\n", u"A", u"K", u"1", "[A]\r\nK=1\r\n[B]\r\n"},
      {"[A]\r\nK=1\r\n", u"A", u"M", u"$NO_VALUE$", "[A]\r\nK=1\r\nM=$NO_VALUE$\r\n"},
      {"; comment\r\n", u"A", u"K", u"", "; comment\r\n\r\n[A]\r\nK=\r\n"},
      {"[A]\r\nK=1\r\n", u"A", u"K", u"  padded  ", "[A]\r\nK=  padded  \r\n"},
      // An added entry stays inside its section, above the blank lines (blanks
      // and tabs count as blank) that part it from the next one.
      {"[A]\r\nK=1\r\n\r\n[B]\r\nX=2\r\n", u"A", u"L", u"2",
       "[A]\r\nK=1\r\nL=2\r\n\r\n[B]\r\nX=2\r\n"},
      {"[A]\r\nK=1\r\n \t\r\n\r\n[B]\r\n", u"A", u"L", u"2",
       "[A]\r\nK=1\r\nL=2\r\n \t\r\n\r\n[B]\r\n"},
      {"[A]\r\n\r\n[B]\r\n", u"A", u"K", u"1", "[A]\r\nK=1\r\n\r\n[B]\r\n"},
      {"[A]\r\nK=1\r\n; said last\r\n\r\n[B]\r\n", u"A", u"L", u"2",
       "[A]\r\nK=1\r\n; said last\r\nL=2\r\n\r\n[B]\r\n"},
      {"[A]\r\nK=1\r\n\r\n\r\n", u"A", u"L", u"2", "[A]\r\nK=1\r\nL=2\r\n\r\n\r\n"},
      // A new section gets exactly one blank line in front.
      {"[A]\r\nK=1\r\n\r\n\r\n", u"B", u"X", u"1", "[A]\r\nK=1\r\n\r\n[B]\r\nX=1\r\n"},
      {"[A]\r\nK=1", u"B", u"X", u"1", "[A]\r\nK=1\r\n\r\n[B]\r\nX=1\r\n"},
      {"[A]\r\nK=1\r\n\r\n", u"B", u"X", u"1", "[A]\r\nK=1\r\n\r\n[B]\r\nX=1\r\n"},
      {"\r\n \r\n", u"B", u"X", u"1", "[B]\r\nX=1\r\n"},
  };
  for (const auto& c : cases) {
    Write(c.before);
    EXPECT_TRUE(ProfileWriteString(c.section, c.key, c.value, kProfileFileName)) << c.before;
    EXPECT_EQ(Bytes(), c.after) << c.before;
  }
  Write("[A]\r\nK=1\r\n");
  EXPECT_TRUE(ProfileWriteInt(u"A", u"K", -17, kProfileFileName));
  EXPECT_EQ(ProfileGetInt(u"A", u"K", 0, kProfileFileName), -17);
  EXPECT_EQ(Bytes(), "[A]\r\nK=-17\r\n");
}

TEST_F(ProfileTest, AnUnchangedValueLeavesTheFileAlone) {
  Write("[A]\r\nK=same\r\nN=5\r\n");
  // Sets access and modification time far into the past, so that a rewrite would show as a jump to
  // the present.
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, root_.Host("ORVELA6.INI").c_str(), old, 0), 0);
  struct stat before {};
  stat(root_.Host("ORVELA6.INI").c_str(), &before);
  // The names differ in case from the file, yet nothing is appended: the value a read would find
  // already equals the new one. Exact case matters only once a write is really needed.
  EXPECT_TRUE(ProfileWriteString(u"a", u"k", u"same", kProfileFileName));
  EXPECT_TRUE(ProfileWriteInt(u"A", u"N", 5, kProfileFileName));
  struct stat after {};
  stat(root_.Host("ORVELA6.INI").c_str(), &after);
  EXPECT_EQ(after.st_mtim.tv_sec, 1000000000);
  // An unchanged inode rules out that the file was swapped for a new copy carrying the old time.
  EXPECT_EQ(after.st_ino, before.st_ino);
  // Case counts for the value.
  EXPECT_TRUE(ProfileWriteString(u"A", u"K", u"SAME", kProfileFileName));
  EXPECT_EQ(Bytes(), "[A]\r\nK=SAME\r\nN=5\r\n");
}

TEST_F(ProfileTest, MissingEmptyOrRefusedFilesAreNeverWritten) {
  // Writing needs an existing file with content; it does not create one. An absent or empty
  // profile is filled by EnsureDefaultProfile instead.
  EXPECT_FALSE(ProfileWriteString(u"A", u"K", u"v", kProfileFileName));
  EXPECT_FALSE(ProfileWriteInt(u"A", u"K", 1, kProfileFileName));
  EXPECT_FALSE(root_.Exists("ORVELA6.INI"));
  EXPECT_EQ(Get(u"A", u"K"), std::make_pair(std::u16string(u"DEF"), 3));

  Write("");
  EXPECT_FALSE(ProfileWriteString(u"A", u"K", u"v", kProfileFileName));
  EXPECT_EQ(Bytes(), "");
  EXPECT_EQ(Get(u"A", u"K"), std::make_pair(std::u16string(u"DEF"), 3));

  std::ofstream(root_.Outside("ORVELA6.INI")) << "[A]\r\nK=outside\r\n";
  // Two names climb out of the device root with "..", one uses a drive letter and one a network
  // share. A refused read acts like a missing file and returns 3, the length of "DEF"; reaching
  // the outer file would return 7 for "outside".
  for (std::u16string_view name : {u"..\\outside\\ORVELA6.INI", u"\\..\\outside\\ORVELA6.INI",
                                   u"C:\\ORVELA6.INI", u"\\\\host\\share\\ORVELA6.INI"}) {
    std::u16string buffer(16, u'\0');
    EXPECT_EQ(ProfileGetString(u"A", u"K", u"DEF", buffer.data(), 16, name), 3);
    EXPECT_FALSE(ProfileWriteString(u"A", u"K", u"changed", name));
  }
  std::ifstream in(root_.Outside("ORVELA6.INI"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[A]\r\nK=outside\r\n");
}

TEST_F(ProfileTest, RefusesEntriesThatWouldBreakTheLines) {
  Write("[A]\r\nK=1\r\n[TRANSPASS]\r\nKEY=secret\r\n");
  // Line breaks would start new lines, and a "[" anywhere ends the section for the reader. "K=X"
  // as a key would be stored as "K=X=v" and read back as K with the value "X=v". Empty section or
  // key names are refused as well.
  struct Case {
    std::u16string_view section, key, value;
  } cases[] = {
      {u"A", u"K", u"x\r\n[TRANSPASS]\r\nKEY="},
      {u"A", u"K", u"x\ny"},
      {u"A", u"K", u"a[b"},
      {u"A", u"K\r\nKEY", u"v"},
      {u"A", u"K[", u"v"},
      {u"A", u"K=X", u"v"},  // would read as key K
      {u"A]", u"K", u"v"},
      {u"A\r\n", u"K", u"v"},
      {u"", u"K", u"v"},
      {u"A", u"", u"v"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ProfileWriteString(c.section, c.key, c.value, kProfileFileName))
        << platform::WideToUtf8(c.value);
  }
  // One comparison after the loop is enough: had any of the refused calls touched the file, the
  // difference would still be there.
  EXPECT_EQ(Bytes(), "[A]\r\nK=1\r\n[TRANSPASS]\r\nKEY=secret\r\n");
}

// Each hostile text as a section, a key and a value: refused as a whole, or
// written with "?" for what the file cannot hold; never a line of its own.
TEST_F(ProfileTest, HostileTextsNeverStartALineOrSection) {
  const std::string before = "[A]\r\nK=1\r\n[TRANSPASS]\r\nKEY=secret\r\n";
  const std::string tail = "[TRANSPASS]\r\nKEY=secret\r\n";
  // An empty `stored` marks a text that is refused in all three positions. A "=" is refused only
  // in a key and a "]" only in a section name, because there they would end the name early; inside
  // a value both are allowed.
  for (const HostileText& h : HostileTexts()) {
    // Where the text ends up depends on its role: a value replaces K in place, a key becomes a new
    // line after K=1 and before the next section, and a section is appended at the end behind a
    // blank line.
    struct Position {
      const char* name;
      std::u16string section, key, value;
      bool refused;
      std::string after;
    } positions[] = {
        {"value", u"A", u"K", h.text, h.stored.empty(), "[A]\r\nK=" + h.stored + "\r\n" + tail},
        {"key", u"A", h.text, u"v", h.stored.empty() || h.text.find(u'=') != h.text.npos,
         "[A]\r\nK=1\r\n" + h.stored + "=v\r\n" + tail},
        {"section", h.text, u"K", u"v", h.stored.empty() || h.text.find(u']') != h.text.npos,
         before + "\r\n[" + h.stored + "]\r\nK=v\r\n"},
    };
    for (const Position& p : positions) {
      // Restores the starting bytes for each position, so that one accepted text cannot influence
      // the next expectation.
      Write(before);
      bool written = ProfileWriteString(p.section, p.key, p.value, kProfileFileName);
      EXPECT_EQ(written, !p.refused) << h.name << " as " << p.name;
      EXPECT_EQ(Bytes(), p.refused ? before : p.after) << h.name << " as " << p.name;
      // Reading takes the first matching section, so a forged [TRANSPASS] placed earlier in the
      // file would change this result.
      EXPECT_EQ(Get(u"TRANSPASS", u"KEY").first, u"secret") << h.name << " as " << p.name;
    }
  }
}

TEST_F(ProfileTest, ReadsAValueOfAnyLength) {
  // 300 characters exceed the 64 of the buffered read further down. The two blanks added after
  // them must be trimmed from the whole text as well.
  std::string longValue(300, 'p');
  Write("[TRANSPASS]\r\nKEY=" + longValue + "  \r\n");
  EXPECT_EQ(ProfileGetWholeText(u"transpass", u"key", u"", kProfileFileName),
            std::u16string(300, u'p'));
  EXPECT_EQ(ProfileGetWholeText(u"TRANSPASS", u"NONE", u"d", kProfileFileName), u"d");
  // Through a buffer the same value does not fit and gives the default.
  EXPECT_EQ(Get(u"TRANSPASS", u"KEY", u"DEF", 64).first, u"DEF");
}

// Stations choose a prefix for the profile's name: every spelling of one file
// is one cache entry, and other files do not pile up.
TEST_F(ProfileTest, TheCacheHoldsEachFileOnceAndStaysBounded) {
  // The cache is shared by the whole process. Without this, files read by earlier tests would
  // count towards the numbers checked below.
  ProfileClearCache();
  Write("[A]\r\nK=main\r\n");
  // Names such as \a0\..\ORVELA6.INI lead to the same file although no folder a0 was created.
  // Sixty spellings are more than the 16 files allowed below, so the exact count of 1 shows that
  // they share an entry rather than push each other out.
  for (int i = 0; i < 60; ++i) {
    std::u16string spelling =
        u"\\a" + platform::Utf8ToWide(std::to_string(i)) + u"\\..\\ORVELA6.INI";
    std::u16string buffer(16, u'\0');
    ProfileGetString(u"A", u"K", u"", buffer.data(), 16, spelling);
    EXPECT_EQ(std::u16string(buffer.c_str()), u"main") << i;
  }
  EXPECT_EQ(ProfileCachedFiles(), 1u);
  // Each file holds its own index, so a mix-up between cache entries would return a wrong number,
  // not just miss the bound.
  for (int i = 0; i < 100; ++i) {
    std::string name = "p" + std::to_string(i) + ".ini";
    root_.MakeFile(name, "[A]\r\nK=" + std::to_string(i) + "\r\n");
    EXPECT_EQ(ProfileGetInt(u"A", u"K", -1, platform::Utf8ToWide(name)), i);
  }
  EXPECT_LE(ProfileCachedFiles(), 16u);
  // Whether or not the main profile was dropped to make room, reading it again must give its own
  // contents.
  EXPECT_EQ(Get(u"A", u"K").first, u"main");
}

TEST_F(ProfileTest, FileNamesFollowThePathRule) {
  root_.MakeFile("Prj/Other.ini", "[A]\r\nK=other\r\n");
  Write("[A]\r\nK=main\r\n");
  std::u16string buffer(16, u'\0');
  ProfileGetString(u"A", u"K", u"", buffer.data(), 16, u"orvela6.ini");
  EXPECT_EQ(std::u16string(buffer.c_str()), u"main");
  // Folder and file are stored as Prj/Other.ini, so the upper-case spelling is found only because
  // names are matched without regard to case.
  ProfileGetString(u"A", u"K", u"", buffer.data(), 16, u"\\PRJ\\OTHER.INI");
  EXPECT_EQ(std::u16string(buffer.c_str()), u"other");
  // A name without a backslash is in the application directory even with "/".
  ProfileGetString(u"A", u"K", u"", buffer.data(), 16, u"prj/other.ini");
  EXPECT_EQ(std::u16string(buffer.c_str()), u"other");
}

TEST_F(ProfileTest, SeesChangesMadeBehindItsBack) {
  Write("[A]\r\nK=first\r\n");
  EXPECT_EQ(Get(u"A", u"K").first, u"first");
  // Same second, same size: the cache must still notice.
  std::filesystem::path tmp = root_.Host("new.tmp");
  // "first" and "other" have the same length, and the rename puts a different file under the old
  // name.
  std::ofstream(tmp) << "[A]\r\nK=other\r\n";
  std::filesystem::rename(tmp, root_.Host("ORVELA6.INI"));
  EXPECT_EQ(Get(u"A", u"K").first, u"other");
  ASSERT_TRUE(ProfileWriteString(u"A", u"K", u"third", kProfileFileName));
  // A write through the profile functions must not leave the earlier value in the cache either.
  EXPECT_EQ(Get(u"A", u"K").first, u"third");
  // Deleting the file is a change too: the next read gives the default, not the last value known.
  std::filesystem::remove(root_.Host("ORVELA6.INI"));
  EXPECT_EQ(Get(u"A", u"K").first, u"DEF");
}

TEST_F(ProfileTest, SurvivesBinaryAndHugeFiles) {
  // The fixed seed yields the same files on each run, so a failure can be repeated.
  std::mt19937 rng(4);
  for (int round = 0; round < 200; ++round) {
    std::string bytes(rng() % 600, '\0');
    // Favours brackets, "=", line ends and the letters of the keys asked for, so that random bytes
    // often form half-valid headers and entries. NUL and 0xFF are among the ten choices; indexing
    // the literal directly keeps the NUL selectable.
    for (char& b : bytes) b = "[]=\r\nAK \0\xFF"[rng() % 10];
    Write(bytes);
    int size = static_cast<int>(rng() % 6) + 1;
    for (std::u16string_view key : {u"K", u"A", u"", u"AK"}) {
      auto [value, count] = Get(u"A", key, u"D", size);
      // Sizes run from 1 to 6 and the text must leave room for its terminator, so size 1 can only
      // give an empty string.
      EXPECT_LT(value.size(), static_cast<size_t>(size));
      EXPECT_GE(count, 0);
    }
    // The result is ignored because it depends on the random bytes; an empty file, for one,
    // refuses the write. The call only has to survive them.
    if (round % 10 == 0) ProfileWriteString(u"A", u"K", u"v", kProfileFileName);
  }
  // Too large to cache: read as unreadable.
  std::string huge(kMaxProfileBytes + 1, 'x');
  // Puts a well-formed K=seen at the start, so the default below comes from the size limit and not
  // from a missing entry.
  huge.replace(0, 12, "[A]\r\nK=seen\r\n");
  Write(huge);
  EXPECT_EQ(Get(u"A", u"K").first, u"DEF");
  EXPECT_FALSE(ProfileWriteString(u"A", u"K", u"v", kProfileFileName));
  // Large but allowed: a key at the very end is found.
  std::string large(8u << 20, ';');
  large += "\r\n[END]\r\nK=found";
  Write(large);
  EXPECT_EQ(Get(u"END", u"K").first, u"found");
}

TEST_F(ProfileTest, ThreadsTakeTurns) {
  Write("[A]\r\nK=0\r\n");
  std::vector<std::thread> threads;
  // Four threads write different keys of the same file. Changing an entry means reading and
  // rewriting shared contents, so without mutual exclusion one thread could store a copy that
  // lacks another's newest value.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      std::u16string key = u"T" + platform::Utf8ToWide(std::to_string(t));
      for (int i = 1; i <= 20; ++i) {
        EXPECT_TRUE(ProfileWriteInt(u"A", key, i, kProfileFileName));
        // No other thread touches this key, so the value just written must be read back even while
        // the rest of the file changes.
        EXPECT_EQ(ProfileGetInt(u"A", key, -1, kProfileFileName), i);
      }
    });
  }
  // All writers have to finish before the final values are checked; each key must then hold 20,
  // its last write.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    std::u16string key = u"T" + platform::Utf8ToWide(std::to_string(t));
    EXPECT_EQ(ProfileGetInt(u"A", key, -1, kProfileFileName), 20);
  }
}

// A byte such as 0xE4 widened through a signed char becomes 0xFFE4. Only the seven German letters
// are mapped back: 0xFFE9 stays as it is, and values already correct, such as 0x00E4, are not
// changed.
TEST(RepairUmlautsTest, RepairsSignExtendedUmlautsOnly) {
  std::u16string text = {0xFFE4, 0xFFE9, 0x00E4, 0xFFC4, 0xFFD6, 0xFFDC,
                         0xFFDF, 0xFFF6, 0xFFFC, 0x00FC, u'a'};
  std::u16string expected = {0x00E4, 0xFFE9, 0x00E4, 0x00C4, 0x00D6, 0x00DC,
                             0x00DF, 0x00F6, 0x00FC, 0x00FC, u'a'};
  // Comparing addresses shows that the string is repaired in place and returned by reference, not
  // as a copy.
  EXPECT_EQ(&RepairUmlauts(text), &text);
  EXPECT_EQ(text, expected);
}

TEST_F(ProfileTest, FirstStartWritesACommentedProfile) {
  // True means that a profile was written. The second call finds one with content and returns
  // false, so it is fit to run at every start without losing settings.
  EXPECT_TRUE(EnsureDefaultProfile());
  EXPECT_FALSE(EnsureDefaultProfile());
  std::u16string buffer(150, u'\0');
  ProfileGetString(u"SYS_REMOTE", u"CONFIG", u"INI-Fehler", buffer.data(), 150, kProfileFileName);
  EXPECT_EQ(std::u16string(buffer.c_str()), u"DEVICE=TCP/IP;");
  EXPECT_EQ(ProfileGetInt(u"SYS_REMOTE", u"INIT", 2, kProfileFileName), 1);
  EXPECT_EQ(ProfileGetInt(u"SYS_REMOTE", u"BROWSE", 7, kProfileFileName), 0);
  EXPECT_EQ(ProfileGetInt(u"SYS_REMOTE", u"LOGLogUpdateTime", 2000, kProfileFileName), 2000);
  EXPECT_EQ(Bytes().rfind(";", 0), 0u) << "begins with a comment";
  // The reader treats any "[" as the start of a section, so the first one in the file has to be
  // the real header.
  EXPECT_EQ(Bytes().find('['), Bytes().find("[SYS_REMOTE]")) << "comments hold no bracket";
  // The profile it wrote takes writes.
  EXPECT_TRUE(
      ProfileWriteString(u"SYS_REMOTE", u"CONFIG", u"DEVICE=SERIELL;PORT=COM1;", kProfileFileName));
  // An edited profile must survive this call; the read that follows confirms that the changed
  // CONFIG is still there.
  EXPECT_FALSE(EnsureDefaultProfile());
  ProfileGetString(u"SYS_REMOTE", u"CONFIG", u"", buffer.data(), 150, kProfileFileName);
  EXPECT_EQ(std::u16string(buffer.c_str()), u"DEVICE=SERIELL;PORT=COM1;");

  Write("");
  EXPECT_TRUE(EnsureDefaultProfile()) << "an empty profile holds nothing to keep";
}

// Errors (bit 0x01) and warnings (bit 0x02) of all 32 modules, so that the
// first start's warnings and failures reach the log; no password; sections
// that the service fills later, each behind one blank line.
TEST_F(ProfileTest, FirstProfileLogsErrorsAndWarningsAndTakesLaterEntriesInPlace) {
  ASSERT_TRUE(EnsureDefaultProfile());
  for (int m = 0; m < 32; ++m) {
    std::u16string key = u"Modul" + platform::Utf8ToWide(std::to_string(m));
    // 3 is 0x01 | 0x02. The default passed is 0, so a module without an entry fails the check
    // instead of passing unnoticed.
    EXPECT_EQ(ProfileGetInt(u"SYS_REMOTE", key, 0, kProfileFileName), 3) << m;
  }
  // An entry "KEY=" with nothing after it reads as absent, so the caller's "none" comes back.
  EXPECT_EQ(Get(u"TRANSPASS", u"KEY", u"none").first, u"none");
  EXPECT_EQ(Get(u"SERIAL", u"COM1", u"/dev/ttyS0").first, u"/dev/ttyS0");
  const std::string first = Bytes();
  for (const char* header :
       {"\r\n\r\n[SYS_REMOTE]\r\n", "\r\n\r\n[TRANSPASS]\r\n", "\r\n\r\n[SERIAL]\r\n"}) {
    EXPECT_NE(first.find(header), std::string::npos) << header;
  }
  // One bracket for each of the three headers. A further one in a comment would cut off the
  // section it stands in.
  EXPECT_EQ(std::count(first.begin(), first.end(), '['), 3) << "comments hold no bracket";
  // Three line ends in a row would mean two blank lines together; sections are parted by exactly
  // one.
  EXPECT_EQ(first.find("\r\n\r\n\r\n"), std::string::npos);
  for (const char* topic :
       {"TCP/IP", "1101", "COM1", "SERIAL", "password", "--set-password", "Modul", "LOG*.TXT",
        "BROWSE", "TCPListenAddress", "listen on one address only (e.g. 127.0.0.1); empty: all"}) {
    EXPECT_NE(first.find(topic), std::string::npos) << topic;
  }

  // What the service adds later lands in its section, before the blank line.
  ASSERT_TRUE(ProfileWriteString(u"SYS_REMOTE", u"LOGDirectory", u"\\Logs", kProfileFileName));
  ASSERT_TRUE(ProfileWriteInt(u"TRANSPASS", u"SET", 1, kProfileFileName));
  ASSERT_TRUE(ProfileWriteString(u"SERIAL", u"COM2", u"/dev/ttyUSB1", kProfileFileName));
  ASSERT_TRUE(ProfileWriteString(u"NEW", u"K", u"v", kProfileFileName));
  const std::string later = Bytes();
  // Modul31 is the last entry of its section, so LOGDirectory must follow it directly, with the
  // blank line still between it and [TRANSPASS].
  EXPECT_NE(later.find("Modul31=3\r\nLOGDirectory=\\Logs\r\n\r\n[TRANSPASS]\r\n"),
            std::string::npos)
      << later;
  EXPECT_NE(later.find("KEY=\r\nSET=1\r\n\r\n[SERIAL]\r\n"), std::string::npos) << later;
  // SERIAL was the last section, so COM2 goes to its end and [NEW] follows behind a single blank
  // line.
  EXPECT_TRUE(later.ends_with("COM2=/dev/ttyUSB1\r\n\r\n[NEW]\r\nK=v\r\n")) << later;
  EXPECT_EQ(Get(u"SERIAL", u"COM2").first, u"/dev/ttyUSB1");
}

}  // namespace
