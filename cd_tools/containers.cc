/*
 * Implements the send queue, the owning collections and the two keyed maps. The queue pairs its
 * list with an atomic counter, so emptiness can be polled without the lock that adding and taking
 * objects hold. The maps keep entries in a hash table and sort them into bucket order only when
 * stored. Their SetAt and Lookup take no lock: a caller sharing a map holds GetLock around them,
 * and Serialize takes the same re-entrant lock itself.
 */
#include "cd_tools/containers.h"

#include <algorithm>

#include "core/archive.h"

ORV_IMPLEMENT_CLASS(CD_CObListSync, CObList, 0)
ORV_IMPLEMENT_CLASS(CD_CObList, CObList, 0)
ORV_IMPLEMENT_CLASS(CD_CObArray, CObArray, 0)
ORV_IMPLEMENT_CLASS(CD_CDWordArray, CDWordArray, 0)
ORV_IMPLEMENT_CLASS(CD_CMapStringToDWordSync, CObject, kVersionableSchema | 1)
ORV_IMPLEMENT_CLASS(CD_CMapDWordToStringSync, CObject, kVersionableSchema | 1)

namespace {
constexpr uint32_t kMapFormatVersion = 1;
// Smallest archived entry: an empty string (1 byte) and a 4-byte raw value.
constexpr uint64_t kMinMapEntryBytes = 5;
}  // namespace

// --- CD_CObListSync --------------------------------------------------------

void CD_CObListSync::AddTail(CObject* object) {
  std::lock_guard lock(lock_);
  CObList::AddTail(object);
  // Counted only once the object is linked in, so a consumer that sees a non-zero count finds the
  // object when it takes the lock.
  ++count_;
}

void CD_CObListSync::AddHead(CObject* object) {
  std::lock_guard lock(lock_);
  CObList::AddHead(object);
  ++count_;
}

CObject* CD_CObListSync::GetHead() {
  std::lock_guard lock(lock_);
  return CObList::GetHead();
}

CObject* CD_CObListSync::RemoveHead() {
  std::lock_guard lock(lock_);
  // Lowered before the object leaves. On an empty list the counter would wrap to the largest
  // size_t, so the caller must check first.
  --count_;
  return CObList::RemoveHead();
}

void CD_CObListSync::RemoveAll() {
  CObList::RemoveAll();
  count_ = 0;
}

void CD_CObListSync::Serialize(Archive& ar) {
  CObList::Serialize(ar);
  // Taken anew from the elements, because loading changes the list and IsEmpty looks only at the
  // counter.
  count_ = items_.size();
}

// --- owning collections ----------------------------------------------------

CD_CObList::CD_CObList(int blockSize) : CObList(blockSize) { ownsElements_ = true; }

CD_CObList::~CD_CObList() { DeleteAll(); }

void CD_CObList::DeleteAll() { DestroyElements(); }

CD_CObArray::CD_CObArray() { ownsElements_ = true; }

CD_CObArray::~CD_CObArray() { DeleteAll(); }

void CD_CObArray::DeleteAll() { DestroyElements(); }

void CD_CDWordArray::Copy(const CD_CDWordArray& other) {
  if (&other == this) return;
  values_ = other.values_;
}

// --- maps --------------------------------------------------------------------

uint32_t BucketOf(const std::u16string& key) {
  // For "AB" h becomes 65, then 65 * 33 + 66 = 2211, and 2211 % 17 gives bucket 1. Long keys wrap
  // modulo 2^32.
  uint32_t h = 0;
  for (char16_t c : key) h = h * 33 + c;
  return h % 17;
}

// The low four bits do not count: keys 0 to 15 share bucket 0, and 0x125 gives 18 % 17 = 1.
uint32_t BucketOf(uint32_t key) { return (key >> 4) % 17; }

template <class Key, class Value>
void BucketMap<Key, Value>::SetAt(const Key& key, Value value) {
  // Entry receives a copy, so value is still whole for the move below when the key exists. A
  // replaced value keeps its insertion number and thus its place in the write order.
  auto [it, inserted] = items_.try_emplace(key, Entry{value, nextInsert_});
  if (inserted) {
    ++nextInsert_;
  } else {
    it->second.value = std::move(value);
  }
}

template <class Key, class Value>
const Value* BucketMap<Key, Value>::Lookup(const Key& key) const {
  auto it = items_.find(key);
  return it == items_.end() ? nullptr : &it->second.value;
}

template <class Key, class Value>
std::vector<std::pair<const Key*, const Value*>> BucketMap<Key, Value>::InWriteOrder() const {
  struct Row {
    uint32_t bucket;
    uint64_t inserted;
    const Key* key;
    const Value* value;
  };
  std::vector<Row> rows;
  rows.reserve(items_.size());
  for (const auto& [key, entry] : items_) {
    rows.push_back({BucketOf(key), entry.inserted, &key, &entry.value});
  }
  // Keys 1, 2 and 0x10 set in that order fall into buckets 0, 0 and 1 and come out as 2, 1, 0x10.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.bucket != b.bucket ? a.bucket < b.bucket : a.inserted > b.inserted;
  });
  std::vector<std::pair<const Key*, const Value*>> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.emplace_back(r.key, r.value);
  return out;
}

// The member templates are defined only in this source file, so a map of other types needs its own
// line here to link.
template class BucketMap<std::u16string, uint32_t>;
template class BucketMap<uint32_t, std::u16string>;

void CD_CMapStringToDWordSync::Serialize(Archive& ar) {
  std::lock_guard lock(lock_);
  CObject::Serialize(ar);
  if (ar.IsStoring()) {
    ar.WriteDWord(kMapFormatVersion);
    ar.WriteCount(static_cast<uint32_t>(map_.GetCount()));
    for (auto [key, value] : map_.InWriteOrder()) {
      ar.WriteString(*key);
      ar.WriteRaw(value, 4);
    }
    return;
  }
  ar.ReadDWord();  // format version, not checked
  uint32_t count = ar.ReadCount();
  // The constant makes this a 64-bit product, so a huge count cannot wrap to a small requirement
  // before the loop starts.
  ar.Require(count * kMinMapEntryBytes);
  for (uint32_t i = 0; i < count; ++i) {
    std::u16string key = ar.ReadString();
    uint32_t value = 0;
    ar.ReadRaw(&value, 4);
    map_.SetAt(key, value);
  }
}

void CD_CMapDWordToStringSync::Serialize(Archive& ar) {
  std::lock_guard lock(lock_);
  CObject::Serialize(ar);
  if (ar.IsStoring()) {
    ar.WriteDWord(kMapFormatVersion);
    ar.WriteCount(static_cast<uint32_t>(map_.GetCount()));
    for (auto [key, value] : map_.InWriteOrder()) {
      ar.WriteRaw(key, 4);
      ar.WriteString(*value);
    }
    return;
  }
  ar.ReadDWord();  // format version, not checked
  uint32_t count = ar.ReadCount();
  ar.Require(count * kMinMapEntryBytes);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t key = 0;
    ar.ReadRaw(&key, 4);
    map_.SetAt(key, ar.ReadString());
  }
}
