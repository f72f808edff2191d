// One typed, numbered field of a log record.
//
//   CLogField := word 1, id:word, type:byte, flags:byte,
//                ( CLogString | CLogArray     -- type & 0x80; a string when (type & 0x5F) == 3
//                | raw[8] )                   -- the value, little-endian, zero beyond its width
//
// Text form (appended to a record line): TAB, 4 hex digits of the id (bit 15
// set for a header field), TAB, then the value text of the type.
//
// A field is owned by its record and used by one thread at a time.
#ifndef ORVELATAMRIXLOG_LOG_FIELD_H_
#define ORVELATAMRIXLOG_LOG_FIELD_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/object.h"
#include "orvelaTamrixLog/log_array.h"
#include "orvelaTamrixLog/log_format.h"

class CFile;
class CLogRec;

// Value type codes.
enum LogFieldType : uint8_t {
  kFieldNone = 0,
  kFieldUInt32 = 1,
  kFieldInt32 = 2,
  kFieldWChar = 3,
  kFieldInt8 = 4,
  kFieldUInt8 = 5,
  kFieldUInt16 = 6,
  kFieldInt16 = 7,
  kFieldBool = 8,
  kFieldDouble = 9,
  kFieldUInt64 = 10,
  kFieldInt64 = 11,
  kFieldChar = 0x23,
  kFieldArrayUInt32 = 0x81,
  kFieldWideText = 0x83,
  kFieldArrayUInt8 = 0x85,
  kFieldArrayUInt16 = 0x86,
  kFieldText = 0xA3,
};
constexpr uint8_t kFieldArrayBit = 0x80;
constexpr uint8_t kFieldBaseMask = 0x5F;

// Field flags.
constexpr uint8_t kFieldHeader = 0x01;        // describes the source, not the event
constexpr uint8_t kFieldGeneralAlloc = 0x02;  // an adopted text came from LogBufferAlloc
constexpr uint8_t kFieldDecimal = 0x40;       // numbers in decimal instead of hex

// Room for the text of a scalar value: "%f" of the largest double is 317 bytes.
constexpr size_t kMaxValueText = 512;

// Longest text AddFormattedText keeps (bytes or UTF-16 units).
constexpr size_t kMaxFormattedText = 1023;

class CLogField : public CObject {
  ORV_DECLARE_CLASS(CLogField)
 public:
  using Ptr = std::unique_ptr<CLogField>;

  CLogField() = default;
  CLogField(const CLogField& other);
  CLogField& operator=(const CLogField&) = delete;
  ~CLogField() override;

  // Field makers: one per value type; each returns a new field.
  static Ptr Make(uint16_t id, bool value, uint8_t flags = 0);
  static Ptr Make(uint16_t id, uint32_t value, uint8_t flags = 0);
  static Ptr Make(uint16_t id, int32_t value, uint8_t flags = 0);
  static Ptr Make(uint16_t id, uint16_t value, uint8_t flags = 0);
  static Ptr Make(uint16_t id, int16_t value, uint8_t flags = 0);
  static Ptr Make(uint16_t id, uint8_t value, uint8_t flags = 0);
  static Ptr Make(uint16_t id, int8_t value, uint8_t flags = 0);
  static Ptr Make(uint16_t id, char value, uint8_t flags = 0);
  static Ptr Make(uint16_t id, char16_t value, uint8_t flags = 0);
  static Ptr Make(uint16_t id, double value, uint8_t flags = 0);
  static Ptr Make(uint16_t id, uint64_t value, uint8_t flags = 0);
  static Ptr Make(uint16_t id, int64_t value, uint8_t flags = 0);
  // Texts are copied with their terminating zero; a null pointer gives "<NULL>".
  static Ptr Make(uint16_t id, const char* text, uint8_t flags = 0);
  static Ptr Make(uint16_t id, std::string_view text, uint8_t flags = 0);
  static Ptr Make(uint16_t id, const char16_t* text, uint8_t flags = 0);
  static Ptr Make(uint16_t id, std::u16string_view text, uint8_t flags = 0);
  static Ptr Make(uint16_t id, const std::u16string& text, uint8_t flags = 0);
  // Arrays of count elements are copied (count is cut to kMaxLogArrayCount).
  static Ptr MakeArray(uint16_t id, const uint8_t* data, size_t count, uint8_t flags = 0);
  static Ptr MakeArray(uint16_t id, const uint16_t* data, size_t count, uint8_t flags = 0);
  static Ptr MakeArray(uint16_t id, const uint32_t* data, size_t count, uint8_t flags = 0);
  // Takes an existing array; the type is elementType with bit 0x80 (null: an empty array).
  static Ptr Make(uint16_t id, std::unique_ptr<CLogArray> array, uint8_t elementType,
                  uint8_t flags = 0);

