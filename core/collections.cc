/*
 * Moves the collections through an archive and frees the elements of those that own them. Each
 * Serialize handles both directions: storing writes a count and then the elements, while loading
 * reads the count, asks Require for a minimum number of bytes per element, and only then fills the
 * container. Loading also makes an object collection the owner of its elements, which its
 * destructor then deletes. Pointers added to a collection that was never loaded stay the caller's
 * to free.
 */
#include "core/collections.h"

#include <algorithm>

#include "core/archive.h"

ORV_IMPLEMENT_CLASS(CObList, CObject, 0)
ORV_IMPLEMENT_CLASS(CObArray, CObject, 0)
ORV_IMPLEMENT_CLASS(CDWordArray, CObject, 0)
ORV_IMPLEMENT_CLASS(CStringList, CObject, 0)
ORV_IMPLEMENT_CLASS(CStringArray, CObject, 0)
ORV_IMPLEMENT_CLASS(CMapStringToOb, CObject, 0)
ORV_IMPLEMENT_CLASS(CMapStringToString, CObject, 0)

namespace {
// Pre-sizing is capped so an announced count costs memory only as elements arrive.
constexpr size_t kMaxReserve = 4096;
}  // namespace

// --- CObList ---------------------------------------------------------------

CObList::CObList(int /*blockSize: nodes come from a deque*/) {}

CObList::~CObList() {
  if (ownsElements_) DestroyElements();
}

// The list must not be empty. The caller takes the element over: once it is off the list, the
// destructor no longer reaches it, even when ownsElements_ is set.
CObject* CObList::RemoveHead() {
  CObject* o = items_.front();
  items_.pop_front();
  return o;
}

CObject* CObList::RemoveTail() {
  CObject* o = items_.back();
  items_.pop_back();
  return o;
}

void CObList::DestroyElements() {
  for (CObject* o : items_) delete o;
  items_.clear();
}

void CObList::Serialize(Archive& ar) {
  CObject::Serialize(ar);
  if (ar.IsStoring()) {
    ar.WriteCount(static_cast<uint32_t>(items_.size()));
    for (const CObject* o : items_) ar.WriteObject(o);
    return;
  }
  uint32_t count = ar.ReadCount();
  // Multiplied in 64 bits because the count comes from the input: in 32 bits 0x80000000 * 2 would
  // wrap to 0 and ask for nothing.
  ar.Require(uint64_t{count} * 2);
  // Set before the loop, so that if a later read throws, the destructor still frees the elements
  // already in the list.
  ownsElements_ = true;
  for (uint32_t i = 0; i < count; ++i) items_.push_back(ar.ReadObject().release());
}

// --- CObArray --------------------------------------------------------------

CObArray::~CObArray() {
  if (ownsElements_) DestroyElements();
}

void CObArray::DestroyElements() {
  for (CObject* o : items_) delete o;
  items_.clear();
}

void CObArray::Serialize(Archive& ar) {
  CObject::Serialize(ar);
  if (ar.IsStoring()) {
    ar.WriteCount(static_cast<uint32_t>(items_.size()));
    for (const CObject* o : items_) ar.WriteObject(o);
    return;
  }
  uint32_t count = ar.ReadCount();
  ar.Require(uint64_t{count} * 2);
  ownsElements_ = true;
  items_.clear();
  // A count of 1000000 reserves 4096 slots; beyond that the vector grows as elements are read.
  items_.reserve(std::min<size_t>(count, kMaxReserve));
  for (uint32_t i = 0; i < count; ++i) items_.push_back(ar.ReadObject().release());
}

// --- CDWordArray -----------------------------------------------------------

void CDWordArray::Serialize(Archive& ar) {
  CObject::Serialize(ar);
  if (ar.IsStoring()) {
    ar.WriteCount(static_cast<uint32_t>(values_.size()));
    ar.WriteRaw(values_.data(), values_.size() * 4);
    return;
  }
  uint32_t count = ar.ReadCount();
  ar.Require(uint64_t{count} * 4);
  // Sized in full, without the kMaxReserve cap, because ReadRaw fills the array in one go. The
  // Require call must therefore come first.
  values_.resize(count);
  ar.ReadRaw(values_.data(), size_t{count} * 4);
}

