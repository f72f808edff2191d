/*
 * Pins the archive's byte format and the cause of each kind of read failure, along with the memory
 * file beneath it. Many tests take one of two paths: Store runs a writer and returns its bytes,
 * while LoadError runs a reader over given bytes and returns the error cause, if there was one.
 * The byte tables built with Cat, NewClassRecord and ListOf depend on order, because a new class
 * takes the next index and its object the one after. Classes are looked up by name when objects
 * are read, so RegisterClassesForTests has to run before those tests.
 */
#include "core/archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/collections.h"
#include "core/serialize.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Stand-ins under protocol names whose real classes live in other libraries,
// so this program can exercise object references on its own.
class FakeAllData : public CObject {
 public:
  // The descriptor ties the name in a stream to the factory. Create must return a fresh object on
  // each call, because the reader hands it to an owner that frees it.
  static const CRuntimeClass class_;
  const CRuntimeClass* GetRuntimeClass() const override { return &class_; }
  static CObject* Create() { return new FakeAllData; }
  void Serialize(Archive& ar) override {
    // Both branches must move the same four bytes, or the records that follow would be read from
    // the wrong place.
    if (ar.IsStoring()) {
      ar.WriteDWord(value);
    } else {
      value = ar.ReadDWord();
    }
  }
  uint32_t value = 0;
};
// The string is what stands in the stream, so it differs from the C++ name. The 0 is the schema
// that the stream must carry.
const CRuntimeClass FakeAllData::class_ = {"CD_CSysAllData", sizeof(FakeAllData), 0,
                                           &FakeAllData::Create, RuntimeClassOf<CObject>()};

// A versionable class (schema number 1) that remembers the schema it was read with.
class FakeVersionedMap : public CObject {
 public:
  static const CRuntimeClass class_;
  const CRuntimeClass* GetRuntimeClass() const override { return &class_; }
  static CObject* Create() { return new FakeVersionedMap; }
  void Serialize(Archive& ar) override {
    // The schema belongs to the object being read, so it is asked for here, inside Serialize.
    // Nothing else is read: the class record is the whole object.
    if (ar.IsLoading()) schemaSeen = ar.GetObjectSchema();
  }
  uint32_t schemaSeen = 0;
};
// 0x80000001 is schema 1 with the top bit set, which marks the class as versionable. That is why a
// stream with schema 3 is accepted for it, while CObList refuses a schema that differs.
const CRuntimeClass FakeVersionedMap::class_ = {
    "CD_CMapDWordToStringSync", sizeof(FakeVersionedMap), 0x80000001u, &FakeVersionedMap::Create,
    RuntimeClassOf<CObject>()};

// A registered class whose factory fails.
const CRuntimeClass kUncreatable = {"CD_CSysSystem_Data", 8, 0, [] { return (CObject*)nullptr; },
                                    RuntimeClassOf<CObject>()};

// Copies from the start up to the length, whatever the file position is.
Bytes Contents(const CMemFile& f) { return Bytes(f.GetBuffer(), f.GetBuffer() + f.GetLength()); }

template <class Fn>
Bytes Store(Fn&& fn, CD_CSerialize* context = nullptr) {
  CMemFile f;
  {
    // The archive buffers what it writes. It is closed and destroyed inside this block, before the
    // contents are copied out.
    Archive ar(f, Archive::kStore, context);
    fn(ar);
    ar.Close();
  }
  return Contents(f);
}

// Loads `bytes` and runs fn on the archive; the archive error it raises, if any.
template <class Fn>
std::optional<ArchiveError::Cause> LoadError(const Bytes& bytes, Fn&& fn) {
  CMemFile f;
  f.Write(bytes.data(), bytes.size());
  // Writing left the position at the end, and the archive reads from wherever the file stands.
  f.SeekToBegin();
  Archive ar(f, Archive::kLoad);
  try {
    fn(ar);
  } catch (const ArchiveError& e) {
    // Exceptions of other types pass through and fail the test. Bytes that fn leaves unread are no
    // error here.
    return e.cause();
  }
  return std::nullopt;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Builds the tag FFFF, the schema, the name length and the name without a terminator: "CObList"
// gives FF FF 00 00 07 00 and seven letters. The high byte of the length is fixed at 0, so names
// must stay below 256 bytes.
Bytes NewClassRecord(std::string_view name, uint16_t schema = 0) {
  return Cat({{0xFF, 0xFF, static_cast<uint8_t>(schema), static_cast<uint8_t>(schema >> 8),
               static_cast<uint8_t>(name.size()), 0},
              Ascii(name)});
}

}  // namespace

