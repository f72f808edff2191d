// Archive layouts of the log classes: hand-built bytes, round trips, truncation
// and the owning collection's errors.
#include <gtest/gtest.h>

#include <functional>

#include "core/collections.h"
#include "log_test_util.h"
#include "orvelaTamrixLog/log_classes.h"
#include "orvelaTamrixLog/log_rec.h"
#include "orvelaTamrixLog/log_rec_list.h"

// Checks the exact bytes that the log classes write to an archive, and that reading takes those
// bytes back. Expected streams are built by hand with ByteBuilder; Store gives the real bytes and
// Load reads hand-made ones. SampleRecord and SampleRecordBytes are an object and its stream, so a
// change to one needs the same change in the other. Later tests shorten or bend a stream and
// compare the cause that LoadError returns, so failing for a different cause fails the test too.
void RegisterClassesForTests() { RegisterLogClasses(); }

namespace {

// Runs the load and returns the cause of its ArchiveError. A load that ends without one is marked
// as a failure here, because the Generic returned afterwards could pass for a real cause. Other
// exceptions go through to the caller.
ArchiveError::Cause LoadError(const std::function<void()>& load) {
  try {
    load();
  } catch (const ArchiveError& e) {
    return e.cause();
  }
  ADD_FAILURE() << "no ArchiveError";
  return ArchiveError::Generic;
}

// Bytes of a field with its header and the 8 value bytes.
Bytes ScalarField(uint16_t id, uint8_t type, uint8_t flags, uint64_t value) {
  // The head takes 6 bytes and the value 8 whatever its type, so every scalar field is 14 bytes
  // long.
  return ByteBuilder().W(1).W(id).B({type, flags}).Q(value).Done();
}

CLogRec SampleRecord() {
  CLogRec r(0x0A000001, uint64_t{0x1A2B} << 32 | 5, 6, 0x80, 'L');
  r.SetThread(0x3C);
  r.SetTime(0x01DA6F1234567890ULL);
  r.AddField(CLogField::Make(1, "ab", kFieldHeader));
  r.AddField(CLogField::Make(4, uint32_t{255}, kFieldDecimal));
  return r;
}

Bytes SampleRecordBytes(bool firstFieldClass = true) {
  ByteBuilder b;
  // The 64-bit constructor argument is written low half first: 0x1A2B << 32 | 5 comes out as 5 and
  // then 0x1A2B.
  b.W(1).B({1}).D('L').D(0x0A000001).D(5).D(0x1A2B).D(0x3C).Q(0x01DA6F1234567890ULL);
  b.B({0x80, 6});
  b.W(1).B({1, 1});
  // An archive writes a class name once and afterwards 0x8000 plus the index of the class. In a
  // record list CLogRec is announced first and gets 1, CLogField gets 2, and so the second record
  // holds 0x8002. Pass false only for a record in that position.
  if (firstFieldClass) {
    b.NewClass("CLogField");
  } else {
    b.W(0x8002);  // class index 2, written by an earlier record
  }
  b.W(2);
  // The 1 in front marks an element stored in place. Type 0xA3 is the wide text type 0x83 plus
  // 0x20 for 8-bit text, and kFieldHeader gives the flag 1. After the leading words of the string
  // and its array comes the count 3, the two letters and their closing zero.
  b.B({1}).W(1).W(1).B({0xA3, 0x01}).W(1).W(1).W(3).B({1, 1}).Text("ab").B({0});
  b.B({1}).Add(ScalarField(4, 1, 0x40, 255));
  return b.Done();
}

TEST(LogLayout, ArrayAndString) {
  const uint8_t data[] = {1, 2, 10};
  CLogArray a(data, 3, 1);
  EXPECT_EQ(Store(a), ByteBuilder().W(1).W(3).B({1, 1, 1, 2, 10}).Done());
  CLogString s(u"hi");
  // The string writes a leading word ahead of the array's. Its count is in characters and includes
  // the closing zero, so two letters give 3, with element size 2.
  EXPECT_EQ(Store(s), ByteBuilder().W(1).W(1).W(3).B({2, 1}).W('h').W('i').W(0).Done());
  CLogArray empty;
  EXPECT_EQ(Store(empty), ByteBuilder().W(1).W(0).B({0, 1}).Done());
}

TEST(LogLayout, ScalarAndArrayFields) {
  EXPECT_EQ(Store(*CLogField::Make(2, 255u, kFieldDecimal)), ScalarField(2, 1, 0x40, 255));
  // A negative value is cut to the width of its type and not sign-extended over the 8 bytes: -1 as
  // int16_t is stored as 0xFFFF with zeros above it.
  EXPECT_EQ(Store(*CLogField::Make(2, int16_t{-1})), ScalarField(2, 7, 0, 0xFFFF));
  EXPECT_EQ(Store(*CLogField::Make(2, true)), ScalarField(2, 8, 0, 1));
  EXPECT_EQ(Store(*CLogField::Make(2, 1.0)), ScalarField(2, 9, 0, 0x3FF0000000000000ULL));
  EXPECT_EQ(Store(*CLogField::Make(2, int64_t{-2})), ScalarField(2, 11, 0, ~uint64_t{1}));
  const uint16_t words[] = {0x1234};
  // An array sets 0x80 in the type byte, here 0x80 + 6 for uint16_t elements. The array with its
  // own leading word then takes the place of the 8 value bytes.
  EXPECT_EQ(Store(*CLogField::MakeArray(2, words, 1)),
            ByteBuilder().W(1).W(2).B({0x86, 0}).W(1).W(1).B({2, 1}).W(0x1234).Done());
  // A string field carries the string's own leading word.
  EXPECT_EQ(Store(*CLogField::Make(1024, "x", kFieldHeader)),
            ByteBuilder().W(1).W(1024).B({0xA3, 1}).W(1).W(1).W(2).B({1, 1, 'x', 0}).Done());
  // An empty text keeps its closing zero, so the count is 1 and not 0.
  EXPECT_EQ(Store(*CLogField::Make(1, u"")),
            ByteBuilder().W(1).W(1).B({0x83, 0}).W(1).W(1).W(1).B({2, 1}).W(0).Done());
}

TEST(LogLayout, Record) {
  CLogRec r = SampleRecord();
  EXPECT_EQ(Store(r), SampleRecordBytes());
}

TEST(LogLayout, RecordListReusesTheElementClasses) {
  CLogRecList list;
  list.AddTail(std::make_unique<CLogRec>(SampleRecord()));
  list.AddTail(std::make_unique<CLogRec>(SampleRecord()));
  CMemFile f;
  {
    Archive ar(f, Archive::kStore);
    list.Serialize(ar);
  }
  Bytes want = ByteBuilder()
                   .W(1)
                   .B({1, 1})
                   .NewClass("CLogRec")
                   .W(2)
                   .B({1})
                   .Add(SampleRecordBytes(true))
                   .B({1})
                   .Add(SampleRecordBytes(false))
                   .Done();
  EXPECT_EQ(Contents(f), want);
}

TEST(LogLayout, ParameterRecords) {
  CCliParam cli;
  // Module 36 becomes 36 % 32 = 4, so the second call overwrites the 0xFF of the first and
  // masks[4] ends up as 1.
  cli.SetModuleMask(4, 0xFF);
  cli.SetModuleMask(36, 0x01);  // module numbers wrap at 32
  Bytes masks(32, 0);
  masks[4] = 0x01;
  EXPECT_EQ(Store(cli), ByteBuilder().W(1).Add(masks).D(256).Done());

  CSrvParam srv;
  srv.SetLogDirectory(u"\\Log");
  // Behind the directory come nine 32-bit values at their defaults, then one mask byte for each of
  // the 32 modules, which starts at 1.
  EXPECT_EQ(Store(srv), ByteBuilder()
                            .W(1)
                            .Str(u"\\Log")
                            .D(1024)
                            .D(1024)
                            .D(5)
                            .D(1209600)
                            .D(0)
                            .D(2000)
                            .D(10240)
                            .D(0x500000)
                            .D(60)
                            .Add(Bytes(32, 1))
                            .Done());

  // The two numbers differ so that their order shows: the constructor takes 0x11 first, the stream
  // has 0x22 first. CLogClientData below turns its numbers round as well.
  CCliInfo info(u"Viewer", u"PC1", 0x11, 0x22);
  EXPECT_EQ(Store(info), ByteBuilder().W(1).Str(u"Viewer").Str(u"PC1").D(0x22).D(0x11).Done());
  CLogClientData data(u"Viewer", 0x22, 0x11, u"PC1");
  EXPECT_EQ(Store(data), ByteBuilder().W(1).Str(u"Viewer").D(0x11).D(0x22).Str(u"PC1").Done());
}

TEST(LogLayout, CliInfoArray) {
  CCliInfoArray infos;
  infos.Add(std::make_unique<CCliInfo>(u"A", u"B", 1, 2));
  EXPECT_EQ(Store(*std::make_unique<CCliInfo>(u"A", u"B", 1, 2)),
            ByteBuilder().W(1).Str(u"A").Str(u"B").D(2).D(1).Done());
  CMemFile f;
  {
    Archive ar(f, Archive::kStore);
    infos.Serialize(ar);
  }
  EXPECT_EQ(Contents(f), ByteBuilder()
                             .W(1)
                             .B({1, 1})
                             .NewClass("CCliInfo")
                             .W(1)
                             .B({1})
                             .W(1)
                             .Str(u"A")
                             .Str(u"B")
                             .D(2)
                             .D(1)
                             .Done());
}

// Every class goes through an archive as an object and comes back with the same bytes.
TEST(LogRoundTrip, EveryClassReencodesIdentically) {
  const uint8_t bytes[] = {0, 0xFF, 7};
  const uint32_t dwords[] = {0xFFFFFFFF, 0};
  CLogRec rec = SampleRecord();
  rec.AddField(CLogField::Make(50, uint16_t{6}, kFieldHeader | kFieldDecimal));
  rec.AddField(CLogField::Make(51, u"\u20ac\t"));
  rec.AddField(CLogField::Make(52, -3.5));
  rec.AddField(CLogField::MakeArray(53, bytes, 3));
  rec.AddField(CLogField::MakeArray(54, dwords, 2));
  rec.AddField(CLogField::Make(55, 'c'));
  CSrvParam srv;
  srv.Set(CSrvParam::kImageCount, 99);
  srv.SetModuleMask(31, 0x80);
  CCliParam cli;
  cli.SetMaxBuffered(7);
  CCliInfo info(u"name", u"conn", 1, 2);
  CLogClientData data(u"name", 2, 1, u"conn");
  CLogString str("text");
  CLogArray arr(dwords, 2, 4);
  std::unique_ptr<CObject> field = CLogField::Make(9, int8_t{-9});

  const CObject* objects[] = {&rec, &srv, &cli, &info, &data, &str, &arr, field.get()};
  for (const CObject* o : objects) {
    Bytes first = StoreObject(o);
    std::unique_ptr<CObject> back = LoadObject(first);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->GetRuntimeClass(), o->GetRuntimeClass());
    // Comparing the bytes of a second write covers the stored members without an equality operator
    // on the classes.
    EXPECT_EQ(StoreObject(back.get()), first) << o->GetRuntimeClass()->className;
  }
}