// --- CStringList / CStringArray ---------------------------------------------

void CStringList::Serialize(Archive& ar) {
  CObject::Serialize(ar);
  if (ar.IsStoring()) {
    ar.WriteCount(static_cast<uint32_t>(items_.size()));
    for (const auto& s : items_) ar.WriteString(s);
    return;
  }
  uint32_t count = ar.ReadCount();
  ar.Require(count);
  for (uint32_t i = 0; i < count; ++i) items_.push_back(ar.ReadString());
}

void CStringArray::Serialize(Archive& ar) {
  CObject::Serialize(ar);
  if (ar.IsStoring()) {
    ar.WriteCount(static_cast<uint32_t>(items_.size()));
    for (const auto& s : items_) ar.WriteString(s);
    return;
  }
  uint32_t count = ar.ReadCount();
  ar.Require(count);
  // A read replaces the contents here, while CStringList appends to what it already holds.
  items_.clear();
  items_.reserve(std::min<size_t>(count, kMaxReserve));
  for (uint32_t i = 0; i < count; ++i) items_.push_back(ar.ReadString());
}

// --- maps ------------------------------------------------------------------

CMapStringToOb::~CMapStringToOb() { RemoveAll(); }

void CMapStringToOb::SetAt(const std::u16string& key, CObject* value) {
  auto [it, inserted] = items_.try_emplace(key, value);
  if (!inserted) {
    // try_emplace left the old pointer in place, so it can still be deleted here. Setting the same
    // pointer again must not delete it, or the map would keep a dangling element.
    if (ownsElements_ && it->second != value) delete it->second;
    it->second = value;
  }
}

CObject* CMapStringToOb::Lookup(const std::u16string& key) const {
  auto it = items_.find(key);
  return it == items_.end() ? nullptr : it->second;
}

// Unlike RemoveAll of the list and the array, this also destroys the elements when the map owns
// them.
void CMapStringToOb::RemoveAll() {
  if (ownsElements_) {
    for (auto& [key, value] : items_) delete value;
  }
  items_.clear();
}

void CMapStringToOb::Serialize(Archive& ar) {
  CObject::Serialize(ar);
  if (ar.IsStoring()) {
    ar.WriteCount(static_cast<uint32_t>(items_.size()));
    for (const auto& [key, value] : items_) {
      ar.WriteString(key);
      ar.WriteObject(value);
    }
    return;
  }
  uint32_t count = ar.ReadCount();
  // One byte for the key and two for the object, the same shares as in the lists: 10 entries ask
  // for 30 bytes.
  ar.Require(uint64_t{count} * 3);
  ownsElements_ = true;
  for (uint32_t i = 0; i < count; ++i) {
    std::u16string key = ar.ReadString();
    // If the input repeats a key, SetAt deletes the earlier object, as ownership is already set.
    SetAt(key, ar.ReadObject().release());
  }
}

const std::u16string* CMapStringToString::Lookup(const std::u16string& key) const {
  auto it = items_.find(key);
  return it == items_.end() ? nullptr : &it->second;
}

void CMapStringToString::Serialize(Archive& ar) {
  CObject::Serialize(ar);
  if (ar.IsStoring()) {
    ar.WriteCount(static_cast<uint32_t>(items_.size()));
    for (const auto& [key, value] : items_) {
      ar.WriteString(key);
      ar.WriteString(value);
    }
    return;
  }
  uint32_t count = ar.ReadCount();
  ar.Require(uint64_t{count} * 2);
  for (uint32_t i = 0; i < count; ++i) {
    // Needs its own statement: in an assignment the right side is evaluated first, so reading the
    // key inside the brackets would take the value before it.
    std::u16string key = ar.ReadString();
    items_[key] = ar.ReadString();
  }
}

// May be called more than once, since Register ignores a record it already holds.
void RegisterCoreClasses() {
  for (const CRuntimeClass* c :
       {RuntimeClassOf<CObList>(), RuntimeClassOf<CObArray>(), RuntimeClassOf<CDWordArray>(),
        RuntimeClassOf<CStringList>(), RuntimeClassOf<CStringArray>(),
        RuntimeClassOf<CMapStringToOb>(), RuntimeClassOf<CMapStringToString>()}) {
    ClassRegistry::Register(c);
  }
}