// Stands outside the unnamed namespace so that another source file can call it. The last class is
// registered although it cannot be created, so that its lookup succeeds and the failure comes from
// the factory.
void RegisterClassesForTests() {
  RegisterCoreClasses();
  ClassRegistry::Register(&FakeAllData::class_);
  ClassRegistry::Register(&FakeVersionedMap::class_);
  ClassRegistry::Register(&kUncreatable);
}

TEST(ArchivePrimitives, LittleEndianWidths) {
  Bytes b = Store([](Archive& ar) {
    ar.WriteByte(0xAB);
    ar.WriteBool(true);
    ar.WriteWord(0x1234);
    ar.WriteDWord(0x89ABCDEF);
    ar.WriteInt(-2);
  });
  // The flag takes one byte, and the wider values go low byte first: 0x1234 is 34 12, and -2 is FE
  // FF FF FF.
  EXPECT_EQ(b, (Bytes{0xAB, 0x01, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x89, 0xFE, 0xFF, 0xFF, 0xFF}));
}

TEST(ArchivePrimitives, AnyNonZeroFlagReadsTrue) {
  CMemFile f;
  // 0x02 has its lowest bit clear, so a reader that tested just that bit would fail here.
  uint8_t raw[] = {0x00, 0x02, 0xFF};
  f.Write(raw, 3);
  f.SeekToBegin();
  Archive ar(f, Archive::kLoad);
  EXPECT_FALSE(ar.ReadBool());
  EXPECT_TRUE(ar.ReadBool());
  EXPECT_TRUE(ar.ReadBool());
}

struct StringCase {
  size_t units;
  Bytes head;  // bytes before the text
};