// The third field has 2 elements of 3 bytes and so 6 data bytes. The fourth announces 5 elements
// of size 0, so no data follows its head.
TEST(LogRoundTrip, PeerBytesComeBackUnchanged) {
  // Value bytes beyond a type's width, an unknown type, odd element sizes and
  // an allocator flag of 0 are all kept as the peer sent them.
  Bytes peer = ByteBuilder()
                   .W(1)
                   .B({1})
                   .D('L')
                   .D(0)
                   .D(0)
                   .D(0)
                   .D(0)
                   .Q(0)
                   .B({0, 0})
                   .W(1)
                   .B({1, 1})
                   .NewClass("CLogField")
                   .W(4)
                   .B({1})
                   .Add(ScalarField(1, 5, 0, 0xFFFFFFFFFFFFFF01ULL))
                   .B({1})
                   .Add(ScalarField(2, 0x12, 0, 42))
                   .B({1})
                   .W(1)
                   .W(3)
                   .B({0x85, 0})
                   .W(1)
                   .W(2)
                   .B({3, 0, 1, 2, 3, 4, 5, 6})
                   .B({1})
                   .W(1)
                   .W(4)
                   .B({0x83, 0})
                   .W(1)
                   .W(1)
                   .W(5)
                   .B({0, 1})
                   .Done();
  auto rec = Load<CLogRec>(peer);
  EXPECT_EQ(Store(*rec), peer);
  std::string line;
  rec->AppendText(line);
  // u8 value 1 (masked), unknown type empty, element size 3 nothing, string
  // without data nothing.
  EXPECT_EQ(line.substr(line.find("\t0001")), "\t0001\t0x01\t0002\t\t0003\t\t0004\t\r\n");
}

