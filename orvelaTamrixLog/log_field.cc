/*
 * Builds, copies, archives and prints a single typed log value. The makers funnel into MakeScalar,
 * which keeps the value as raw bits in value_, or MakeWithArray, which takes ownership of a buffer
 * object in array_. The type code decides which of the two is in use, and Serialize, Assign and
 * the text output rely on that. A text type must hold a CLogString, since the text getters cast to
 * it without a check. Printing goes from WriteText through AppendText to PutValueText for scalars,
 * or to the array's own AppendText.
 */
#include "orvelaTamrixLog/log_field.h"

#include <cstdio>
#include <cstring>

#include "core/archive.h"
#include "core/memfile.h"
#include "orvelaTamrixLog/log_rec.h"

ORV_IMPLEMENT_CLASS(CLogField, CObject, 0)

namespace {

// Widens through the unsigned type of the same width, so the sign does not spread into the upper
// bytes: int16_t -1 gives 0xFFFF, not 0xFFFFFFFFFFFFFFFF. The bytes beyond the value's width
// therefore stay zero, as the archive layout requires.
template <class T>
uint64_t Bits(T v) {
  using U = std::make_unsigned_t<T>;
  return static_cast<uint64_t>(static_cast<U>(v));
}

}  // namespace

CLogField::CLogField(const CLogField& other) : CObject(other) { Assign(other); }

CLogField::~CLogField() = default;

// Drops both forms of the value, so a field that changes type keeps nothing of the old one. An
// array type must be given a new array_ afterwards.
void CLogField::ClearValue() {
  value_ = 0;
  array_.reset();
}

CLogField::Ptr CLogField::MakeScalar(uint16_t id, uint8_t type, uint64_t value, uint8_t flags) {
  auto f = std::make_unique<CLogField>();
  f->id_ = id;
  f->flags_ = flags;
  f->type_ = type;
  f->value_ = value;
  return f;
}

CLogField::Ptr CLogField::MakeWithArray(uint16_t id, uint8_t type, std::unique_ptr<CLogArray> array,
                                        uint8_t flags) {
  auto f = std::make_unique<CLogField>();
  f->id_ = id;
  f->flags_ = flags;
  f->type_ = type;
  f->array_ = std::move(array);
  return f;
}

// --- makers -------------------------------------------------------------------

CLogField::Ptr CLogField::Make(uint16_t id, bool value, uint8_t flags) {
  return MakeScalar(id, kFieldBool, value ? 1 : 0, flags);
}
CLogField::Ptr CLogField::Make(uint16_t id, uint32_t value, uint8_t flags) {
  return MakeScalar(id, kFieldUInt32, value, flags);
}
CLogField::Ptr CLogField::Make(uint16_t id, int32_t value, uint8_t flags) {
  return MakeScalar(id, kFieldInt32, Bits(value), flags);
}
CLogField::Ptr CLogField::Make(uint16_t id, uint16_t value, uint8_t flags) {
  return MakeScalar(id, kFieldUInt16, value, flags);
}
CLogField::Ptr CLogField::Make(uint16_t id, int16_t value, uint8_t flags) {
  return MakeScalar(id, kFieldInt16, Bits(value), flags);
}
CLogField::Ptr CLogField::Make(uint16_t id, uint8_t value, uint8_t flags) {
  return MakeScalar(id, kFieldUInt8, value, flags);
}
CLogField::Ptr CLogField::Make(uint16_t id, int8_t value, uint8_t flags) {
  return MakeScalar(id, kFieldInt8, Bits(value), flags);
}
CLogField::Ptr CLogField::Make(uint16_t id, char value, uint8_t flags) {
  return MakeScalar(id, kFieldChar, Bits(value), flags);
}
CLogField::Ptr CLogField::Make(uint16_t id, char16_t value, uint8_t flags) {
  return MakeScalar(id, kFieldWChar, value, flags);
}
CLogField::Ptr CLogField::Make(uint16_t id, double value, uint8_t flags) {
  uint64_t bits;
  // Keeps the bit pattern instead of converting the number; PutValueText copies it back into a
  // double the same way.
  std::memcpy(&bits, &value, sizeof bits);
  return MakeScalar(id, kFieldDouble, bits, flags);
}
CLogField::Ptr CLogField::Make(uint16_t id, uint64_t value, uint8_t flags) {
  return MakeScalar(id, kFieldUInt64, value, flags);
}
CLogField::Ptr CLogField::Make(uint16_t id, int64_t value, uint8_t flags) {
  return MakeScalar(id, kFieldInt64, Bits(value), flags);
}