TEST(ArchiveStrings, LengthFormsAtTheirLimits) {
  // The sizes lie on both sides of each switch. 254 is the last count that fits the byte, as FF is
  // the escape. 0xFFFD is the last that fits the word: FFFE there would read as a second mark, so
  // 0xFFFE already needs the four-byte form.
  const StringCase cases[] = {
      {0, {0xFF, 0xFE, 0xFF, 0x00}},
      {254, {0xFF, 0xFE, 0xFF, 0xFE}},
      {255, {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0x00}},
      {0xFFFD, {0xFF, 0xFE, 0xFF, 0xFF, 0xFD, 0xFF}},
      {0xFFFE, {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    std::u16string text(c.units, u'x');
    text[0 < c.units ? c.units - 1 : 0] = c.units ? u'\u20AC' : u'x';
    if (c.units == 0) text.clear();
    Bytes b = Store([&](Archive& ar) { ar.WriteString(text); });
    // The count is in units of two bytes: 255 units take 6 + 510 = 516 bytes.
    ASSERT_EQ(b.size(), c.head.size() + 2 * c.units) << c.units;
    EXPECT_EQ(Bytes(b.begin(), b.begin() + c.head.size()), c.head) << c.units;
    std::u16string back;
    EXPECT_FALSE(LoadError(b, [&](Archive& ar) { back = ar.ReadString(); })) << c.units;
    // A non-empty text ends in U+20AC, whose two bytes are both non-zero, so a lost high byte or a
    // lost last unit shows.
    EXPECT_EQ(back, text) << c.units;
  }
}

TEST(ArchiveStrings, EightBitFormsAreConvertedFromTheAnsiCodePage) {
  // Without the mark FF FE FF the text has one byte per character. 0x80 must become U+20AC, so
  // widening the bytes is not enough. The last two rows use the word form (FF, then 0x0100 = 256)
  // and the four-byte form (FF FF FF, then 2).
  struct {
    Bytes bytes;
    std::u16string text;
  } cases[] = {
      {{0x03, 'a', 0xC4, 0x80}, u"a\u00C4\u20AC"},
      {{0x00}, u""},
      {Cat({{0xFF, 0x00, 0x01}, Bytes(256, 'z')}), std::u16string(256, u'z')},
      {Cat({{0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00}, Ascii("ok")}), u"ok"},
  };
  for (const auto& c : cases) {
    std::u16string back;
    EXPECT_FALSE(LoadError(c.bytes, [&](Archive& ar) { back = ar.ReadString(); }));
    EXPECT_EQ(back, c.text);
  }
}

TEST(ArchiveStrings, HostileLengthsFailBeforeAllocating) {
  // 0xFFFFFFFF UTF-16 units announced in a 20-byte stream.
  Bytes huge = Cat({{0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, Bytes(10, 0)});
  // The announced text would take nearly 8 GiB, but 10 bytes follow the length. The reader has to
  // notice the end of the data instead of reserving that much.
  EXPECT_EQ(LoadError(huge, [](Archive& ar) { ar.ReadString(); }), ArchiveError::EndOfData);
  Bytes markerTwice = {0xFF, 0xFE, 0xFF, 0xFF, 0xFE, 0xFF, 0x00};
  // After the count byte FF the word FFFE would start another mark, which is malformed rather than
  // cut short, so the cause differs from its neighbours.
  EXPECT_EQ(LoadError(markerTwice, [](Archive& ar) { ar.ReadString(); }), ArchiveError::Generic);
  Bytes shortText = {0xFF, 0xFE, 0xFF, 0x03, 'a', 0};
  // Three units need six bytes and two are there.
  EXPECT_EQ(LoadError(shortText, [](Archive& ar) { ar.ReadString(); }), ArchiveError::EndOfData);
}

TEST(ArchiveCounts, WordOrEscapedDWord) {
  // The word FFFF is the escape here, so 0xFFFF itself must take the long form. Unlike string
  // lengths, 0xFFFE still fits the word.
  const std::pair<uint32_t, Bytes> cases[] = {
      {0, {0x00, 0x00}},
      {0xFFFE, {0xFE, 0xFF}},
      {0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},
      {0x12345678, {0xFF, 0xFF, 0x78, 0x56, 0x34, 0x12}},
  };
  for (const auto& [count, bytes] : cases) {
    EXPECT_EQ(Store([&](Archive& ar) { ar.WriteCount(count); }), bytes) << count;
    uint32_t back = 0;
    EXPECT_FALSE(LoadError(bytes, [&](Archive& ar) { back = ar.ReadCount(); }));
    EXPECT_EQ(back, count);
  }
}

TEST(ArchiveObjects, ClassRecordThenBackReferences) {
  FakeAllData a, b;
  a.value = 7;
  b.value = 8;
  Bytes bytes = Store([&](Archive& ar) {
    ar.WriteObject(&a);
    ar.WriteObject(&b);
    ar.WriteObject(&a);
    ar.WriteObject(nullptr);
  });
  // Classes and objects share one numbering, beginning at 1. The tag 01 80 is 0x8001, class index
  // 1 with the class bit set, and announces a new object of that class. 02 00 names object 2
  // without writing its fields again, and 0 stands for null.
  Bytes expected = Cat({NewClassRecord("CD_CSysAllData"),
                        {7, 0, 0, 0},  // class 1, object 2
                        {0x01, 0x80},
                        {8, 0, 0, 0},  // object 3
                        {0x02, 0x00},  // a again
                        {0x00, 0x00}});
  EXPECT_EQ(bytes, expected);
}

TEST(ArchiveObjects, ReadBackCreatesByClassName) {
  FakeAllData a, b;
  a.value = 0x11223344;
  b.value = 5;
  Bytes bytes = Store([&](Archive& ar) {
    ar.WriteObject(&a);
    ar.WriteObject(&b);
  });
  std::unique_ptr<FakeAllData> ra, rb;
  // The second object's record has a class index instead of a name, so it also checks that the
  // reader numbers entries as the writer did.
  EXPECT_FALSE(LoadError(bytes, [&](Archive& ar) {
    ra = ar.ReadObjectAs<FakeAllData>();
    rb = ar.ReadObjectAs<FakeAllData>();
  }));
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->value, 0x11223344u);
  EXPECT_EQ(rb->value, 5u);
}

// A labelled stream and the cause it must fail with; name appears in the message when a case goes
// wrong.
struct BadInput {
  const char* name;
  Bytes bytes;
  ArchiveError::Cause cause;
};

// A list (class 1, object 2) of `count` elements, whose bytes follow.
Bytes ListOf(uint16_t count, std::initializer_list<Bytes> rest) {
  // The count is given separately from the elements, so a test can announce a number that does not
  // match them. Its high byte is 0, which limits count to 255.
  Bytes out = Cat({NewClassRecord("CObList"), {static_cast<uint8_t>(count), 0}});
  for (const auto& p : rest) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ArchiveObjects, RepeatedReferenceYieldsAnOwnCopy) {
  // The same element twice: index 4 is the element read first.
  Bytes bytes = ListOf(3, {NewClassRecord("CD_CSysAllData"),
                           {0x44, 0x33, 0x22, 0x11},
                           {0x04, 0x00},
                           {0xFF, 0x7F, 0x04, 0x00, 0x00, 0x00}});  // the big form of 4
  std::unique_ptr<CObList> list;
  EXPECT_FALSE(LoadError(bytes, [&](Archive& ar) { list = ar.ReadObjectAs<CObList>(); }));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->GetCount(), 3u);
  std::vector<CObject*> items(list->begin(), list->end());
  for (CObject* item : items) {
    // The kind is checked before the cast, which itself checks nothing.
    ASSERT_TRUE(item->IsKindOf(RuntimeClassOf<FakeAllData>()));
    EXPECT_EQ(static_cast<FakeAllData*>(item)->value, 0x11223344u);
  }
  // Each owner its own object: the loaded list frees all three (AddressSanitizer
  // would see a double free).
  EXPECT_NE(items[0], items[1]);
  EXPECT_NE(items[1], items[2]);
}

TEST(ArchiveObjects, RepeatedReferenceOfTheWrongClassIsRefused) {
  // The element (a CD_CSysAllData) named again where a CObList is expected.
  Bytes bytes = Cat({NewClassRecord("CD_CSysAllData"), {1, 0, 0, 0}, {0x02, 0x00}});
  auto cause = LoadError(bytes, [](Archive& ar) {
    // Keeping the object in a variable matters: once its owner frees it, index 2 would fail with
    // BadIndex before its class is compared.
    auto first = ar.ReadObject();
    ar.ReadObjectAs<CObList>();
  });
  EXPECT_EQ(cause, ArchiveError::BadClass);
}

TEST(ArchiveObjects, ReferencesThatCannotBeCopiedAreRefused) {
  // A null element is a two-byte zero tag, hence 2 bytes for each.
  Bytes nulls(2 * 100000, 0);
  Bytes bigNulls(2 * 400000, 0);
  // In the map case the map's class and the map take 1 and 2 and the element class 3, so the
  // values become 4 and 5. 03 80 is the tag for a new object of class 3. In the large list the
  // count is FF FF and then 80 1A 06 00, which is 0x61A80 = 400,000.
  const BadInput cases[] = {
      // A list naming itself among its elements: it is still being read.
      {"an object still being read", ListOf(1, {{0x02, 0x00}}), ArchiveError::BadIndex},
      // Key "a" gets object 4, then object 5 in its place (the map frees 4),
      // then key "b" names 4.
      {"an object its reader let go",
       Cat({NewClassRecord("CMapStringToOb"),
            {3, 0},
            {1, 'a'},
            NewClassRecord("CD_CSysAllData"),
            {1, 0, 0, 0},
            {1, 'a'},
            {0x03, 0x80},
            {2, 0, 0, 0},
            {1, 'b'},
            {0x04, 0x00}}),
       ArchiveError::BadIndex},
      // A list (object 3) of 400,000 nulls, 800 KB, named twice more: the
      // second copy would take more than the message holds.
      {"copies beyond the message's size",
       ListOf(3, {{0x01, 0x80, 0xFF, 0xFF, 0x80, 0x1A, 0x06, 0x00},
                  bigNulls,
                  {0x03, 0x00},
                  {0x03, 0x00}}),
       ArchiveError::OutOfMemory},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoadError(c.bytes, [](Archive& ar) { ar.ReadObject(); }), c.cause) << c.name;
  }
  // 100,000 nulls named twice more stay within the bound.
  Bytes within = ListOf(
      3, {{0x01, 0x80, 0xFF, 0xFF, 0xA0, 0x86, 0x01, 0x00}, nulls, {0x03, 0x00}, {0x03, 0x00}});
  std::unique_ptr<CObList> list;
  EXPECT_FALSE(LoadError(within, [&](Archive& ar) { list = ar.ReadObjectAs<CObList>(); }));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->GetCount(), 3u);
  for (CObject* inner : *list) EXPECT_EQ(static_cast<CObList*>(inner)->GetCount(), 100000u);
}

