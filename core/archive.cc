/*
 * Turns values and object graphs into a little-endian byte stream and back, through one buffer
 * over a CFile. Put and Get carry the bytes; strings, counts, class tags and objects are built on
 * them. Classes and objects draw from one index sequence, so writer and reader must number entries
 * in the same order for back references to resolve. Loading archives on a thread are chained from
 * tLoading, which lets object deaths reach each of them. A repeated reference is answered by
 * storing the object to memory and loading it again, charged to a copy budget.
 */
#include "core/archive.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/text.h"

static_assert(std::endian::native == std::endian::little,
              "the wire format is little-endian and copied as such");

namespace {

// A tag word with its top bit set names a class, one without it an object. 0x7FFF announces a
// 32-bit tag, whose own top bit makes the same distinction.
constexpr uint16_t kNullTag = 0x0000;
constexpr uint16_t kNewClassTag = 0xFFFF;
constexpr uint16_t kClassTag = 0x8000;
constexpr uint16_t kBigObjectTag = 0x7FFF;
constexpr uint32_t kBigClassTag = 0x80000000u;
constexpr uint16_t kWideMarker = 0xFFFE;
constexpr size_t kMaxClassName = 64;
// Characters a string is read in at a time.
constexpr size_t kStringPiece = 2048;

// Restores the object schema and depth when a nested read ends, also by an error.
class NestingGuard {
 public:
  NestingGuard(uint32_t& schema, int& depth, uint32_t newSchema)
      : schema_(schema), saved_(schema), depth_(depth) {
    schema_ = newSchema;
    ++depth_;
  }
  ~NestingGuard() {
    schema_ = saved_;
    --depth_;
  }

 private:
  uint32_t& schema_;
  uint32_t saved_;
  int& depth_;
};

}  // namespace

namespace {

// The innermost archive loading on this thread (archives live on the stack
// of the pass that uses them, so they nest).
thread_local Archive* tLoading = nullptr;

// Where a repeated reference's copy is written: refuses to grow beyond what
// the pass may still spend on copies.
class CopyBuffer : public CMemFile {
 public:
  explicit CopyBuffer(uint64_t limit) : limit_(limit) {}
  void Write(const void* data, size_t n) override {
    // Testing n first keeps limit_ - n from wrapping. With limit 100 and position 90, a write of
    // 10 passes (90 > 90 is false) and one of 11 throws (90 > 89).
    if (n > limit_ || GetPosition() > limit_ - n) {
      throw ArchiveError(ArchiveError::OutOfMemory,
                         "repeated references copy more than the message holds");
    }
    CMemFile::Write(data, n);
  }

 private:
  uint64_t limit_;
};

}  // namespace

Archive::Archive(CFile& file, Mode mode, CD_CSerialize* context, size_t bufferSize)
    : file_(file), mode_(mode), context_(context), buffer_(bufferSize < 16 ? 16 : bufferSize) {
  if (mode_ != kLoad) return;
  // Fills slot 0, so that table positions match mapCount_, which starts at 1.
  loadTable_.push_back(LoadEntry{});
  const uint64_t length = file_.GetLength();
  const uint64_t position = file_.GetPosition();
  // With 300 bytes left the budget is the minimum, 1048576; with 5000000 left it is 5000000. A
  // position past the end counts as nothing left instead of wrapping.
  copyBudget_ = std::max(length > position ? length - position : 0, kMinCopyBudget);
  outerLoading_ = tLoading;
  tLoading = this;
}

// An exception must not leave a destructor, so a failed last flush goes unreported here; a caller
// that needs to know calls Close itself.
Archive::~Archive() {
  try {
    Close();
  } catch (...) {
    // The stream is being discarded with the failed pass.
  }
  if (mode_ == kLoad && tLoading == this) tLoading = outerLoading_;
}

// The next index serves as the time of death. Outer archives are told too, because an object read
// by one of them can die while an inner one is loading.
void Archive::NoteObjectGone(const CObject* object) {
  for (Archive* a = tLoading; a != nullptr; a = a->outerLoading_) {
    a->deaths_.emplace_back(object, a->mapCount_);
  }
}