CLogField::Ptr CLogField::Make(uint16_t id, const char* text, uint8_t flags) {
  return MakeWithArray(id, kFieldText, std::make_unique<CLogString>(text), flags);
}
CLogField::Ptr CLogField::Make(uint16_t id, std::string_view text, uint8_t flags) {
  return MakeWithArray(id, kFieldText, std::make_unique<CLogString>(text), flags);
}
CLogField::Ptr CLogField::Make(uint16_t id, const char16_t* text, uint8_t flags) {
  return MakeWithArray(id, kFieldWideText, std::make_unique<CLogString>(text), flags);
}
CLogField::Ptr CLogField::Make(uint16_t id, std::u16string_view text, uint8_t flags) {
  return MakeWithArray(id, kFieldWideText, std::make_unique<CLogString>(text), flags);
}
CLogField::Ptr CLogField::Make(uint16_t id, const std::u16string& text, uint8_t flags) {
  return Make(id, std::u16string_view(text), flags);
}

bool CLogField::ReuseAsText(uint16_t id, std::u16string_view text, uint8_t flags) {
  // Another class would serialize as itself, not as the field Make gives.
  if (GetRuntimeClass() != RuntimeClassOf<CLogField>() || type_ != kFieldWideText) return false;
  if (array_->GetRuntimeClass() != RuntimeClassOf<CLogString>()) return false;
  // The text is replaced before id_ and flags_ are touched, so a buffer that is too small leaves
  // the field as it was.
  if (!static_cast<CLogString&>(*array_).ReplaceText(text)) return false;
  id_ = id;
  flags_ = flags;
  value_ = 0;
  return true;
}

CLogField::Ptr CLogField::MakeArray(uint16_t id, const uint8_t* data, size_t count, uint8_t flags) {
  // The last constructor argument follows the element width: 1, 2 or 4 bytes in the three
  // MakeArray versions.
  return MakeWithArray(id, kFieldArrayUInt8, std::make_unique<CLogArray>(data, count, 1), flags);
}
CLogField::Ptr CLogField::MakeArray(uint16_t id, const uint16_t* data, size_t count,
                                    uint8_t flags) {
  return MakeWithArray(id, kFieldArrayUInt16, std::make_unique<CLogArray>(data, count, 2), flags);
}
CLogField::Ptr CLogField::MakeArray(uint16_t id, const uint32_t* data, size_t count,
                                    uint8_t flags) {
  return MakeWithArray(id, kFieldArrayUInt32, std::make_unique<CLogArray>(data, count, 4), flags);
}

CLogField::Ptr CLogField::Make(uint16_t id, std::unique_ptr<CLogArray> array, uint8_t elementType,
                               uint8_t flags) {
  // Both character types end up as text: kFieldWChar 0x03 becomes 0x83 and kFieldChar 0x23 becomes
  // 0xA3, and each gives 3 under kFieldBaseMask. Passing a type that already has the array bit
  // changes nothing.
  uint8_t type = elementType | kFieldArrayBit;
  bool text = (type & kFieldBaseMask) == kFieldWChar;
  if (array == nullptr) {
    array = text ? std::make_unique<CLogString>() : std::make_unique<CLogArray>();
  } else if (text && !array->IsKindOf(RuntimeClassOf<CLogString>())) {
    // A text field always holds a string, so its text form and copies follow the type.
    auto s = std::make_unique<CLogString>();
    s->Assign(*array);
    array = std::move(s);
  }
  return MakeWithArray(id, type, std::move(array), flags);
}