TEST(ArchiveObjects, VersionableClassKeepsTheStreamSchema) {
  // The stream says 3 while the class is registered with 1. Serialize has to see 3, since it
  // decides by that which fields follow.
  Bytes bytes = NewClassRecord("CD_CMapDWordToStringSync", 3);
  std::unique_ptr<CObject> o;
  EXPECT_FALSE(LoadError(bytes, [&](Archive& ar) { o = ar.ReadObject(); }));
  ASSERT_TRUE(o);
  EXPECT_EQ(static_cast<FakeVersionedMap*>(o.get())->schemaSeen, 3u);
}

TEST(ArchiveObjects, BytesAfterTheObjectStayInTheStream) {
  Bytes bytes = Cat({NewClassRecord("CD_CSysAllData"), {1, 0, 0, 0}, {0xAA, 0xBB}});
  CMemFile f;
  f.Write(bytes.data(), bytes.size());
  f.SeekToBegin();
  Archive ar(f, Archive::kLoad);
  auto o = ar.ReadObject();
  // The archive reads ahead into its buffer. Close moves the file back over what was not used, so
  // the position ends just before AA BB and another reader could go on there.
  ar.Close();
  EXPECT_EQ(f.GetPosition(), bytes.size() - 2);
}

TEST(ArchiveObjects, MalformedReferencesFailWithTheirCause) {
  // In the long form the class bit is the top bit of the four bytes: FF 7F 09 00 00 80 is class
  // index 9, which does not exist yet. A class name cut off by the end of the data counts as
  // BadClass, whereas a cut tag or field counts as EndOfData.
  const BadInput cases[] = {
      {"unknown class", NewClassRecord("CNotThere"), ArchiveError::BadClass},
      {"name of 64 bytes", NewClassRecord(std::string(64, 'C')), ArchiveError::BadClass},
      {"name longer than the stream", {0xFF, 0xFF, 0, 0, 10, 0, 'C', 'O'}, ArchiveError::BadClass},
      {"schema differs", NewClassRecord("CObList", 1), ArchiveError::BadSchema},
      {"object index beyond the last", {0x05, 0x00}, ArchiveError::BadIndex},
      {"class index 0", {0x00, 0x80}, ArchiveError::BadIndex},
      {"class index beyond the last", {0x03, 0x80}, ArchiveError::BadIndex},
      {"big class index beyond", {0xFF, 0x7F, 0x09, 0, 0, 0x80}, ArchiveError::BadIndex},
      {"factory fails", NewClassRecord("CD_CSysSystem_Data"), ArchiveError::OutOfMemory},
      {"truncated tag", {0xFF}, ArchiveError::EndOfData},
      {"truncated fields", Cat({NewClassRecord("CD_CSysAllData"), {1, 0}}),
       ArchiveError::EndOfData},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoadError(c.bytes, [](Archive& ar) { ar.ReadObject(); }), c.cause) << c.name;
  }
}