  // Adopting makers: keep the buffer without copying and set the caller's
  // pointer to null. A text is released with LogBufferFree when flags has
  // kFieldGeneralAlloc, else with free; an array buffer always comes from
  // LogBufferAlloc.
  static Ptr Adopt(uint16_t id, char*& text, uint8_t flags = 0);
  static Ptr Adopt(uint16_t id, char16_t*& text, uint8_t flags = 0);
  static Ptr AdoptArray(uint16_t id, uint8_t*& data, uint16_t count, uint8_t flags = 0);
  static Ptr AdoptArray(uint16_t id, uint16_t*& data, uint16_t count, uint8_t flags = 0);
  static Ptr AdoptArray(uint16_t id, uint32_t*& data, uint16_t count, uint8_t flags = 0);

  // Formats printf-style (log_format.h), keeps at most kMaxFormattedText bytes of
  // ANSI text and adds the result to record as an 8-bit text field (0xA3).
  template <class... Args>
  static void AddFormattedText(CLogRec& record, uint16_t id, const char* format,
                               const Args&... args) {
    AddTextField(record, id, FormatText(format, args...));
  }
  // The same with a UTF-16 result (0x83, at most kMaxFormattedText units).
  template <class... Args>
  static void AddFormattedText(CLogRec& record, uint16_t id, const char16_t* format,
                               const Args&... args) {
    AddTextField(record, id, FormatText(format, args...));
  }

  // Makes this field what Make(id, text, flags) makes, in this field's own
  // UTF-16 text buffer; false, and nothing changes, when this is not such a
  // field or its buffer is too small.
  bool ReuseAsText(uint16_t id, std::u16string_view text, uint8_t flags);

  void Serialize(Archive& ar) override;
  // Makes this a deep copy of other.
  virtual void Assign(const CLogField& other);
  // Appends the text form (TAB id TAB value); 8-bit texts get their tabs and
  // line breaks replaced in place.
  virtual void AppendText(std::string& out);
  void WriteText(CFile& file);

  uint16_t GetId() const { return id_; }
  uint8_t GetType() const { return type_; }
  uint8_t GetFlags() const { return flags_; }
  bool IsHeader() const { return (flags_ & kFieldHeader) != 0; }
  bool IsArray() const { return (type_ & kFieldArrayBit) != 0; }
  bool IsText() const { return IsArray() && (type_ & kFieldBaseMask) == kFieldWChar; }
  // True for a text field whose text is empty.
  bool IsEmptyText() const;
  // The 8 value bytes as a little-endian number (0 for arrays).
  uint64_t GetValue() const { return value_; }
  const CLogArray* GetArray() const { return array_.get(); }
  // The text of a text field as UTF-16; empty for other types.
  std::u16string GetText() const;

 private:
  static void AddTextField(CLogRec& record, uint16_t id, std::string text);
  static void AddTextField(CLogRec& record, uint16_t id, std::u16string text);
  static Ptr MakeScalar(uint16_t id, uint8_t type, uint64_t value, uint8_t flags);
  static Ptr MakeWithArray(uint16_t id, uint8_t type, std::unique_ptr<CLogArray> array,
                           uint8_t flags);
  void ClearValue();
  // Writes the text of a scalar value at p (room up to end); returns its end.
  char* PutValueText(char* p, char* end) const;

  uint16_t id_ = 0;
  uint8_t type_ = kFieldNone;
  uint64_t value_ = 0;                // scalar types
  std::unique_ptr<CLogArray> array_;  // array types; never null for them
  uint8_t flags_ = 0;
};

#endif  // ORVELATAMRIXLOG_LOG_FIELD_H_
