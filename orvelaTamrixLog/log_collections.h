// The owning object collections of the log classes: an ordered sequence of
// objects of one element class, each owned by the collection, deep-copied when
// the collection is copied.
//
//   collection := word 1, owns:byte,
//                 ( owns = 1: hasClass:byte, [classref], count,
//                             ( 1 element-fields          -- exactly the element class
//                             | 0 objref )*               -- anything else, by reference
//                 | owns = 0: count, raw[count * 4] )     -- never written here
//
// This system always writes owns = 1 with the element class. A reader skips the
// values of a non-owning collection (they are pointers of another process) and
// leaves it empty. A null element reference is skipped.
//
// CLogFieldArray and CCliInfoArray are used by one thread at a time; the record
// list with its own lock is in log_rec_list.h.
#ifndef ORVELATAMRIXLOG_LOG_COLLECTIONS_H_
#define ORVELATAMRIXLOG_LOG_COLLECTIONS_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "core/archive.h"
#include "core/object.h"
#include "orvelaTamrixLog/log_field.h"
#include "orvelaTamrixLog/log_params.h"

namespace logcoll {

// Writes the collection head up to and including the count.
void StoreHead(Archive& ar, const CRuntimeClass* elementClass, uint32_t count);
void StoreElement(Archive& ar, const CRuntimeClass* elementClass, const CObject& element);

// Reads the head. Returns false for a non-owning collection, whose values it
// has already skipped; else *elementClass is the announced class (null: none)
// and *count the element count, checked against the bytes that remain.
bool LoadHead(Archive& ar, const CRuntimeClass* expected, const CRuntimeClass** elementClass,
              uint32_t* count);
// One element; null for a null reference. BadClass when byte 1 comes without
// an element class.
std::unique_ptr<CObject> LoadElement(Archive& ar, const CRuntimeClass* expected,
                                     const CRuntimeClass* elementClass);

}  // namespace logcoll

// An owning sequence of T (a class derived from CObject with a deep copy constructor).
template <class T, class Seq = std::vector<std::unique_ptr<T>>>
class COwnedCollection {
 public:
  using Ptr = std::unique_ptr<T>;

  COwnedCollection() = default;
  COwnedCollection(const COwnedCollection& other) { CopyFrom(other); }
  COwnedCollection& operator=(const COwnedCollection& other) {
    if (this != &other) {
      RemoveAll();
      CopyFrom(other);
    }
    return *this;
  }
  COwnedCollection(COwnedCollection&&) noexcept = default;
  COwnedCollection& operator=(COwnedCollection&&) noexcept = default;

  // Appends; a null pointer is ignored.
  void Add(Ptr item) {
    if (item != nullptr) items_.push_back(std::move(item));
  }
  // Inserts in front; a null pointer is ignored.
  void AddFront(Ptr item) {
    if (item != nullptr) items_.insert(items_.begin(), std::move(item));
  }
  size_t GetCount() const { return items_.size(); }
  bool IsEmpty() const { return items_.empty(); }
  T* GetAt(size_t i) const { return items_[i].get(); }
  // Removes element i from the collection and hands it to the caller.
  Ptr TakeAt(size_t i) {
    Ptr p = std::move(items_[i]);
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
    return p;
  }
  void RemoveAt(size_t i) { TakeAt(i); }
  void RemoveAll() { items_.clear(); }

  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

  void Serialize(Archive& ar) {
    const CRuntimeClass* cls = RuntimeClassOf<T>();
    if (ar.IsStoring()) {
      logcoll::StoreHead(ar, cls, static_cast<uint32_t>(items_.size()));
      for (const Ptr& item : items_) logcoll::StoreElement(ar, cls, *item);
      return;
    }
    RemoveAll();
    const CRuntimeClass* elementClass = nullptr;
    uint32_t count = 0;
    if (!logcoll::LoadHead(ar, cls, &elementClass, &count)) return;
    for (uint32_t i = 0; i < count; ++i) {
      std::unique_ptr<CObject> o = logcoll::LoadElement(ar, cls, elementClass);
      Add(Ptr(static_cast<T*>(o.release())));
    }
  }

 protected:
  Seq items_;

 private:
  void CopyFrom(const COwnedCollection& other) {
    for (const Ptr& item : other.items_) items_.push_back(std::make_unique<T>(*item));
  }
};

// The fields of a record, in insertion order.
class CLogFieldArray : public COwnedCollection<CLogField> {};

// The clients reported to a peer.
class CCliInfoArray : public COwnedCollection<CCliInfo> {};

#endif  // ORVELATAMRIXLOG_LOG_COLLECTIONS_H_