// The shared numbering makes these mix-ups possible. Naming a class entry as an object gives
// BadIndex, while naming an object as a class gives BadClass.
TEST(ArchiveObjects, IndexOfTheWrongKindIsRefused) {
  // A list whose second element names index 1, the list's class entry.
  Bytes classAsObject = Cat({NewClassRecord("CObList"), {0x02, 0x00}, {0x00, 0x00}, {0x01, 0x00}});
  EXPECT_EQ(LoadError(classAsObject, [](Archive& ar) { ar.ReadObject(); }), ArchiveError::BadIndex);
  // A list (object 2) whose element names class index 2, which is the list object.
  Bytes objectAsClass = Cat({NewClassRecord("CObList"), {0x01, 0x00}, {0x02, 0x80}});
  EXPECT_EQ(LoadError(objectAsClass, [](Archive& ar) { ar.ReadObject(); }), ArchiveError::BadClass);
}

TEST(ArchiveObjects, ExpectedClassIsEnforced) {
  Bytes bytes = Cat({NewClassRecord("CD_CSysAllData"), {1, 0, 0, 0}});
  EXPECT_EQ(LoadError(bytes, [](Archive& ar) { ar.ReadObject(RuntimeClassOf<CObList>()); }),
            ArchiveError::BadClass);
  // A null expected class accepts an object of whatever class the stream names.
  EXPECT_FALSE(LoadError(bytes, [](Archive& ar) { ar.ReadObject(nullptr); }));
}

TEST(ArchiveObjects, NeverArchivedClassesAreNotSupported) {
  CD_CSerialize stamp;
  // The stamp is written by calling its Serialize directly, as the VersionStamp tests do, and not
  // as an object with a class record.
  EXPECT_THROW(Store([&](Archive& ar) { ar.WriteObject(&stamp); }), ArchiveError);
  Bytes bytes = Cat({NewClassRecord("CD_CSysAllData"), {1, 0, 0, 0}});
  // The stream holds a valid object of another class, yet the cause is not BadClass: asking for
  // this class is itself refused.
  EXPECT_EQ(LoadError(bytes, [](Archive& ar) { ar.ReadObject(RuntimeClassOf<CD_CSerialize>()); }),
            ArchiveError::NotSupported);
}

