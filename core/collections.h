// The standard object collections a peer may send. Their layouts:
//   CObList, CObArray          := count objref*
//   CDWordArray                := count raw[count*4]
//   CStringList, CStringArray  := count string*
//   CMapStringToOb             := count (string objref)*
//   CMapStringToString         := count (string string)*
// Maps write their entries in key order, so a map re-encodes to the same bytes.
// A collection does not own its elements unless it was filled by an archive
// read: what an archive creates has no other owner, so the collection frees it.
#ifndef CORE_COLLECTIONS_H_
#define CORE_COLLECTIONS_H_

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "core/object.h"

class CObList : public CObject {
  ORV_DECLARE_CLASS(CObList)
 public:
  using Container = std::deque<CObject*>;

  explicit CObList(int blockSize = 10);
  ~CObList() override;
  CObList(const CObList&) = delete;
  CObList& operator=(const CObList&) = delete;

  void Serialize(Archive& ar) override;

  void AddTail(CObject* object) { items_.push_back(object); }
  void AddHead(CObject* object) { items_.push_front(object); }
  CObject* GetHead() const { return items_.front(); }
  CObject* GetTail() const { return items_.back(); }
  CObject* RemoveHead();
  CObject* RemoveTail();
  // Removes the nodes; never destroys elements.
  void RemoveAll() { items_.clear(); }
  size_t GetCount() const { return items_.size(); }
  bool IsEmpty() const { return items_.empty(); }
  Container::iterator begin() { return items_.begin(); }
  Container::iterator end() { return items_.end(); }
  Container::const_iterator begin() const { return items_.begin(); }
  Container::const_iterator end() const { return items_.end(); }

 protected:
  // Destroys every non-null element and removes the nodes.
  void DestroyElements();
  bool ownsElements_ = false;
  Container items_;
};

class CObArray : public CObject {
  ORV_DECLARE_CLASS(CObArray)
 public:
  CObArray() = default;
  ~CObArray() override;
  CObArray(const CObArray&) = delete;
  CObArray& operator=(const CObArray&) = delete;

  void Serialize(Archive& ar) override;

  size_t GetSize() const { return items_.size(); }
  void SetSize(size_t n) { items_.resize(n, nullptr); }
  CObject* GetAt(size_t i) const { return items_[i]; }
  void SetAt(size_t i, CObject* object) { items_[i] = object; }
  size_t Add(CObject* object) {
    items_.push_back(object);
    return items_.size() - 1;
  }
  void RemoveAll() { items_.clear(); }
  CObject* operator[](size_t i) const { return items_[i]; }

 protected:
  void DestroyElements();
  bool ownsElements_ = false;
  std::vector<CObject*> items_;
};

class CDWordArray : public CObject {
  ORV_DECLARE_CLASS(CDWordArray)
 public:
  void Serialize(Archive& ar) override;

  size_t GetSize() const { return values_.size(); }
  void SetSize(size_t n) { values_.resize(n, 0); }
  uint32_t GetAt(size_t i) const { return values_[i]; }
  void SetAt(size_t i, uint32_t v) { values_[i] = v; }
  size_t Add(uint32_t v) {
    values_.push_back(v);
    return values_.size() - 1;
  }
  void RemoveAll() { values_.clear(); }
  const std::vector<uint32_t>& values() const { return values_; }

 protected:
  std::vector<uint32_t> values_;
};

class CStringList : public CObject {
  ORV_DECLARE_CLASS(CStringList)
 public:
  void Serialize(Archive& ar) override;
  void AddTail(std::u16string s) { items_.push_back(std::move(s)); }
  size_t GetCount() const { return items_.size(); }
  const std::deque<std::u16string>& items() const { return items_; }
  void RemoveAll() { items_.clear(); }

 private:
  std::deque<std::u16string> items_;
};

class CStringArray : public CObject {
  ORV_DECLARE_CLASS(CStringArray)
 public:
  void Serialize(Archive& ar) override;
  size_t GetSize() const { return items_.size(); }
  void SetSize(size_t n) { items_.resize(n); }
  const std::u16string& GetAt(size_t i) const { return items_[i]; }
  void SetAt(size_t i, std::u16string s) { items_[i] = std::move(s); }
  size_t Add(std::u16string s) {
    items_.push_back(std::move(s));
    return items_.size() - 1;
  }
  void RemoveAll() { items_.clear(); }
  const std::vector<std::u16string>& items() const { return items_; }

 private:
  std::vector<std::u16string> items_;
};

class CMapStringToOb : public CObject {
  ORV_DECLARE_CLASS(CMapStringToOb)
 public:
  CMapStringToOb() = default;
  ~CMapStringToOb() override;
  CMapStringToOb(const CMapStringToOb&) = delete;
  CMapStringToOb& operator=(const CMapStringToOb&) = delete;

  void Serialize(Archive& ar) override;
  // Sets the value of key; an element replaced in a map that owns its elements is destroyed.
  void SetAt(const std::u16string& key, CObject* value);
  CObject* Lookup(const std::u16string& key) const;
  size_t GetCount() const { return items_.size(); }
  void RemoveAll();
  const std::map<std::u16string, CObject*>& items() const { return items_; }

 private:
  bool ownsElements_ = false;
  std::map<std::u16string, CObject*> items_;
};

class CMapStringToString : public CObject {
  ORV_DECLARE_CLASS(CMapStringToString)
 public:
  void Serialize(Archive& ar) override;
  void SetAt(const std::u16string& key, std::u16string value) { items_[key] = std::move(value); }
  const std::u16string* Lookup(const std::u16string& key) const;
  size_t GetCount() const { return items_.size(); }
  void RemoveAll() { items_.clear(); }
  const std::map<std::u16string, std::u16string>& items() const { return items_; }

 private:
  std::map<std::u16string, std::u16string> items_;
};

// Puts the seven standard collections into the class registry.
void RegisterCoreClasses();

#endif  // CORE_COLLECTIONS_H_
