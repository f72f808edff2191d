/*
 * Stores counted element arrays and zero-terminated strings for log fields, and turns them into
 * archive bytes and log line text. A copy, a takeover or an archive read sets count, element size
 * and buffer together, and the deleter kept beside the buffer decides how it is released. String
 * constructors fill a buffer first and hand it to TakeBuffer, while ReplaceText rewrites the
 * present one in place. On output, arrays become hex numbers and strings become ANSI text. A null
 * buffer can go with a non-zero count, so readers test the buffer before indexing it.
 */
#include "orvelaTamrixLog/log_array.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/archive.h"
#include "core/memfile.h"
#include "orvelaTamrixLog/log_format.h"
#include "platform/text.h"

ORV_IMPLEMENT_CLASS(CLogArray, CObject, 0)
ORV_IMPLEMENT_CLASS(CLogString, CLogArray, 0)

namespace {

constexpr std::string_view kNullText = "<NULL>";
constexpr std::u16string_view kNullWideText = u"<NULL>";

template <class Ch>
size_t TextLength(const Ch* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// Count with the terminating zero, cut to what the 16-bit count can hold.
size_t StringCount(size_t length) { return std::min(length + 1, kMaxLogArrayCount); }

// Tabs and line breaks inside a value would split the log line.
void ReplaceLineBreaks(char* text, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    // One byte replaces one byte, so the length computed by the caller stays valid: "a\r\nb"
    // becomes "a~~b".
    text[i] = c == '\t' ? '|' : (c == '\n' || c == '\r') ? '~' : c;
  }
}

}  // namespace

void* LogBufferAlloc(size_t bytes) { return ::operator new(bytes); }
void LogBufferFree(void* buffer) { ::operator delete(buffer); }

void LogBufferDeleter::operator()(uint8_t* p) const {
  if (fromMalloc) {
    std::free(p);
  } else {
    LogBufferFree(p);
  }
}

// --- CLogArray ----------------------------------------------------------------

CLogArray::CLogArray(const void* data, size_t count, uint8_t elementSize) {
  CopyFrom(data, count, elementSize);
}

CLogArray::CLogArray(const CLogArray& other) : CObject(other) { Assign(other); }

CLogArray::~CLogArray() = default;

void CLogArray::CopyFrom(const void* data, size_t count, uint8_t elementSize) {
  // The old buffer goes first, so data must not point into this array's own buffer.
  data_.reset();
  capacity_ = 0;
  allocatorFlag_ = 1;
  elementSize_ = elementSize;
  count_ = data == nullptr ? 0 : static_cast<uint16_t>(std::min(count, kMaxLogArrayCount));
  size_t bytes = size_t{count_} * elementSize_;
  if (bytes == 0) return;
  data_ = std::unique_ptr<uint8_t, LogBufferDeleter>(static_cast<uint8_t*>(LogBufferAlloc(bytes)));
  capacity_ = static_cast<uint32_t>(bytes);
  std::memcpy(data_.get(), data, bytes);
}

// The old buffer is released by its own deleter as the new pair moves in. The new deleter calls
// free only for flag 0; other flags lead to LogBufferFree.
void CLogArray::TakeBuffer(void* data, uint16_t count, uint8_t elementSize, uint8_t allocatorFlag) {
  data_ = std::unique_ptr<uint8_t, LogBufferDeleter>(static_cast<uint8_t*>(data),
                                                     LogBufferDeleter{allocatorFlag == 0});
  count_ = data == nullptr ? 0 : count;
  elementSize_ = elementSize;
  allocatorFlag_ = allocatorFlag;
  // An empty array keeps no buffer, yet the one handed over is owned by now, so it is released
  // here through the matching deleter.
  if (count_ == 0 || elementSize_ == 0) data_.reset();
  capacity_ = data_ == nullptr ? 0 : uint32_t{count_} * elementSize_;
}

uint8_t* CLogArray::ReuseBuffer(uint16_t count, uint8_t elementSize) {
  // The test uses capacity_, not the current count. A buffer made for 11 two-byte units (22 bytes)
  // that now holds 4 units can still take 11 again.
  if (data_ == nullptr || count == 0 || size_t{count} * elementSize > capacity_) return nullptr;
  count_ = count;
  elementSize_ = elementSize;
  // The deleter still knows where the buffer came from.
  allocatorFlag_ = 1;
  return data_.get();
}