// An object read under `index` is gone when its address died after the index
// was given out: until its own death no other object can have that address.
bool Archive::IsGone(uint32_t index) {
  // Folds in only the deaths noted since the last call; a later death at the same address replaces
  // the earlier one.
  for (; deathsSeen_ < deaths_.size(); ++deathsSeen_) {
    const auto& [object, when] = deaths_[deathsSeen_];
    lastDeath_[object] = when;
  }
  auto it = lastDeath_.find(loadTable_[index].object);
  // Say an object with index 4 dies when the next index is 7: 7 > 4, so it is gone. A new object
  // at that address with index 9 is not, since 7 > 9 is false.
  return it != lastDeath_.end() && it->second > index;
}

void Archive::Close() {
  if (closed_) return;
  // Set before flushing, so that a flush that throws is not tried again by the destructor.
  closed_ = true;
  if (mode_ == kStore) {
    FlushStore();
  } else if (bufEnd_ > bufPos_) {
    // The buffer reads ahead: after taking 100 of 4096 buffered bytes, the stream moves back 3996.
    file_.Seek(-static_cast<int64_t>(bufEnd_ - bufPos_), CFile::kCurrent);
    bufPos_ = bufEnd_ = 0;
  }
}

void Archive::FlushStore() {
  if (bufPos_ > 0) {
    file_.Write(buffer_.data(), bufPos_);
    bufPos_ = 0;
  }
}

void Archive::Put(const void* data, size_t n) {
  if (n == 0) return;
  if (bufPos_ + n <= buffer_.size()) {
    std::memcpy(buffer_.data() + bufPos_, data, n);
    bufPos_ += n;
    return;
  }
  // Buffered bytes go out first, or a large block written directly would overtake them.
  FlushStore();
  if (n >= buffer_.size()) {
    file_.Write(data, n);  // large blocks bypass the buffer
    return;
  }
  std::memcpy(buffer_.data(), data, n);
  bufPos_ = n;
}

size_t Archive::FillLoad() {
  bufPos_ = 0;
  bufEnd_ = file_.Read(buffer_.data(), buffer_.size());
  return bufEnd_;
}

void Archive::Get(void* data, size_t n) {
  if (n == 0) return;
  auto* out = static_cast<uint8_t*>(data);
  size_t have = bufEnd_ - bufPos_;
  if (n <= have) {
    std::memcpy(out, buffer_.data() + bufPos_, n);
    bufPos_ += n;
    return;
  }
  // Hands over the buffered rest first; a request for 8 bytes with 3 buffered takes those 3 and
  // then 5 from the stream.
  std::memcpy(out, buffer_.data() + bufPos_, have);
  bufPos_ = bufEnd_ = 0;
  out += have;
  n -= have;
  if (n >= buffer_.size()) {
    if (file_.Read(out, n) != n) throw ArchiveError(ArchiveError::EndOfData, "raw block");
    return;
  }
  // Loops because a refill may bring fewer bytes than are still needed; only an empty refill
  // counts as the end of the data.
  while (n > 0) {
    if (FillLoad() == 0) throw ArchiveError(ArchiveError::EndOfData, "primitive");
    size_t take = n < bufEnd_ ? n : bufEnd_;
    std::memcpy(out, buffer_.data(), take);
    bufPos_ = take;
    out += take;
    n -= take;
  }
}

uint64_t Archive::Remaining() const {
  uint64_t len = file_.GetLength();
  uint64_t pos = file_.GetPosition();
  // The stream position is already past the buffered bytes, so they are added separately.
  return (bufEnd_ - bufPos_) + (len > pos ? len - pos : 0);
}

void Archive::Require(uint64_t n) {
  if (Remaining() < n) throw ArchiveError(ArchiveError::EndOfData, "announced length");
}

void Archive::WriteWord(uint16_t v) { Put(&v, 2); }
void Archive::WriteDWord(uint32_t v) { Put(&v, 4); }
void Archive::WriteQWord(uint64_t v) { Put(&v, 8); }