TEST(LogRoundTrip, EightBitStringKeepsItsReplacementsAfterWriting) {
  CLogRec r;
  r.AddField(CLogField::Make(1, "a\tb"));
  std::string line;
  // Writing the line changes the 8-bit string itself: the tab, which separates the columns, is
  // replaced in the stored characters. An archive written afterwards therefore carries the
  // replacement.
  r.AppendText(line);
  auto back = Load<CLogRec>(Store(r));
  EXPECT_EQ(back->FindField(1)->GetText(), u"a|b");
}

TEST(LogRoundTrip, TextStopsAtAnInnerZero) {
  // "ab", zero, CR LF, "cd": nothing behind the zero may reach the file.
  Bytes field = ByteBuilder()
                    .W(1)
                    .W(1)
                    .B({0xA3, 0})
                    .W(1)
                    .W(1)
                    .W(7)
                    .B({1, 1})
                    .Text("ab")
                    .B({0})
                    .Text("\r\ncd")
                    .Done();
  // The count 7 is two letters, the zero and the four bytes behind it. Loading accepts them all;
  // the cut is made when the text is written out.
  auto f = Load<CLogField>(field);
  std::string out;
  f->AppendText(out);
  EXPECT_EQ(out, "\t0001\tab");
}

TEST(LogTruncation, EveryPrefixFailsWithEndOfData) {
  CLogString str(u"abc");
  const uint8_t bytes[] = {1, 2, 3};
  CLogArray arr(bytes, 3, 1);
  CSrvParam srv;
  CCliParam cli;
  CCliInfo info(u"n", u"c", 1, 2);
  CLogClientData data(u"n", 1, 2, u"c");
  struct Case {
    const char* name;
    Bytes bytes;
    std::function<void(const Bytes&)> load;
  };
  // CLogRec has a test of its own below, because its stream holds a class name and a cut inside
  // the name gives a different cause.
  const Case cases[] = {
      {"CLogString", Store(str), [](const Bytes& b) { Load<CLogString>(b); }},
      {"CLogArray", Store(arr), [](const Bytes& b) { Load<CLogArray>(b); }},
      {"CLogField text", Store(*CLogField::Make(1, "xyz")),
       [](const Bytes& b) { Load<CLogField>(b); }},
      {"CLogField scalar", Store(*CLogField::Make(1, 5u)),
       [](const Bytes& b) { Load<CLogField>(b); }},
      {"CSrvParam", Store(srv), [](const Bytes& b) { Load<CSrvParam>(b); }},
      {"CCliParam", Store(cli), [](const Bytes& b) { Load<CCliParam>(b); }},
      {"CCliInfo", Store(info), [](const Bytes& b) { Load<CCliInfo>(b); }},
      {"CLogClientData", Store(data), [](const Bytes& b) { Load<CLogClientData>(b); }},
  };
  for (const Case& c : cases) {
    for (size_t n = 0; n < c.bytes.size(); ++n) {
      Bytes prefix(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_EQ(LoadError([&] { c.load(prefix); }), ArchiveError::EndOfData)
          << c.name << " cut at " << n;
    }
  }
}

TEST(LogTruncation, RecordPrefixesFail) {
  Bytes full = SampleRecordBytes();
  std::string text = AsString(full);
  // The 9 below is the length of the name CLogField. A prefix of nameStart bytes ends just before
  // the first letter; one of nameStart + 9 bytes holds the whole name and fails at the count
  // behind it, again with EndOfData.
  size_t nameStart = text.find("CLogField");
  for (size_t n = 0; n < full.size(); ++n) {
    Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    // A class name cut short is refused as a bad class before its bytes are read.
    bool inName = n >= nameStart && n < nameStart + 9;
    EXPECT_EQ(LoadError([&] { Load<CLogRec>(prefix); }),
              inName ? ArchiveError::BadClass : ArchiveError::EndOfData)
        << "cut at " << n;
  }
  EXPECT_NO_THROW(Load<CLogRec>(full));
}

// Builds an owning collection up to its first element. A count below 0xFFFF fits in one word. From
// 0xFFFF on, that word is an escape and the real count follows in 32 bits.
Bytes FieldArrayHead(bool withClass, uint32_t count) {
  ByteBuilder b;
  b.W(1).B({1, withClass ? 1 : 0});
  if (withClass) b.NewClass("CLogField");
  if (count < 0xFFFF) {
    b.W(static_cast<uint16_t>(count));
  } else {
    b.W(0xFFFF).D(count);
  }
  return b.Done();
}

TEST(LogCollection, ElementWithoutAnnouncedClassIsBadClass) {
  Bytes b = ByteBuilder().Add(FieldArrayHead(false, 1)).B({1}).Add(ScalarField(1, 1, 0, 1)).Done();
  EXPECT_EQ(LoadError([&] { Load<CLogFieldArray>(b); }), ArchiveError::BadClass);
}

TEST(LogCollection, WrongElementClassIsBadClass) {
  // The count is 0, so the announced class must be checked even when no element follows.
  Bytes b = ByteBuilder().W(1).B({1, 1}).NewClass("CCliInfo").W(0).Done();
  EXPECT_EQ(LoadError([&] { Load<CLogFieldArray>(b); }), ArchiveError::BadClass);
  // By reference: an object of another class.
  CCliInfo info(u"a", u"b", 1, 2);
  // The 0 marks an element that brings its own class reference, so the check has to be made on the
  // element and not on the collection's head.
  Bytes ref = ByteBuilder().Add(FieldArrayHead(false, 1)).B({0}).Add(StoreObject(&info)).Done();
  EXPECT_EQ(LoadError([&] { Load<CLogFieldArray>(ref); }), ArchiveError::BadClass);
}

TEST(LogCollection, ElementsByReferenceAndNullReferences) {
  auto field = CLogField::Make(3, 9u);
  Bytes b = ByteBuilder()
                .Add(FieldArrayHead(false, 3))
                .B({0})
                .Add(StoreObject(field.get()))
                .B({0})
                .W(0)  // null reference: skipped
                .B({0})
                .W(0)
                .Done();
  // Starts at 1 so that the 0 expected below has to come from Load. Two of the three announced
  // elements are null, which leaves one.
  uint64_t left = 1;
  auto a = Load<CLogFieldArray>(b, &left);
  ASSERT_EQ(a->GetCount(), 1u);
  EXPECT_EQ(a->GetAt(0)->GetValue(), 9u);
  EXPECT_EQ(left, 0u);
}

TEST(LogCollection, NonOwningFormIsSkippedAndLeftEmpty) {
  // A collection that does not own its elements holds 32-bit values instead of objects. The 0xEE
  // behind the two values shows where reading stops.
  Bytes b = ByteBuilder().W(1).B({0}).W(2).D(0x1234).D(0x5678).B({0xEE}).Done();
  uint64_t left = 0;
  auto a = Load<CLogFieldArray>(b, &left);
  EXPECT_TRUE(a->IsEmpty());
  EXPECT_EQ(left, 1u);  // exactly the values were consumed
  Bytes shortValues = ByteBuilder().W(1).B({0}).W(3).D(1).Done();
  EXPECT_EQ(LoadError([&] { Load<CLogFieldArray>(shortValues); }), ArchiveError::EndOfData);
}

TEST(LogCollection, CountsAreCheckedBeforeUse) {
  Bytes huge = ByteBuilder().Add(FieldArrayHead(true, 0xFFFFFFFF)).B({1}).Done();
  EXPECT_EQ(LoadError([&] { Load<CLogFieldArray>(huge); }), ArchiveError::EndOfData);
  Bytes bigArray = ByteBuilder().W(1).W(0xFFFF).B({4, 1}).D(1).Done();
  EXPECT_EQ(LoadError([&] { Load<CLogArray>(bigArray); }), ArchiveError::EndOfData);
  // 0x40000000 values of 4 bytes make 2^32 bytes, which is 0 in 32-bit arithmetic. A size check
  // done in that width would let this count through.
  Bytes hugeNonOwning = ByteBuilder().W(1).B({0}).W(0xFFFF).D(0x40000000).Done();
  EXPECT_EQ(LoadError([&] { Load<CLogFieldArray>(hugeNonOwning); }), ArchiveError::EndOfData);
}

TEST(LogCollection, ReadingReplacesTheContents) {
  // The record already holds two fields, so reading two more without clearing would give 4.
  CLogRec r = SampleRecord();
  CMemFile f;
  Bytes b = SampleRecordBytes();
  f.Write(b.data(), b.size());
  f.SeekToBegin();
  Archive ar(f, Archive::kLoad);
  r.Serialize(ar);
  EXPECT_EQ(r.Fields().GetCount(), 2u);
}

TEST(LogRegistry, TheLogClassesAreRegistered) {
  for (const char* name : {"CLogRec", "CLogField", "CLogArray", "CLogString", "CCliParam",
                           "CSrvParam", "CCliInfo", "CLogClientData", "CObList"}) {
    EXPECT_NE(ClassRegistry::Find(name), nullptr) << name;
  }
  EXPECT_EQ(ClassRegistry::Find("CLogRecList"), nullptr);
}

}  // namespace