CLogField::Ptr CLogField::Adopt(uint16_t id, char*& text, uint8_t flags) {
  // Selects the release function for the adopted buffer: 1 for one from LogBufferAlloc, 0 for one
  // to be released with free. A wrong flag would hand the buffer to the wrong allocator.
  uint8_t allocator = (flags & kFieldGeneralAlloc) ? 1 : 0;
  return MakeWithArray(id, kFieldText, CLogString::Adopt(text, allocator), flags);
}
CLogField::Ptr CLogField::Adopt(uint16_t id, char16_t*& text, uint8_t flags) {
  uint8_t allocator = (flags & kFieldGeneralAlloc) ? 1 : 0;
  return MakeWithArray(id, kFieldWideText, CLogString::Adopt(text, allocator), flags);
}
CLogField::Ptr CLogField::AdoptArray(uint16_t id, uint8_t*& data, uint16_t count, uint8_t flags) {
  // Here the last argument is the allocator code, not the element width, so it is 1 for all three
  // element types.
  return MakeWithArray(id, kFieldArrayUInt8, CLogArray::Adopt(data, count, 1), flags);
}
CLogField::Ptr CLogField::AdoptArray(uint16_t id, uint16_t*& data, uint16_t count, uint8_t flags) {
  return MakeWithArray(id, kFieldArrayUInt16, CLogArray::Adopt(data, count, 1), flags);
}
CLogField::Ptr CLogField::AdoptArray(uint16_t id, uint32_t*& data, uint16_t count, uint8_t flags) {
  return MakeWithArray(id, kFieldArrayUInt32, CLogArray::Adopt(data, count, 1), flags);
}

void CLogField::AddTextField(CLogRec& record, uint16_t id, std::string text) {
  if (text.size() > kMaxFormattedText) text.resize(kMaxFormattedText);
  record.AddField(Make(id, std::string_view(text)));
}

void CLogField::AddTextField(CLogRec& record, uint16_t id, std::u16string text) {
  // A text of 1024 units is cut to 1023, or to 1022 when unit 1023 is a high surrogate whose
  // partner was cut off.
  if (text.size() > kMaxFormattedText) {
    text.resize(kMaxFormattedText);
    // Never end on half of a surrogate pair.
    if (text.back() >= 0xD800 && text.back() <= 0xDBFF) text.pop_back();
  }
  record.AddField(Make(id, std::u16string_view(text)));
}

// --- copy, archive --------------------------------------------------------------

void CLogField::Assign(const CLogField& other) {
  // Without this check, ClearValue would free the array that is about to be copied.
  if (&other == this) return;
  id_ = other.id_;
  type_ = other.type_;
  flags_ = other.flags_;
  ClearValue();
  // The copy is built as a CLogString or a CLogArray according to the source's class, because
  // copying a string as a plain array would break the cast in GetText.
  if (other.array_ == nullptr) {
    value_ = other.value_;
  } else if (other.array_->IsKindOf(RuntimeClassOf<CLogString>())) {
    array_ = std::make_unique<CLogString>(static_cast<const CLogString&>(*other.array_));
  } else {
    array_ = std::make_unique<CLogArray>(*other.array_);
  }
}

void CLogField::Serialize(Archive& ar) {
  CObject::Serialize(ar);
  if (ar.IsStoring()) {
    ar.WriteWord(1);
    ar.WriteWord(id_);
    ar.WriteByte(type_);
    ar.WriteByte(flags_);
    // A scalar takes 8 bytes whatever its type, so a reader can step over the value without
    // knowing the type code.
    if (!IsArray()) {
      ar.WriteQWord(value_);
      return;
    }
    // The type code, not the object's class, tells the reader which layout follows.
    if (IsText()) ar.WriteWord(1);
    array_->SerializeArray(ar);
    return;
  }
  ar.ReadWord();  // layout version
  id_ = ar.ReadWord();
  type_ = ar.ReadByte();
  flags_ = ar.ReadByte();
  // The type has to be read by now: IsArray and IsText below look at type_ to choose between the
  // raw value and the class of the new array.
  ClearValue();
  if (!IsArray()) {
    value_ = ar.ReadQWord();
    return;
  }
  array_ = IsText() ? std::make_unique<CLogString>() : std::make_unique<CLogArray>();
  array_->Serialize(ar);
}

// --- text -----------------------------------------------------------------------