TEST(ArchiveObjects, DeepNestingFailsInsteadOfOverflowingTheStack) {
  // Each level: a new (or known) CObList with count 1, then the next level.
  Bytes bytes = Cat({NewClassRecord("CObList"), {0x01, 0x00}});
  // 01 80 starts another list of the known class and 01 00 is its count, so four bytes add one
  // level of recursion. The final null closes the innermost list, which leaves depth as the sole
  // reason to fail.
  for (int i = 0; i < 100000; ++i) {
    bytes.insert(bytes.end(), {0x01, 0x80, 0x01, 0x00});
  }
  bytes.insert(bytes.end(), {0x00, 0x00});
  EXPECT_EQ(LoadError(bytes, [](Archive& ar) { ar.ReadObject(); }), ArchiveError::Generic);
}

TEST(ArchiveObjects, NestingWithinTheLimitIsRead) {
  Bytes bytes = Cat({NewClassRecord("CObList"), {0x01, 0x00}});
  // With the outer list this makes 101 levels, which have to load. The limit therefore lies
  // between that and the 100,001 levels of the test before.
  for (int i = 0; i < 100; ++i) bytes.insert(bytes.end(), {0x01, 0x80, 0x01, 0x00});
  bytes.insert(bytes.end(), {0x00, 0x00});
  EXPECT_FALSE(LoadError(bytes, [](Archive& ar) { ar.ReadObject(); }));
}

TEST(ArchiveObjects, EveryPrefixOfAMessageFailsCleanly) {
  auto list = std::make_unique<CObList>();
  FakeAllData a, b;
  // The elements live on the stack and are destroyed before the list. A list filled by AddTail
  // must therefore leave them alone, unlike one that was loaded from a stream.
  list->AddTail(&a);
  list->AddTail(&b);
  list->AddTail(nullptr);
  Bytes full = Store([&](Archive& ar) { ar.WriteObject(list.get()); });
  // Runs from the empty prefix up to one byte short of the whole message, so each cut has to raise
  // an error.
  for (size_t len = 0; len < full.size(); ++len) {
    Bytes prefix(full.begin(), full.begin() + len);
    // A cut inside a class name is a bad class record; anywhere else the data ends.
    auto cause = LoadError(prefix, [](Archive& ar) { ar.ReadObject(); });
    // Stops here when no error came, because the next line dereferences cause.
    ASSERT_TRUE(cause) << len;
    EXPECT_TRUE(*cause == ArchiveError::EndOfData || *cause == ArchiveError::BadClass) << len;
  }
  std::unique_ptr<CObject> back;
  EXPECT_FALSE(LoadError(full, [&](Archive& ar) { back = ar.ReadObject(); }));
  // Storing the loaded list again must give the same bytes, which checks the values, the order and
  // the null at the end in one comparison.
  EXPECT_EQ(Store([&](Archive& ar) { ar.WriteObject(back.get()); }), full);
}

TEST(ArchiveObjects, IndexTableFullFailsWithBadIndex) {
  FakeAllData a;
  CMemFile f;
  Archive ar(f, Archive::kStore);
  // Moves the index counter close to its limit without writing that many objects.
  ar.SkipIndicesForTesting(Archive::kMaxIndex);
  ar.WriteClass(&FakeAllData::class_);  // takes the last index
  try {
    // The class is already known and needs no new index, but the object does, and none is left.
    ar.WriteObject(&a);
    FAIL() << "no error";
  } catch (const ArchiveError& e) {
    EXPECT_EQ(e.cause(), ArchiveError::BadIndex);
  }
}

TEST(ArchiveObjects, BigIndicesUseTheEscapedForm) {
  // The class takes index 1, so objects[i] has index i + 2. 0x8000 objects are enough to go past
  // 0x7FFF, the value that serves as the escape.
  std::vector<FakeAllData> objects(0x8000);
  Bytes bytes = Store([&](Archive& ar) {
    for (auto& o : objects) ar.WriteObject(&o);
    ar.WriteObject(&objects[0x7FFC]);  // index 0x7FFE: still one word
    ar.WriteObject(&objects[0x7FFD]);  // index 0x7FFF: the escaped form
  });
  // The two references take 2 bytes and 2 + 4 bytes, 8 in total.
  Bytes tail(bytes.end() - 8, bytes.end());
  EXPECT_EQ(tail, (Bytes{0xFE, 0x7F, 0xFF, 0x7F, 0xFF, 0x7F, 0x00, 0x00}));
}

