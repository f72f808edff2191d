// The tools library's archivable containers. Two questions separate them from
// the standard collections: whether they destroy their elements, and whether
// they carry a lock.
//
//   CD_CObListSync, CD_CObList := count objref*            (as CObList)
//   CD_CObArray                := count objref*            (as CObArray)
//   CD_CDWordArray             := count raw[count*4]       (as CDWordArray)
//   CD_CMapStringToDWordSync   := version:dword(1) count (string raw[4])*
//   CD_CMapDWordToStringSync   := version:dword(1) count (raw[4] string)*
// The maps write bucket by bucket (0 to 16), each bucket newest entry first;
// readers give the order no meaning and let a repeated key replace the value.
#ifndef CD_TOOLS_CONTAINERS_H_
#define CD_TOOLS_CONTAINERS_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/collections.h"

// The queue of objects waiting to be sent on a connection. Any thread appends;
// one consumer takes from the head. It does not own its elements: its owner
// destroys what is left before the list goes.
class CD_CObListSync : public CObList {
  ORV_DECLARE_CLASS(CD_CObListSync)
 public:
  CD_CObListSync() : CObList(10) {}

  void AddTail(CObject* object);
  void AddHead(CObject* object);
  // The list must not be empty.
  CObject* GetHead();
  CObject* RemoveHead();
  // For a caller that needs several steps as one; re-entrant.
  std::recursive_mutex& GetLock() { return lock_; }

  // Unlocked reads of one counter; may be stale, which one consumer tolerates.
  size_t GetCount() const { return count_.load(); }
  bool IsEmpty() const { return count_.load() == 0; }
  void RemoveAll();
  void Serialize(Archive& ar) override;

 private:
  std::recursive_mutex lock_;
  std::atomic<size_t> count_{0};
};

// Owns its elements: DeleteAll and the destructor destroy every non-null one.
class CD_CObList : public CObList {
  ORV_DECLARE_CLASS(CD_CObList)
 public:
  explicit CD_CObList(int blockSize = 10);
  ~CD_CObList() override;
  virtual void DeleteAll();
};

class CD_CObArray : public CObArray {
  ORV_DECLARE_CLASS(CD_CObArray)
 public:
  CD_CObArray();
  ~CD_CObArray() override;
  virtual void DeleteAll();
};

class CD_CDWordArray : public CDWordArray {
  ORV_DECLARE_CLASS(CD_CDWordArray)
 public:
  // Replaces the values by those of other, in order; copying onto itself keeps them.
  virtual void Copy(const CD_CDWordArray& other);
};

// Hash map with the panel's 17 buckets; only the write order depends on them.
// Key is std::u16string or uint32_t.
template <class Key, class Value>
class BucketMap {
 public:
  static constexpr uint32_t kBuckets = 17;

  void SetAt(const Key& key, Value value);
  const Value* Lookup(const Key& key) const;
  bool RemoveKey(const Key& key) { return items_.erase(key) != 0; }
  void RemoveAll() { items_.clear(); }
  size_t GetCount() const { return items_.size(); }
  // Entries in write order: bucket 0 to 16, newest first within a bucket.
  std::vector<std::pair<const Key*, const Value*>> InWriteOrder() const;

 private:
  struct Entry {
    Value value;
    uint64_t inserted;
  };
  std::unordered_map<Key, Entry> items_;
  uint64_t nextInsert_ = 0;
};

uint32_t BucketOf(const std::u16string& key);
uint32_t BucketOf(uint32_t key);

class CD_CMapStringToDWordSync : public CObject {
  ORV_DECLARE_CLASS(CD_CMapStringToDWordSync)
 public:
  void Serialize(Archive& ar) override;
  void SetAt(const std::u16string& key, uint32_t value) { map_.SetAt(key, value); }
  const uint32_t* Lookup(const std::u16string& key) const { return map_.Lookup(key); }
  bool RemoveKey(const std::u16string& key) { return map_.RemoveKey(key); }
  void RemoveAll() { map_.RemoveAll(); }
  size_t GetCount() const { return map_.GetCount(); }
  auto InWriteOrder() const { return map_.InWriteOrder(); }
  std::recursive_mutex& GetLock() { return lock_; }

 private:
  std::recursive_mutex lock_;
  BucketMap<std::u16string, uint32_t> map_;
};

class CD_CMapDWordToStringSync : public CObject {
  ORV_DECLARE_CLASS(CD_CMapDWordToStringSync)
 public:
  void Serialize(Archive& ar) override;
  void SetAt(uint32_t key, std::u16string value) { map_.SetAt(key, std::move(value)); }
  const std::u16string* Lookup(uint32_t key) const { return map_.Lookup(key); }
  bool RemoveKey(uint32_t key) { return map_.RemoveKey(key); }
  void RemoveAll() { map_.RemoveAll(); }
  size_t GetCount() const { return map_.GetCount(); }
  auto InWriteOrder() const { return map_.InWriteOrder(); }
  std::recursive_mutex& GetLock() { return lock_; }

 private:
  std::recursive_mutex lock_;
  BucketMap<uint32_t, std::u16string> map_;
};

#endif  // CD_TOOLS_CONTAINERS_H_