void CLogArray::Assign(const CLogArray& other) {
  // CopyFrom releases the own buffer before it copies, so a self-assignment would read freed
  // memory.
  if (&other == this) return;
  CopyFrom(other.data_.get(), other.count_, other.elementSize_);
  count_ = other.count_;  // an array without data keeps its count
}

void CLogArray::Serialize(Archive& ar) {
  CObject::Serialize(ar);
  SerializeArray(ar);
}

void CLogArray::SerializeArray(Archive& ar) {
  if (ar.IsStoring()) {
    ar.WriteWord(1);
    ar.WriteWord(count_);
    ar.WriteByte(elementSize_);
    ar.WriteByte(allocatorFlag_);
    if (data_ != nullptr) ar.WriteRaw(data_.get(), size_t{count_} * elementSize_);
    return;
  }
  ar.ReadWord();  // layout version
  uint16_t count = ar.ReadWord();
  uint8_t elementSize = ar.ReadByte();
  uint8_t allocatorFlag = ar.ReadByte();
  size_t bytes = size_t{count} * elementSize;
  // Count and element size come from the stream and can announce up to 65535 * 255 = 16711425
  // bytes, so they are checked before the old data is dropped and memory is allocated.
  ar.Require(bytes);
  data_.reset();
  capacity_ = 0;
  if (bytes != 0) {
    data_ =
        std::unique_ptr<uint8_t, LogBufferDeleter>(static_cast<uint8_t*>(LogBufferAlloc(bytes)));
    capacity_ = static_cast<uint32_t>(bytes);
    ar.ReadRaw(data_.get(), bytes);
  }
  count_ = count;
  elementSize_ = elementSize;
  // The flag is only kept for storing again. The buffer came from LogBufferAlloc whatever the flag
  // says, and its default deleter matches that.
  allocatorFlag_ = allocatorFlag;
}

void CLogArray::AppendText(std::string& out) {
  if (data_ == nullptr || count_ == 0 || elementSize_ == 0) {
    out += kNullText;
    return;
  }
  // Elements of other sizes have no text form and add nothing, not even "<NULL>".
  if (elementSize_ != 1 && elementSize_ != 2 && elementSize_ != 4) return;
  const int digits = 2 * elementSize_;
  size_t start = out.size();
  // Each element takes its digits and a separating blank, except that the first has no blank:
  // three 16-bit words need 3 * 5 - 1 = 14 characters. The loop writes through dst without growing
  // out, so this size must be exact.
  out.resize(start + size_t{count_} * (digits + 1) - 1);
  char* dst = out.data() + start;
  const uint8_t* p = data_.get();
  for (size_t i = 0; i < count_; ++i, p += elementSize_) {
    if (i != 0) *dst++ = ' ';
    // Bytes are combined least significant first, so the bytes 34 12 print as the word 1234.
    uint32_t v = p[0];
    if (elementSize_ >= 2) v |= uint32_t{p[1]} << 8;
    if (elementSize_ == 4) v |= uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    dst = logtext::PutHex(dst, v, digits);
  }
}

void CLogArray::WriteText(CFile& file) {
  std::string text;
  AppendText(text);
  file.Write(text.data(), text.size());
}

// --- CLogString ---------------------------------------------------------------

CLogString::CLogString(const char* text) : CLogString(text ? std::string_view(text) : kNullText) {}

CLogString::CLogString(std::string_view text) {
  size_t count = StringCount(text.size());
  auto* buf = static_cast<uint8_t*>(LogBufferAlloc(count));
  std::memcpy(buf, text.data(), count - 1);
  buf[count - 1] = 0;
  TakeBuffer(buf, static_cast<uint16_t>(count), 1, 1);
}

CLogString::CLogString(const char16_t* text)
    : CLogString(text ? std::u16string_view(text) : kNullWideText) {}

CLogString::CLogString(std::u16string_view text) {
  size_t count = StringCount(text.size());
  auto* buf = static_cast<char16_t*>(LogBufferAlloc(count * 2));
  std::memcpy(buf, text.data(), (count - 1) * 2);
  buf[count - 1] = 0;
  TakeBuffer(buf, static_cast<uint16_t>(count), 2, 1);
}