bool CLogField::IsEmptyText() const {
  // IsText is tested first, since array_ is null for scalars and the cast holds only for text
  // types.
  return IsText() && static_cast<const CLogString*>(array_.get())->IsEmptyText();
}

std::u16string CLogField::GetText() const {
  if (!IsText()) return {};
  return static_cast<const CLogString*>(array_.get())->GetText();
}

void CLogField::AppendText(std::string& out) {
  // Head and scalar value are built on the stack and appended at once.
  char buf[6 + kMaxValueText];
  buf[0] = '\t';
  // Bit 15 marks a header field in the text only: id 0x0012 prints as 8012, while id_ itself is
  // unchanged.
  logtext::PutHex(buf + 1, IsHeader() ? (id_ | 0x8000u) : id_, 4);
  buf[5] = '\t';
  if (IsArray()) {
    // The six bytes are TAB, four hex digits and TAB. Array text has no fixed upper length, so it
    // goes straight to out instead of through buf.
    out.append(buf, 6);
    array_->AppendText(out);
    return;
  }
  char* end = PutValueText(buf + 6, buf + sizeof buf);
  out.append(buf, static_cast<size_t>(end - buf));
}

char* CLogField::PutValueText(char* p, char* end) const {
  const bool decimal = (flags_ & kFieldDecimal) != 0;
  // Hex output shows the bits at the type's width and ignores the sign, so int8_t -1 gives 0xFF.
  // With kFieldDecimal the same value gives -1.
  auto number = [&](uint64_t unsignedValue, int64_t signedValue, bool isSigned, int hexDigits) {
    if (!decimal) {
      *p++ = '0';
      *p++ = 'x';
      return logtext::PutHex(p, unsignedValue, hexDigits);
    }
    if (isSigned && signedValue < 0) {
      *p++ = '-';
      // Subtracting from 0 in unsigned arithmetic yields the magnitude: -5 becomes 5, printed
      // after the minus sign.
      return logtext::PutDec(p, 0 - static_cast<uint64_t>(signedValue));
    }
    return logtext::PutDec(p, isSigned ? static_cast<uint64_t>(signedValue) : unsignedValue);
  };
  auto text = [&](std::string_view t) {
    std::memcpy(p, t.data(), t.size());
    return p + t.size();
  };
  // The mask removes the array bit and bit 0x20, so kFieldChar (0x23) shares the kFieldWChar case.
  switch (type_ & kFieldBaseMask) {
    case kFieldUInt32:
      return number(static_cast<uint32_t>(value_), 0, false, 8);
    case kFieldInt32:
      return number(static_cast<uint32_t>(value_), static_cast<int32_t>(value_), true, 8);
    case kFieldWChar:  // 16-bit and 8-bit characters: the (low) byte
      *p = static_cast<char>(value_ & 0xFF);
      return p + 1;
    case kFieldInt8:
      return number(static_cast<uint8_t>(value_), static_cast<int8_t>(value_), true, 2);
    case kFieldUInt8:
      return number(static_cast<uint8_t>(value_), 0, false, 2);
    case kFieldUInt16:
      return number(static_cast<uint16_t>(value_), 0, false, 4);
    case kFieldInt16:
      return number(static_cast<uint16_t>(value_), static_cast<int16_t>(value_), true, 4);
    case kFieldBool:
      return text((value_ & 0xFF) != 0 ? "true" : "false");
    case kFieldDouble: {
      double d;
      std::memcpy(&d, &value_, sizeof d);
      int n = std::snprintf(p, static_cast<size_t>(end - p), "%f", d);
      // snprintf returns the length it needed, so a result equal to the room or larger means the
      // text was cut. ERR and the 16 hex digits of the raw bits then overwrite it.
      if (n >= 0 && n < end - p) return p + n;
      p = text("ERR");
      return logtext::PutHex(p, value_, 16);
    }
    case kFieldUInt64:
    case kFieldInt64:
      return number(value_, 0, false, 16);
    default:
      // An unknown type, or kFieldNone, adds no value text; the line then ends with the TAB after
      // the id.
      return p;
  }
}

void CLogField::WriteText(CFile& file) {
  // The whole text is built first, so the file gets it in a single Write.
  std::string text;
  AppendText(text);
  file.Write(text.data(), text.size());
}
