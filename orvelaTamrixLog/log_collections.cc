#include "orvelaTamrixLog/log_collections.h"

#include <algorithm>

namespace logcoll {
namespace {

// The least an element can take: its flag byte and a word (a layout version
// or an object reference).
constexpr uint64_t kMinElementBytes = 3;

void SkipBytes(Archive& ar, uint64_t n) {
  uint8_t scratch[256];
  while (n > 0) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(n, sizeof scratch));
    ar.ReadRaw(scratch, chunk);
    n -= chunk;
  }
}

}  // namespace

void StoreHead(Archive& ar, const CRuntimeClass* elementClass, uint32_t count) {
  ar.WriteWord(1);
  ar.WriteByte(1);  // owns its elements
  ar.WriteByte(1);  // element class follows
  ar.WriteClass(elementClass);
  ar.WriteCount(count);
}

void StoreElement(Archive& ar, const CRuntimeClass* elementClass, const CObject& element) {
  if (element.GetRuntimeClass() == elementClass) {
    ar.WriteByte(1);
    // Serialize is a read-write operation; storing leaves the element unchanged.
    const_cast<CObject&>(element).Serialize(ar);
  } else {
    ar.WriteByte(0);
    ar.WriteObject(&element);
  }
}

bool LoadHead(Archive& ar, const CRuntimeClass* expected, const CRuntimeClass** elementClass,
              uint32_t* count) {
  ar.ReadWord();  // layout version
  if (ar.ReadByte() == 0) {
    uint32_t n = ar.ReadCount();
    ar.Require(uint64_t{n} * 4);
    SkipBytes(ar, uint64_t{n} * 4);
    return false;
  }
  *elementClass = ar.ReadByte() != 0 ? ar.ReadClass(expected) : nullptr;
  *count = ar.ReadCount();
  ar.Require(uint64_t{*count} * kMinElementBytes);
  return true;
}

std::unique_ptr<CObject> LoadElement(Archive& ar, const CRuntimeClass* expected,
                                     const CRuntimeClass* elementClass) {
  if (ar.ReadByte() == 0) return ar.ReadObject(expected);
  if (elementClass == nullptr) {
    throw ArchiveError(ArchiveError::BadClass, "element without class");
  }
  std::unique_ptr<CObject> o = elementClass->CreateObject();
  if (o == nullptr) throw ArchiveError(ArchiveError::OutOfMemory, elementClass->className);
  o->Serialize(ar);
  return o;
}

}  // namespace logcoll