TEST(VersionStamp, WrittenWithTheContextVersion) {
  // The stamp's own version is 0, so the version written comes from elsewhere. Without a context
  // it is 0x184D = 6221, followed by the schema word 1. The context with 5400 gives 18 15 (0x1518)
  // and no schema word, and a context version of 0 falls back to 6221.
  CD_CSerialize stamp(0, 1);
  EXPECT_EQ(Store([&](Archive& ar) { stamp.Serialize(ar); }), (Bytes{0x4D, 0x18, 0x01, 0x00}));
  CD_CSerialize old(5400);
  CD_CSerialize stamp2(0, 2);
  EXPECT_EQ(Store([&](Archive& ar) { stamp2.Serialize(ar); }, &old), (Bytes{0x18, 0x15}));
  CD_CSerialize zero(0);
  EXPECT_EQ(Store([&](Archive& ar) { stamp.Serialize(ar); }, &zero),
            (Bytes{0x4D, 0x18, 0x01, 0x00}));
}

TEST(VersionStamp, OldFormConsumesOneWord) {
  CD_CSerialize stamp;
  uint16_t next = 0;
  // The first word is too small to be a version, so it is taken as the schema and the version
  // stays 0. The word 0x1234 must be left for the next reader.
  EXPECT_FALSE(LoadError({0x02, 0x00, 0x34, 0x12}, [&](Archive& ar) {
    stamp.Serialize(ar);
    next = ar.ReadWord();
  }));
  EXPECT_EQ(stamp.version(), 0);
  EXPECT_EQ(stamp.stampSchema(), 2);
  EXPECT_EQ(next, 0x1234);
}

TEST(VersionStamp, AtLeastComparesVersionThenSchema) {
  CD_CSerialize s;
  // 4C 18 is 0x184C = 6220, followed by schema 2. The schema decides only between equal versions,
  // so 6219 with schema 9 is met and 6221 with schema 0 is not.
  ASSERT_FALSE(LoadError({0x4C, 0x18, 0x02, 0x00}, [&](Archive& ar) { s.Serialize(ar); }));
  EXPECT_EQ(s.version(), 6220);
  EXPECT_TRUE(s.AtLeast(6220, 2));
  EXPECT_FALSE(s.AtLeast(6220, 3));
  EXPECT_TRUE(s.AtLeast(6219, 9));
  EXPECT_FALSE(s.AtLeast(6221, 0));
}

TEST(ArchiveBuffering, LargeRawBlocksRoundTripAcrossTheBuffer) {
  // The block is far larger than the archive's buffer. The single byte before it shifts it off the
  // buffer's start, and the word after it shows whether buffered and large writes keep their
  // order.
  Bytes block(100000);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
  Bytes b = Store([&](Archive& ar) {
    ar.WriteByte(1);
    ar.WriteRaw(block.data(), block.size());
    ar.WriteWord(0xBEEF);
  });
  ASSERT_EQ(b.size(), block.size() + 3);
  Bytes back(block.size());
  uint16_t tail = 0;
  EXPECT_FALSE(LoadError(b, [&](Archive& ar) {
    ar.ReadByte();
    ar.ReadRaw(back.data(), back.size());
    tail = ar.ReadWord();
  }));
  EXPECT_EQ(back, block);
  EXPECT_EQ(tail, 0xBEEF);
}

TEST(MemFileTail, BytesFilledInPlaceCountOnlyOnceCommitted) {
  CMemFile f(16);
  f.Write("ab", 2);
  // The file starts with room for 16 bytes, so this has to grow it while keeping "ab". The pointer
  // leads to the place right behind the contents.
  uint8_t* room = f.ReserveTail(100);
  EXPECT_EQ(f.GetLength(), 2u);  // reserved, not yet part of the contents
  std::memcpy(room, "cdef", 4);
  // Committing moves both the length and the position, from 2 to 6.
  f.CommitTail(4);
  EXPECT_EQ(Contents(f), Ascii("abcdef"));
  EXPECT_EQ(f.GetPosition(), 6u);
  f.Write("g", 1);  // writing goes on behind the committed bytes
  EXPECT_EQ(Contents(f), Ascii("abcdefg"));
  // More than was reserved would count bytes nobody wrote.
  EXPECT_THROW(f.CommitTail(f.GetBufferSize()), FileError);
  // The refused commit must leave the length as it was.
  EXPECT_EQ(f.GetLength(), 7u);
}

