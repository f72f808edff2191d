/*
 * Stores collections through an Archive over a memory file and compares the bytes, loads them
 * back, and feeds in hand-made bytes that must fail. Write and Read are the two directions, each
 * with its own file and archive, so only the byte vector passes between them. Header builds the
 * class record that starts a stream, and the tests append counts and elements to it by hand.
 */
#include "core/collections.h"

#include <gtest/gtest.h>

#include "core/archive.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Write(const CObject& o) {
  CMemFile f;
  {
    // The inner scope destroys the archive before the buffer is copied, so the copy also has
    // whatever the archive writes out on destruction.
    Archive ar(f, Archive::kStore);
    ar.WriteObject(&o);
  }
  return Bytes(f.GetBuffer(), f.GetBuffer() + f.GetLength());
}

std::unique_ptr<CObject> Read(const Bytes& b) {
  CMemFile f;
  f.Write(b.data(), b.size());
  // Writing left the position at the end, where a load would find nothing.
  f.SeekToBegin();
  Archive ar(f, Archive::kLoad);
  return ar.ReadObject();
}

// Only the low byte of the length word is set, so names must stay under 256 characters; "CObList"
// gives 07 00.
Bytes Header(std::string_view name) {
  Bytes b(6 + name.size());
  b[0] = b[1] = 0xFF;
  b[4] = static_cast<uint8_t>(name.size());
  for (size_t i = 0; i < name.size(); ++i) b[6 + i] = static_cast<uint8_t>(name[i]);
  return b;
}

}  // namespace

TEST(Collections, StringListLayout) {
  CStringList list;
  list.AddTail(u"ab");
  list.AddTail(u"");
  Bytes expected = Header("CStringList");
  // The word 2 is the count. A string is FF FE FF, its length in 16-bit units, then the units low
  // byte first, so the empty one still takes four bytes.
  expected.insert(expected.end(),
                  {0x02, 0x00, 0xFF, 0xFE, 0xFF, 0x02, 'a', 0, 'b', 0, 0xFF, 0xFE, 0xFF, 0x00});
  EXPECT_EQ(Write(list), expected);
}

TEST(Collections, DWordArrayIsOneRawBlock) {
  CDWordArray a;
  a.Add(1);
  a.Add(0xA0B0C0D0);
  Bytes expected = Header("CDWordArray");
  expected.insert(expected.end(), {0x02, 0x00, 1, 0, 0, 0, 0xD0, 0xC0, 0xB0, 0xA0});
  EXPECT_EQ(Write(a), expected);
}

TEST(Collections, EveryKindRoundTrips) {
  auto list = std::make_unique<CObList>();
  auto inner = new CStringArray;
  inner->Add(u"x\u00E4");
  list->AddTail(inner);
  list->AddTail(nullptr);
  list->AddTail(new CDWordArray);

  auto array = std::make_unique<CObArray>();
  array->Add(nullptr);
  array->Add(new CStringList);

  auto obMap = std::make_unique<CMapStringToOb>();
  obMap->SetAt(u"k", new CObList);
  obMap->SetAt(u"null", nullptr);

  auto strMap = std::make_unique<CMapStringToString>();
  strMap->SetAt(u"a", u"1");
  strMap->SetAt(u"b", u"");

  for (CObject* o :
       std::initializer_list<CObject*>{list.get(), array.get(), obMap.get(), strMap.get()}) {
    Bytes first = Write(*o);
    auto back = Read(first);
    ASSERT_TRUE(back) << o->GetRuntimeClass()->className;
    EXPECT_EQ(back->GetRuntimeClass(), o->GetRuntimeClass());
    // Storing the copy again compares nested and null elements too, without a comparison for each
    // class.
    EXPECT_EQ(Write(*back), first) << o->GetRuntimeClass()->className;
  }
  // The built list does not own its elements; free them by hand.
  for (CObject* e : *list) delete e;
  for (size_t i = 0; i < array->GetSize(); ++i) delete array->GetAt(i);
  for (auto& [k, v] : obMap->items()) delete v;
}

TEST(Collections, HugeCountsFailBeforeAllocating) {
  const char* names[] = {"CObList",      "CObArray",       "CDWordArray",       "CStringList",
                         "CStringArray", "CMapStringToOb", "CMapStringToString"};
  for (const char* name : names) {
    Bytes b = Header(name);
    // The count claims far more elements than the few bytes left can hold. An allocation failure
    // would not match the catch below and would fail the test.
    b.insert(b.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0});
    try {
      Read(b);
      ADD_FAILURE() << name;
    } catch (const ArchiveError& e) {
      EXPECT_EQ(e.cause(), ArchiveError::EndOfData) << name;
    }
  }
}

TEST(Collections, ElementsReadSoFarAreFreedWhenAReadFails) {
  // Two string lists, then a truncated third element: AddressSanitizer
  // reports a leak if the list does not own what it has read.
  Bytes b = Header("CObList");
  b.insert(b.end(), {0x03, 0x00});
  Bytes sl = Header("CStringList");
  b.insert(b.end(), sl.begin(), sl.end());
  b.insert(b.end(), {0x00, 0x00, 0x02, 0x80, 0x00, 0x00, 0x02, 0x80});
  EXPECT_THROW(Read(b), ArchiveError);
}
