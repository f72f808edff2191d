// One-way sequential writer or reader of the wire's object format.
//
// Byte grammar (all numbers little-endian):
//   byte, flag (0/1), word (16), dword (32), raw block (n bytes)
//   string  := [FF FE FF] length units        -- marker present: UTF-16 units
//   length  := b (b < FF) | FF w (w < FFFE) | FF FF FF dword
//   count   := w (w < FFFF) | FF FF dword
//   objref  := 0000 (null) | index (word < 7FFF, or 7FFF dword)
//            | classref fields...              -- a new object
//   classref:= FFFF schema:word len:word name[len] (new class)
//            | 8000|c (word, c < 7FFF) | 7FFF dword(80000000|c)
// The first object of an archive takes class index 1 and object index 2.
//
// One archive per pass, used by one thread; it does not own the stream.
#ifndef CORE_ARCHIVE_H_
#define CORE_ARCHIVE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/archive_error.h"
#include "core/memfile.h"
#include "core/object.h"

class CD_CSerialize;

class Archive {
 public:
  enum Mode { kStore, kLoad };

  // Deepest object nesting a reader follows; far above any real message.
  static constexpr int kMaxDepth = 256;
  // Highest index an archive gives out.
  static constexpr uint32_t kMaxIndex = 0x3FFFFFFD;
  // What repeated references may always copy in one pass: a small message
  // naming its few objects twice must not fail for the class records that
  // every copy carries.
  static constexpr uint64_t kMinCopyBudget = 1 << 20;

  Archive(CFile& file, Mode mode, CD_CSerialize* context = nullptr, size_t bufferSize = 4096);
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  bool IsStoring() const { return mode_ == kStore; }
  bool IsLoading() const { return mode_ == kLoad; }
  CD_CSerialize* GetContext() const { return context_; }

  void WriteByte(uint8_t v) { Put(&v, 1); }
  void WriteBool(bool v) { WriteByte(v ? 1 : 0); }
  void WriteWord(uint16_t v);
  void WriteDWord(uint32_t v);
  void WriteInt(int32_t v) { WriteDWord(static_cast<uint32_t>(v)); }
  void WriteQWord(uint64_t v);
  void WriteRaw(const void* data, size_t n) { Put(data, n); }
  void WriteString(std::u16string_view s);
  void WriteCount(uint32_t count);

  uint8_t ReadByte();
  bool ReadBool() { return ReadByte() != 0; }
  uint16_t ReadWord();
  uint32_t ReadDWord();
  int32_t ReadInt() { return static_cast<int32_t>(ReadDWord()); }
  uint64_t ReadQWord();
  void ReadRaw(void* data, size_t n) { Get(data, n); }
  std::u16string ReadString();
  uint32_t ReadCount();

  // Fails with EndOfData unless at least n more bytes can be read. Readers call
  // it before allocating for a length or count that came from the stream.
  void Require(uint64_t n);
  // Bytes still readable (buffered plus what remains in the stream).
  uint64_t Remaining() const;

  void WriteObject(const CObject* object);
  // Reads one object reference; the caller owns the result (null for a null
  // reference). Every container in this system owns its elements, so a
  // repeated reference to an object already read yields a copy of it (written
  // and read back), never the object itself: two owners would free it twice.
  // The copies of one pass may hold at most as many bytes as the stream had
  // left when the pass began, or kMinCopyBudget if that is more (OutOfMemory
  // beyond), so that two-byte references cannot multiply a large object. A reference to an object
  // still being read, or to one its reader has already let go of, is refused (BadIndex).
  std::unique_ptr<CObject> ReadObject(const CRuntimeClass* expected = nullptr);
  template <class T>
  std::unique_ptr<T> ReadObjectAs() {
    return std::unique_ptr<T>(static_cast<T*>(ReadObject(RuntimeClassOf<T>()).release()));
  }

  // Class references on their own (the owning collections of the log classes).
  void WriteClass(const CRuntimeClass* cls);
  // Reads a class reference that must be `expected` or derived from it
  // (null: any); returns the class and sets *schema to its stream schema.
  const CRuntimeClass* ReadClass(const CRuntimeClass* expected, uint32_t* schema = nullptr);

  // During a class's field reading: the schema number the stream gave for it.
  uint32_t GetObjectSchema() const { return objectSchema_; }

  // Storing: hands the buffered bytes to the stream. Loading: stops reading and
  // puts the stream back right behind the last byte consumed.
  void Close();

  // Lets a test reach the end of the index range without a billion objects.
  void SkipIndicesForTesting(uint32_t next) { mapCount_ = next; }

  // Called as any object dies: a loading archive on this thread notes it, so
  // that a later reference to it cannot reach freed memory.
  static void NoteObjectGone(const CObject* object);

 private:
  struct LoadEntry {
    const CRuntimeClass* cls = nullptr;  // set for class entries
    bool isObject = false;
    const CObject* object = nullptr;  // an object entry: the object as it was read
    bool complete = false;            // its fields are all read
  };

  void Put(const void* data, size_t n);
  void Get(void* data, size_t n);
  void FlushStore();
  size_t FillLoad();
  uint32_t NextIndex();
  const CRuntimeClass* ReadClassTag(uint16_t word, uint32_t tag, uint32_t* schema);
  void WriteTag(uint16_t smallFlag, uint32_t bigFlag, uint32_t index);
  std::unique_ptr<CObject> ReadReference(uint32_t tag, const CRuntimeClass* expected);
  std::unique_ptr<CObject> CopyOf(const CObject& object);
  bool IsGone(uint32_t index);

  CFile& file_;
  Mode mode_;
  CD_CSerialize* context_;
  std::vector<uint8_t> buffer_;
  size_t bufPos_ = 0;  // store: bytes buffered; load: next byte to read
  size_t bufEnd_ = 0;  // load: bytes valid in the buffer
  bool closed_ = false;

  uint32_t mapCount_ = 1;
  std::unordered_map<const void*, uint32_t> storeMap_;
  std::vector<LoadEntry> loadTable_;  // entry 0 is null
  std::unordered_map<const CRuntimeClass*, uint32_t> schemaMap_;
  uint32_t objectSchema_ = 0xFFFFFFFFu;
  int depth_ = 0;
  // Load: objects that died on this thread, with the next index at the time
  // (noted cheaply as they die; looked at only for a repeated reference).
  std::vector<std::pair<const CObject*, uint32_t>> deaths_;
  size_t deathsSeen_ = 0;
  std::unordered_map<const CObject*, uint32_t> lastDeath_;
  uint64_t copyBudget_ = 0;          // load: bytes copies may still take
  Archive* outerLoading_ = nullptr;  // the loading archive this one interrupted on this thread
};

#endif  // CORE_ARCHIVE_H_