TEST(MemFileTail, GrowingIntoALargeBlockKeepsTheContents) {
  // Past a few MiB a stream moves to a block of its own (allocated, then
  // filled); the bytes written so far must come along, the rest need not.
  Bytes pattern(3 * 1024 * 1024);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 31 + 7);
  CMemFile f;
  f.Write(pattern.data(), pattern.size());
  f.Write(pattern.data(), pattern.size());
  // 6 MiB are written by now, and 8 MiB more force the move. Just 100 of the reserved bytes are
  // then filled and committed.
  uint8_t* room = f.ReserveTail(8 * 1024 * 1024);
  std::memcpy(room, pattern.data(), 100);
  f.CommitTail(100);
  ASSERT_EQ(f.GetLength(), 2 * pattern.size() + 100);
  Bytes all = Contents(f);
  EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), all.begin()));
  EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), all.begin() + pattern.size()));
  EXPECT_TRUE(std::equal(pattern.begin(), pattern.begin() + 100, all.end() - 100));
}

TEST(MemFileReadOnce, ReadsEveryByteAndRefusesToGoBackBehindWhatWentBack) {
  Bytes pattern(12 * 1024 * 1024);
  // i * 31 alone repeats every 256 bytes, so data from a wrong MiB would look right. Adding i >>
  // 20 makes neighbouring MiB differ.
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 31 + (i >> 20));
  CMemFile f;
  f.Write(pattern.data(), pattern.size());
  f.SeekToBegin();
  f.SetReadOnce();
  // A small read, one block larger than several release steps, then pieces.
  Bytes back(pattern.size());
  size_t at = 0;
  // The pieces add up to 8 MiB and 4099 bytes, which leaves nearly 4 MiB for the last read.
  for (size_t n : {size_t{3}, size_t{7} << 20, size_t{4096}, size_t{1} << 20}) {
    ASSERT_EQ(f.Read(back.data() + at, n), n);
    at += n;
  }
  // An archive puts back what it buffered but did not use.
  f.Seek(-4096, CFile::kCurrent);
  at -= 4096;
  size_t rest = pattern.size() - at;
  // Asking for 100 bytes more than are left gives a short count and no exception.
  ASSERT_EQ(f.Read(back.data() + at, rest + 100), rest);
  EXPECT_TRUE(back == pattern);
  try {
    // Going back 4096 bytes worked above, but the start lies far behind that, and its memory may
    // have been released.
    f.SeekToBegin();
    ADD_FAILURE() << "seek back to the start of a read-once stream";
  } catch (const FileError& e) {
    EXPECT_EQ(e.cause(), FileError::kBadSeek);
  }
}

TEST(ArchiveStrings, LongStringsAreWholeAcrossThePiecesTheyAreReadIn) {
  // Lengths around the piece sizes of the reader and its 4 KiB buffer, and
  // one long enough for a read-once stream to give memory back under it.
  // 8-bit bytes cycle through 'a', 0x80 and 0xFF (U+20AC and U+00FF).
  const Bytes ansi = {'a', 0x80, 0xFF};
  const std::u16string wideOfAnsi = u"a\u20AC\u00FF";
  for (size_t units : {2047, 2048, 2049, 4097, 100000, 6 << 20}) {
    for (bool wide : {false, true}) {
      Bytes b = wide ? Bytes{0xFF, 0xFE, 0xFF} : Bytes{};
      // The four-byte length form is used for the short texts too, so each length takes the same
      // path. The top byte is fixed at 0, which holds for counts below 16,777,216; the largest
      // here is 6,291,456.
      b.insert(b.end(), {0xFF, 0xFF, 0xFF, static_cast<uint8_t>(units),
                         static_cast<uint8_t>(units >> 8), static_cast<uint8_t>(units >> 16), 0});
      std::u16string text(units, u'\0');
      for (size_t i = 0; i < units; ++i) {
        if (wide) {
          // A period of 509 does not divide the power-of-two piece sizes, so a piece that is lost,
          // repeated or swapped shifts the text visibly. The 8-bit pattern of three does the same.
          text[i] = static_cast<char16_t>(0x0400 + i % 509);
          b.push_back(static_cast<uint8_t>(text[i]));
          b.push_back(static_cast<uint8_t>(text[i] >> 8));
        } else {
          text[i] = wideOfAnsi[i % 3];
          b.push_back(ansi[i % 3]);
        }
      }
      b.insert(b.end(), {0xEF, 0xBE});
      CMemFile f;
      f.Write(b.data(), b.size());
      f.SeekToBegin();
      f.SetReadOnce();
      Archive ar(f, Archive::kLoad);
      std::u16string back = ar.ReadString();
      EXPECT_TRUE(back == text) << units << (wide ? " wide" : " 8-bit");
      // The word behind the text reads correctly only if the string took exactly its own bytes.
      EXPECT_EQ(ar.ReadWord(), 0xBEEF) << units << (wide ? " wide" : " 8-bit");
    }
  }
}