uint8_t Archive::ReadByte() {
  if (bufPos_ < bufEnd_) return buffer_[bufPos_++];
  uint8_t v;
  Get(&v, 1);
  return v;
}

uint16_t Archive::ReadWord() {
  uint16_t v;
  Get(&v, 2);
  return v;
}

uint32_t Archive::ReadDWord() {
  uint32_t v;
  Get(&v, 4);
  return v;
}

uint64_t Archive::ReadQWord() {
  uint64_t v;
  Get(&v, 8);
  return v;
}

void Archive::WriteString(std::u16string_view s) {
  static const uint8_t kMarker[3] = {0xFF, 0xFE, 0xFF};
  Put(kMarker, 3);
  size_t n = s.size();
  // A length of 254 fits the byte, while 255 needs FF and a word, since FF is the escape. 0xFFFE
  // must take the dword form: as a word after FF it would read as the wide marker.
  if (n <= 254) {
    WriteByte(static_cast<uint8_t>(n));
  } else if (n <= 0xFFFD) {
    WriteByte(0xFF);
    WriteWord(static_cast<uint16_t>(n));
  } else {
    WriteByte(0xFF);
    WriteWord(0xFFFF);
    WriteDWord(static_cast<uint32_t>(n));
  }
  Put(s.data(), n * 2);
}

std::u16string Archive::ReadString() {
  bool wide = false;
  uint32_t length;
  // The marker FF FE FF arrives as byte FF and word 0xFFFE, after which the loop goes round once
  // more for the real length. Without the marker the characters are single bytes.
  for (;;) {
    uint8_t b = ReadByte();
    if (b < 0xFF) {
      length = b;
      break;
    }
    uint16_t w = ReadWord();
    if (w == kWideMarker) {
      if (wide) throw ArchiveError(ArchiveError::Generic, "string marker repeated");
      wide = true;
      continue;
    }
    length = w == 0xFFFF ? ReadDWord() : w;
    break;
  }
  // Comes before the reserve, so a false length cannot claim memory. The 64-bit product matters:
  // 0x80000000 * 2 would wrap to 0 in 32 bits.
  Require(wide ? uint64_t{length} * 2 : length);
  // One block of the final size, filled piece by piece as the characters are
  // read: no copy of the bytes on the side, and what the string has not yet
  // reached stays untouched while a read-once stream gives back what it has.
  std::u16string s;
  s.reserve(length);
  while (s.size() < length) {
    size_t at = s.size();
    size_t n = std::min<size_t>(length - at, kStringPiece);
    if (wide) {
      s.resize(at + n);
      Get(s.data() + at, n * 2);
    } else {
      char piece[kStringPiece];
      Get(piece, n);
      platform::AppendAnsiToWide({piece, n}, s);
    }
  }
  return s;
}

void Archive::WriteCount(uint32_t count) {
  // 0xFFFF is the escape, so a count of exactly 65535 already takes the long form.
  if (count < 0xFFFF) {
    WriteWord(static_cast<uint16_t>(count));
  } else {
    WriteWord(0xFFFF);
    WriteDWord(count);
  }
}

uint32_t Archive::ReadCount() {
  uint16_t w = ReadWord();
  return w != 0xFFFF ? w : ReadDWord();
}

// When loading, each call must be paired with one push to loadTable_, or later indices name the
// wrong entries. The limit also keeps indices clear of the class bit in a 32-bit tag.
uint32_t Archive::NextIndex() {
  if (mapCount_ > kMaxIndex) throw ArchiveError(ArchiveError::BadIndex, "index table full");
  return mapCount_++;
}

void Archive::WriteTag(uint16_t smallFlag, uint32_t bigFlag, uint32_t index) {
  // Class index 5 becomes the word 8005. Index 0x7FFF must go long, as the word 7FFF and then
  // 80007FFF for a class: in the short form, an object would look like the announcement and a
  // class like the new-class tag.
  if (index < kBigObjectTag) {
    WriteWord(static_cast<uint16_t>(smallFlag | index));
  } else {
    WriteWord(kBigObjectTag);
    WriteDWord(bigFlag | index);
  }
}

