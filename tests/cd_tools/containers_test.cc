/*
 * Checks who destroys the elements of the collections and which exact bytes the collections and
 * maps archive. Objects that count their own destruction show whether a container owns what it
 * holds. SerializeToBytes and SerializeFromBytes run a container through an in-memory archive, and
 * Cat and W build the expected bytes by hand. The maps are written in bucket order, so those
 * expectations depend on the hash as well as on the keys.
 */
#include "cd_tools/containers.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string_view>
#include <vector>

#include "core/archive.h"

namespace {

// Counts destructions so ownership faults show as wrong counts.
class Tracked : public CObject {
 public:
  // The counter belongs to the test and must outlive the object, which writes to it on
  // destruction.
  explicit Tracked(int* deaths) : deaths_(deaths) {}
  ~Tracked() override { ++*deaths_; }

 private:
  int* deaths_;
};

std::vector<uint8_t> Bytes(CMemFile& f) {
  return std::vector<uint8_t>(f.GetBuffer(), f.GetBuffer() + f.GetLength());
}

// Concatenates byte groups; W("ab") is an archived UTF-16 string.
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The count goes into one byte, so this suits short ASCII text: W("ab") is FF FE FF 02 61 00 62
// 00.
std::vector<uint8_t> W(std::string_view ascii) {
  std::vector<uint8_t> out = {0xFF, 0xFE, 0xFF, static_cast<uint8_t>(ascii.size())};
  for (char c : ascii) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

template <class T>
std::vector<uint8_t> SerializeToBytes(T& object) {
  CMemFile f;
  {
    // The inner scope ends the archive before Bytes looks at the file, so that nothing is still
    // held back in it.
    Archive ar(f, Archive::kStore);
    object.Serialize(ar);
  }
  return Bytes(f);
}

template <class T>
void SerializeFromBytes(T& object, const std::vector<uint8_t>& bytes) {
  CMemFile f;
  f.Write(bytes.data(), bytes.size());
  // Back to the start, as loading begins at the current position.
  f.SeekToBegin();
  Archive ar(f, Archive::kLoad);
  object.Serialize(ar);
}

TEST(OwningCollectionsTest, ListDestroysEachElementOnceAndSkipsNull) {
  int deaths = 0;
  {
    // The list's destructor does the work at the end of this scope. Three of the four entries are
    // objects, and the null is passed over.
    CD_CObList list;
    list.AddTail(new Tracked(&deaths));
    list.AddTail(nullptr);
    list.AddTail(new Tracked(&deaths));
    list.AddTail(new Tracked(&deaths));
  }
  EXPECT_EQ(deaths, 3);
}

TEST(OwningCollectionsTest, ArrayDeleteAllDestroysOnlyNonNullAndEmpties) {
  int deaths = 0;
  CD_CObArray array;
  array.Add(nullptr);
  array.Add(new Tracked(&deaths));
  array.Add(nullptr);
  array.DeleteAll();
  EXPECT_EQ(deaths, 1);
  // The array must be empty as well, or its own destructor would meet the deleted pointer again.
  EXPECT_EQ(array.GetSize(), 0u);
}

TEST(OwningCollectionsTest, ListRoundTripsThroughArchiveAsObList) {
  CD_CObList list;
  list.AddTail(new CD_CDWordArray);
  list.AddTail(nullptr);
  CMemFile f;
  {
    Archive ar(f, Archive::kStore);
    ar.WriteObject(&list);
  }
  f.SeekToBegin();
  Archive ar(f, Archive::kLoad);
  auto back = ar.ReadObjectAs<CD_CObList>();
  ASSERT_EQ(back->GetCount(), 2u);
  // The element returns as its own class, and the null keeps its place as the second entry.
  EXPECT_TRUE(back->GetHead()->IsKindOf(RuntimeClassOf<CD_CDWordArray>()));
  EXPECT_EQ(back->GetTail(), nullptr);
}

TEST(DWordArrayTest, CopyOntoItselfKeepsValuesAndCopyReplaces) {
  CD_CDWordArray a, b;
  a.Add(1);
  a.Add(2);
  // Copying onto itself must not empty the target before the source has been read.
  a.Copy(a);
  EXPECT_EQ(a.values(), (std::vector<uint32_t>{1, 2}));
  b.Add(9);
  b.Copy(a);
  EXPECT_EQ(b.values(), (std::vector<uint32_t>{1, 2}));
  // A two-byte count, then four bytes per value, low byte first.
  EXPECT_EQ(SerializeToBytes(b), (std::vector<uint8_t>{2, 0, 1, 0, 0, 0, 2, 0, 0, 0}));
}

TEST(ObListSyncTest, QueueOperationsKeepCountAndOrder) {
  int deaths = 0;
  CD_CObListSync q;
  // These live on the stack, which works because the queue does not own them. An owning list would
  // try to delete them.
  Tracked a(&deaths), b(&deaths), c(&deaths);
  q.AddTail(&b);
  q.AddTail(&c);
  q.AddHead(&a);
  EXPECT_EQ(q.GetCount(), 3u);
  EXPECT_EQ(q.GetHead(), &a);
  EXPECT_EQ(q.RemoveHead(), &a);
  EXPECT_EQ(q.RemoveHead(), &b);
  EXPECT_EQ(q.GetCount(), 1u);
  q.RemoveAll();
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(deaths, 0);  // the queue never destroys what it holds
}

TEST(MapTest, EmptyDWordToStringMapBytes) {
  CD_CMapDWordToStringSync map;
  // A four-byte format number of 1, then a two-byte count of 0.
  EXPECT_EQ(SerializeToBytes(map), (std::vector<uint8_t>{0x01, 0, 0, 0, 0, 0}));
}

TEST(MapTest, DWordKeysWriteBucketByBucketNewestFirst) {
  // Buckets: 0x20 -> 2, 0x10 -> 1, 0x120 -> 18 mod 17 = 1.
  CD_CMapDWordToStringSync map;
  // The key loses its low four bits before the modulo: 0x120 / 16 = 18, and 18 mod 17 = 1. It
  // shares bucket 1 with 0x10 and comes first there, being newer. 0x20 was added first but is
  // written last, from bucket 2.
  map.SetAt(0x20, u"b");
  map.SetAt(0x10, u"a");
  map.SetAt(0x120, u"c");
  map.SetAt(0x10, u"A");                                       // a replaced value keeps its place
  std::vector<uint8_t> expected = Cat({{0x01, 0, 0, 0, 3, 0},  //
                                       {0x20, 0x01, 0, 0},
                                       W("c"),
                                       {0x10, 0, 0, 0},
                                       W("A"),
                                       {0x20, 0, 0, 0},
                                       W("b")});
  EXPECT_EQ(SerializeToBytes(map), expected);
}

TEST(MapTest, StringKeysUseMultiplyBy33Hash) {
  // "A" = 65 -> 14; "B" = 66 -> 15; "AA" = 65*33+65 = 2210 -> 0.
  EXPECT_EQ(BucketOf(u"A"), 14u);
  EXPECT_EQ(BucketOf(u"AA"), 2210u % 17);
  CD_CMapStringToDWordSync map;
  // Added in the order B, A, AA but expected by bucket, 0 for AA, 14 for A and 15 for B, so the
  // order of insertion cannot pass by chance.
  map.SetAt(u"B", 2);
  map.SetAt(u"A", 1);
  map.SetAt(u"AA", 3);
  std::vector<uint8_t> expected = Cat({{0x01, 0, 0, 0, 3, 0},  //
                                       W("AA"),
                                       {3, 0, 0, 0},
                                       W("A"),
                                       {1, 0, 0, 0},
                                       W("B"),
                                       {2, 0, 0, 0}});
  EXPECT_EQ(SerializeToBytes(map), expected);
}

TEST(MapTest, ReadIgnoresFormatVersionAndRepeatedKeyKeepsSecondValue) {
  CD_CMapStringToDWordSync map;
  // Format number 2 is accepted like 1. The keys use the short string form, a one-byte length and
  // single-byte characters, which loads as u"K". The count says two entries, but both have the
  // same key, so one remains.
  SerializeFromBytes(map, {0x02, 0, 0, 0, 2, 0,  //
                           1, 'K', 7, 0, 0, 0,   //
                           1, 'K', 9, 0, 0, 0});
  ASSERT_EQ(map.GetCount(), 1u);
  EXPECT_EQ(*map.Lookup(u"K"), 9u);
}

TEST(MapTest, HostileCountFailsBeforeAllocating) {
  CD_CMapDWordToStringSync map;
  // FF FF in the two-byte count means that a four-byte count follows, here 0x0FFFFFFF = 268435455
  // entries with no data behind them.
  EXPECT_THROW(SerializeFromBytes(map, {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}),
               ArchiveError);
  EXPECT_EQ(map.GetCount(), 0u);
}

}  // namespace
