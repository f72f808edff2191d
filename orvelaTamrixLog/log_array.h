// Array values of log fields: CLogArray (bytes, 16-bit or 32-bit words) and
// CLogString (8-bit ANSI or UTF-16 text with its terminating zero).
//
//   CLogArray  := word 1, count:word, elementSize:byte, allocatorFlag:byte,
//                 raw[count * elementSize]        -- only when both are non-zero
//   CLogString := word 1, CLogArray
//
// An array is owned by its field and used by one thread at a time.
#ifndef ORVELATAMRIXLOG_LOG_ARRAY_H_
#define ORVELATAMRIXLOG_LOG_ARRAY_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/object.h"

class CFile;

// The general allocator of array buffers. A buffer handed over to an array
// with allocator flag 1 must come from LogBufferAlloc; with flag 0 from malloc.
void* LogBufferAlloc(size_t bytes);
void LogBufferFree(void* buffer);

// Releases an array buffer the way it was allocated, whatever allocator flag a
// stream announced for it.
struct LogBufferDeleter {
  bool fromMalloc = false;
  void operator()(uint8_t* p) const;
};

// Most elements an array holds: the count is a 16-bit word.
constexpr size_t kMaxLogArrayCount = 0xFFFF;

class CLogArray : public CObject {
  ORV_DECLARE_CLASS(CLogArray)
 public:
  CLogArray() = default;
  // Copies count elements of elementSize bytes (allocator flag 1). Null data or
  // a count above kMaxLogArrayCount keeps no data or the first elements.
  CLogArray(const void* data, size_t count, uint8_t elementSize);
  CLogArray(const CLogArray& other);
  CLogArray& operator=(const CLogArray&) = delete;
  ~CLogArray() override;

  // Takes `data` over without copying; allocatorFlag 1: from LogBufferAlloc,
  // 0: from malloc. Sets the caller's pointer to null.
  template <class T>
  static std::unique_ptr<CLogArray> Adopt(T*& data, uint16_t count, uint8_t allocatorFlag) {
    auto a = std::make_unique<CLogArray>();
    a->TakeBuffer(data, count, sizeof(T), allocatorFlag);
    data = nullptr;
    return a;
  }

  void Serialize(Archive& ar) override;
  // Makes this a deep copy of other (allocator flag 1).
  virtual void Assign(const CLogArray& other);
  // Appends the text form to out; strings may rewrite their own tabs and line breaks.
  virtual void AppendText(std::string& out);
  void WriteText(CFile& file);

  uint16_t GetCount() const { return count_; }
  uint8_t GetElementSize() const { return elementSize_; }
  uint8_t GetAllocatorFlag() const { return allocatorFlag_; }
  const uint8_t* GetData() const { return data_.get(); }
  bool HasData() const { return data_ != nullptr; }

 protected:
  // The array's fields without the leading word of a string.
  void SerializeArray(Archive& ar);
  void TakeBuffer(void* data, uint16_t count, uint8_t elementSize, uint8_t allocatorFlag);
  void CopyFrom(const void* data, size_t count, uint8_t elementSize);
  uint8_t* MutableData() { return data_.get(); }
  // The buffer, holding count elements of elementSize bytes from now on (and
  // allocator flag 1, as a copy gets), when it has room for them; else null
  // and nothing changes.
  uint8_t* ReuseBuffer(uint16_t count, uint8_t elementSize);

 private:
  friend class CLogField;  // writes the layout its type code names

  uint16_t count_ = 0;
  uint8_t elementSize_ = 0;
  uint32_t capacity_ = 0;  // bytes of data_, which a shorter reuse leaves unused
  std::unique_ptr<uint8_t, LogBufferDeleter> data_;
  // 1: allocated by the array itself; 0: taken over from malloc. Kept as the
  // stream gave it so that a record is re-encoded unchanged.
  uint8_t allocatorFlag_ = 1;
};

class CLogString : public CLogArray {
  ORV_DECLARE_CLASS(CLogString)
 public:
  CLogString() = default;
  // Copies the text and its terminating zero; null gives "<NULL>". Texts longer
  // than kMaxLogArrayCount - 1 units keep their beginning.
  explicit CLogString(const char* text);
  explicit CLogString(std::string_view text);
  explicit CLogString(const char16_t* text);
  explicit CLogString(std::u16string_view text);
  CLogString(const CLogString& other) = default;

  // Takes a zero-terminated text over (see CLogArray::Adopt for the flag).
  static std::unique_ptr<CLogString> Adopt(char*& text, uint8_t allocatorFlag);
  static std::unique_ptr<CLogString> Adopt(char16_t*& text, uint8_t allocatorFlag);

  // Puts text (UTF-16, cut as the constructor cuts it) in place of this
  // string's own when the buffer has room for it and its zero; false, and
  // nothing changes, otherwise. Lets a written record be reused.
  bool ReplaceText(std::u16string_view text);

  void Serialize(Archive& ar) override;
  void AppendText(std::string& out) override;

  // The text without its terminating zero (up to the first zero), as UTF-16.
  std::u16string GetText() const;
  bool IsEmptyText() const;
};

#endif  // ORVELATAMRIXLOG_LOG_ARRAY_H_