void Archive::WriteClass(const CRuntimeClass* cls) {
  if (cls->schema == kNoArchiveSchema) {
    throw ArchiveError(ArchiveError::NotSupported, cls->className);
  }
  auto it = storeMap_.find(cls);
  if (it != storeMap_.end()) {
    WriteTag(kClassTag, kBigClassTag, it->second);
    return;
  }
  size_t len = std::strlen(cls->className);
  WriteWord(kNewClassTag);
  WriteWord(cls->SchemaNumber());
  WriteWord(static_cast<uint16_t>(len));
  Put(cls->className, len);
  storeMap_.emplace(cls, NextIndex());
}

// Identity is the address, so an object must stay alive and in place while the archive stores;
// another one written later at the same address would become a back reference.
void Archive::WriteObject(const CObject* object) {
  if (object == nullptr) {
    WriteWord(kNullTag);
    return;
  }
  auto it = storeMap_.find(object);
  if (it != storeMap_.end()) {
    WriteTag(0, 0, it->second);
    return;
  }
  WriteClass(object->GetRuntimeClass());
  // Numbered before its fields, as ReadObject does, so nested objects get later indices. It also
  // turns a cycle into a back reference instead of endless recursion, though a reader refuses such
  // a reference.
  storeMap_.emplace(object, NextIndex());
  // Serialize is a read-write operation; storing leaves the object unchanged.
  const_cast<CObject*>(object)->Serialize(*this);
}

const CRuntimeClass* Archive::ReadClassTag(uint16_t word, uint32_t tag, uint32_t* schema) {
  if (word == kNewClassTag) {
    uint16_t streamSchema = ReadWord();
    uint16_t len = ReadWord();
    // The limit keeps the name within the local array; it is never terminated, so its length
    // travels with it.
    if (len >= kMaxClassName || Remaining() < len) {
      throw ArchiveError(ArchiveError::BadClass, "class name length");
    }
    char name[kMaxClassName];
    Get(name, len);
    const CRuntimeClass* cls = ClassRegistry::Find(std::string_view(name, len));
    if (cls == nullptr) {
      throw ArchiveError(ArchiveError::BadClass, "unknown class " + std::string(name, len));
    }
    if (cls->SchemaNumber() != streamSchema) {
      if (!cls->IsVersionable()) throw ArchiveError(ArchiveError::BadSchema, cls->className);
      // Remembered because later references to this class carry only its index, and their objects
      // were written with the same older or newer schema.
      schemaMap_[cls] = streamSchema;
    }
    NextIndex();
    loadTable_.push_back(LoadEntry{cls, false});
    *schema = streamSchema;
    return cls;
  }
  uint32_t index = tag & ~kBigClassTag;
  if (index == 0 || index >= mapCount_) {
    throw ArchiveError(ArchiveError::BadIndex, "class index");
  }
  const CRuntimeClass* cls = loadTable_[index].cls;
  if (cls == nullptr) throw ArchiveError(ArchiveError::BadClass, "class index names an object");
  auto it = schemaMap_.find(cls);
  *schema = it != schemaMap_.end() ? it->second : cls->SchemaNumber();
  return cls;
}

const CRuntimeClass* Archive::ReadClass(const CRuntimeClass* expected, uint32_t* schema) {
  if (expected != nullptr && expected->schema == kNoArchiveSchema) {
    throw ArchiveError(ArchiveError::NotSupported, expected->className);
  }
  uint16_t word = ReadWord();
  // Widens a short tag to the long layout: 8005 becomes 0x80000000 | 5, and object index 5 stays
  // 5. The code below then tests one class bit for both forms.
  uint32_t tag =
      word == kBigObjectTag ? ReadDWord() : ((uint32_t{word} & kClassTag) << 16) | (word & 0x7FFFu);
  if (word != kNewClassTag && (tag & kBigClassTag) == 0) {
    if (tag == 0) throw ArchiveError(ArchiveError::BadIndex, "null where a class is needed");
    throw ArchiveError(ArchiveError::BadClass, "object where a class is needed");
  }
  uint32_t streamSchema = 0;
  const CRuntimeClass* cls = ReadClassTag(word, tag, &streamSchema);
  if (expected != nullptr && !cls->IsDerivedFrom(expected)) {
    throw ArchiveError(ArchiveError::BadClass, std::string(cls->className) + " not expected");
  }
  if (schema != nullptr) *schema = streamSchema;
  return cls;
}

