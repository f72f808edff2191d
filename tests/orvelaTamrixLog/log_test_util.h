// Byte helpers shared by the log tests.
#ifndef TESTS_ORVELATAMRIXLOG_LOG_TEST_UTIL_H_
#define TESTS_ORVELATAMRIXLOG_LOG_TEST_UTIL_H_

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/archive.h"
#include "core/memfile.h"

using Bytes = std::vector<uint8_t>;

// Concatenates pieces: numbers are bytes, texts their characters.
class ByteBuilder {
 public:
  ByteBuilder& B(std::initializer_list<int> bytes) {
    for (int b : bytes) out_.push_back(static_cast<uint8_t>(b));
    return *this;
  }
  ByteBuilder& W(uint16_t v) { return B({v & 0xFF, v >> 8}); }
  ByteBuilder& D(uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  ByteBuilder& Q(uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  ByteBuilder& Text(std::string_view s) {
    out_.insert(out_.end(), s.begin(), s.end());
    return *this;
  }
  // A UTF-16 archive string (short form).
  ByteBuilder& Str(std::u16string_view s) {
    B({0xFF, 0xFE, 0xFF, static_cast<int>(s.size())});
    for (char16_t c : s) W(c);
    return *this;
  }
  // A new class record: FFFF schema 0, name.
  ByteBuilder& NewClass(std::string_view name) {
    W(0xFFFF).W(0).W(static_cast<uint16_t>(name.size()));
    return Text(name);
  }
  ByteBuilder& Add(const Bytes& b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  Bytes Done() const { return out_; }

 private:
  Bytes out_;
};

inline Bytes Contents(const CMemFile& f) {
  return Bytes(f.GetBuffer(), f.GetBuffer() + f.GetLength());
}

// The bytes of o's own Serialize (no class information).
inline Bytes Store(CObject& o) {
  CMemFile f;
  {
    Archive ar(f, Archive::kStore);
    o.Serialize(ar);
  }
  return Contents(f);
}

// Reads a T by its own Serialize from bytes; *left gets the unread byte count.
template <class T>
std::unique_ptr<T> Load(const Bytes& bytes, uint64_t* left = nullptr) {
  CMemFile f;
  f.Write(bytes.data(), bytes.size());
  f.SeekToBegin();
  Archive ar(f, Archive::kLoad);
  auto o = std::make_unique<T>();
  o->Serialize(ar);
  if (left != nullptr) *left = ar.Remaining();
  return o;
}

inline Bytes StoreObject(const CObject* o) {
  CMemFile f;
  {
    Archive ar(f, Archive::kStore);
    ar.WriteObject(o);
  }
  return Contents(f);
}

inline std::unique_ptr<CObject> LoadObject(const Bytes& bytes) {
  CMemFile f;
  f.Write(bytes.data(), bytes.size());
  f.SeekToBegin();
  Archive ar(f, Archive::kLoad);
  return ar.ReadObject();
}

inline std::string AsString(const Bytes& b) { return std::string(b.begin(), b.end()); }

#endif  // TESTS_ORVELATAMRIXLOG_LOG_TEST_UTIL_H_