bool CLogString::ReplaceText(std::u16string_view text) {
  size_t count = StringCount(text.size());
  // The string may have held one-byte text before: a buffer of 8 bytes then takes up to 3 UTF-16
  // units and their zero.
  uint8_t* buf = ReuseBuffer(static_cast<uint16_t>(count), 2);
  if (buf == nullptr) return false;
  const char16_t zero = 0;
  std::memcpy(buf, text.data(), (count - 1) * 2);
  std::memcpy(buf + (count - 1) * 2, &zero, 2);
  return true;
}

std::unique_ptr<CLogString> CLogString::Adopt(char*& text, uint8_t allocatorFlag) {
  if (text == nullptr) return std::make_unique<CLogString>(kNullText);
  // The object is created before text is touched, so if this allocation throws, the caller still
  // owns the buffer.
  auto s = std::make_unique<CLogString>();
  size_t count = StringCount(TextLength(text));
  // Rewrites the existing zero, or cuts a text that is too long inside its own buffer.
  text[count - 1] = 0;
  s->TakeBuffer(text, static_cast<uint16_t>(count), 1, allocatorFlag);
  text = nullptr;
  return s;
}

std::unique_ptr<CLogString> CLogString::Adopt(char16_t*& text, uint8_t allocatorFlag) {
  if (text == nullptr) return std::make_unique<CLogString>(kNullWideText);
  auto s = std::make_unique<CLogString>();
  size_t count = StringCount(TextLength(text));
  text[count - 1] = 0;
  s->TakeBuffer(text, static_cast<uint16_t>(count), 2, allocatorFlag);
  text = nullptr;
  return s;
}

void CLogString::Serialize(Archive& ar) {
  // Calls the base of CLogArray directly, because a string puts one more version word ahead of the
  // array's own. A stored string thus starts with two words of 1 before its count.
  CObject::Serialize(ar);
  if (ar.IsStoring()) {
    ar.WriteWord(1);
  } else {
    ar.ReadWord();  // layout version
  }
  SerializeArray(ar);
}

void CLogString::AppendText(std::string& out) {
  size_t count = GetCount();
  // A string without data adds nothing here, unlike a plain array, which prints "<NULL>".
  if (!HasData() || count == 0) return;
  // At most count - 1 bytes, and nothing from behind an inner zero: bytes there
  // could carry line breaks into the file.
  size_t n = count - 1;
  if (GetElementSize() == 1) {
    char* text = reinterpret_cast<char*>(MutableData());
    if (const void* zero = std::memchr(text, 0, n)) n = static_cast<const char*>(zero) - text;
    // The stored text itself gets the replacements, as it always has.
    ReplaceLineBreaks(text, n);
    out.append(text, n);
  } else if (GetElementSize() == 2) {
    // One ANSI byte per UTF-16 unit, so the text keeps its count.
    size_t start = out.size();
    out.resize(start + n);
    char* dst = out.data() + start;
    // The units are stored least significant byte first, as the host keeps them.
    static_assert(std::endian::native == std::endian::little);
    platform::WideUnitsToAnsi(reinterpret_cast<const char16_t*>(GetData()), n, dst);
    if (const void* zero = std::memchr(dst, 0, n)) n = static_cast<const char*>(zero) - dst;
    ReplaceLineBreaks(dst, n);
    // Takes back the room reserved beyond the first zero byte.
    out.resize(start + n);
  }
}

std::u16string CLogString::GetText() const {
  std::u16string text;
  const uint8_t* p = GetData();
  if (p == nullptr) return text;
  if (GetElementSize() == 1) {
    size_t n = 0;
    while (n < GetCount() && p[n] != 0) ++n;
    return platform::AnsiToWide(std::string_view(reinterpret_cast<const char*>(p), n));
  }
  if (GetElementSize() == 2) {
    for (size_t i = 0; i < GetCount(); ++i) {
      char16_t c = static_cast<char16_t>(p[2 * i] | p[2 * i + 1] << 8);
      if (c == 0) break;
      text.push_back(c);
    }
  }
  return text;
}

bool CLogString::IsEmptyText() const {
  const uint8_t* p = GetData();
  if (p == nullptr || GetCount() == 0) return true;
  // Looks at the first unit only, so a text that begins with a zero counts as empty whatever
  // follows, as in GetText.
  return GetElementSize() == 2 ? (p[0] | p[1]) == 0 : p[0] == 0;
}