std::unique_ptr<CObject> Archive::ReadObject(const CRuntimeClass* expected) {
  if (expected != nullptr && expected->schema == kNoArchiveSchema) {
    throw ArchiveError(ArchiveError::NotSupported, expected->className);
  }
  // Bounds the recursion through Serialize within this archive.
  if (depth_ >= kMaxDepth) throw ArchiveError(ArchiveError::Generic, "objects nested too deep");
  uint16_t word = ReadWord();
  uint32_t tag =
      word == kBigObjectTag ? ReadDWord() : ((uint32_t{word} & kClassTag) << 16) | (word & 0x7FFFu);
  if (word != kNewClassTag && (tag & kBigClassTag) == 0) {
    if (tag == 0) return nullptr;
    return ReadReference(tag, expected);
  }
  uint32_t streamSchema = 0;
  const CRuntimeClass* cls = ReadClassTag(word, tag, &streamSchema);
  if (expected != nullptr && !cls->IsDerivedFrom(expected)) {
    throw ArchiveError(ArchiveError::BadClass, std::string(cls->className) + " not expected");
  }
  std::unique_ptr<CObject> object = cls->CreateObject();
  if (!object) throw ArchiveError(ArchiveError::OutOfMemory, cls->className);
  const uint32_t index = NextIndex();
  // Entered as incomplete before its fields are read, so nested entries number after it and a
  // reference back to it can be recognised and refused.
  loadTable_.push_back(LoadEntry{nullptr, true, object.get(), false});
  {
    NestingGuard guard(objectSchema_, depth_, streamSchema);
    object->Serialize(*this);
  }
  // Goes through the index, since nested reads append to loadTable_ and may have moved its
  // entries.
  loadTable_[index].complete = true;
  return object;
}

std::unique_ptr<CObject> Archive::ReadReference(uint32_t tag, const CRuntimeClass* expected) {
  if (tag >= mapCount_ || tag >= loadTable_.size()) {
    throw ArchiveError(ArchiveError::BadIndex, "object index");
  }
  const LoadEntry& entry = loadTable_[tag];
  if (!entry.isObject) throw ArchiveError(ArchiveError::BadIndex, "object index names a class");
  // An object cannot own a copy of itself, or of an object that holds it.
  if (!entry.complete) {
    throw ArchiveError(ArchiveError::BadIndex, "reference to an object still being read");
  }
  if (IsGone(tag)) {
    throw ArchiveError(ArchiveError::BadIndex, "reference to an object no longer held");
  }
  // The first use of the stored pointer; it must stay behind the IsGone check, as the table does
  // not own the object.
  const CRuntimeClass* cls = entry.object->GetRuntimeClass();
  if (expected != nullptr && !cls->IsDerivedFrom(expected)) {
    throw ArchiveError(ArchiveError::BadClass, std::string(cls->className) + " not expected");
  }
  return CopyOf(*entry.object);
}

// The caller has checked the class, so the copy is read without an expected one. For an object
// that stores as 400000 bytes, a budget of 1048576 allows two copies, leaving 248576, and the
// third throws.
std::unique_ptr<CObject> Archive::CopyOf(const CObject& object) {
  CopyBuffer copy(copyBudget_);
  {
    Archive out(copy, kStore, context_);
    out.WriteObject(&object);
    // Closed explicitly, because the destructor would swallow a failure of the last flush and
    // leave a truncated copy to be read.
    out.Close();
  }
  // Cannot wrap: CopyBuffer refused anything beyond the budget.
  copyBudget_ -= copy.GetLength();
  copy.SeekToBegin();
  Archive in(copy, kLoad, context_);
  return in.ReadObject();
}
