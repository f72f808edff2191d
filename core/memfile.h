// Byte streams under every archive. CFile is the stream interface the archive
// needs; CMemFile is the in-memory stream in which every message is built,
// queued, framed, received and dispatched.
#ifndef CORE_MEMFILE_H_
#define CORE_MEMFILE_H_

#include <cstddef>
#include <cstdint>

#include "core/object.h"

class CFile : public CObject {
 public:
  enum SeekFrom { kBegin = 0, kCurrent = 1, kEnd = 2 };

  // Writes all n bytes at the position or throws FileError.
  virtual void Write(const void* data, size_t n) = 0;
  // Reads up to n bytes from the position; returns the count read.
  virtual size_t Read(void* data, size_t n) = 0;
  // Returns the new position; a position before the start throws FileError.
  virtual uint64_t Seek(int64_t offset, SeekFrom from) = 0;
  virtual uint64_t GetPosition() const = 0;
  virtual uint64_t GetLength() const = 0;
  virtual void SetLength(uint64_t length) = 0;
  virtual void Close() {}

  void SeekToBegin() { Seek(0, kBegin); }
  uint64_t SeekToEnd() { return Seek(0, kEnd); }
};

// Raised by streams for a failed operation (a disk error, memory exhausted, a
// seek before the start). `cause` follows the panel's file error numbers.
class FileError {
 public:
  enum Cause {
    kGeneric = 1,
    kFileNotFound = 2,
    kBadPath = 3,
    kAccessDenied = 5,
    kBadSeek = 8,
    kHardIO = 9,
    kSharingViolation = 11,
    kDiskFull = 14,
    kEndOfFile = 15
  };
  explicit FileError(Cause cause, int osError = 0) : cause_(cause), osError_(osError) {}
  Cause cause() const { return cause_; }
  int osError() const { return osError_; }

 private:
  Cause cause_;
  int osError_;
};

class CMemFile : public CFile {
 public:
  explicit CMemFile(uint32_t growBytes = 1024);
  ~CMemFile() override;
  CMemFile(const CMemFile&) = delete;
  CMemFile& operator=(const CMemFile&) = delete;

  void Write(const void* data, size_t n) override;
  size_t Read(void* data, size_t n) override;
  uint64_t Seek(int64_t offset, SeekFrom from) override;
  uint64_t GetPosition() const override { return position_; }
  uint64_t GetLength() const override { return length_; }
  void SetLength(uint64_t length) override;

  // Direct access to the contents (valid until the next growth).
  uint8_t* GetBuffer() { return buffer_; }
  const uint8_t* GetBuffer() const { return buffer_; }
  uint64_t GetBufferSize() const { return bufferSize_; }
  uint32_t GetGrowBytes() const { return growBytes_; }
  // Room for n more bytes at the end of the contents, for a reader that
  // fills the stream in place (a socket, an archive) instead of through a
  // buffer of its own; valid until the next growth. The bytes count once
  // CommitTail adds them.
  uint8_t* ReserveTail(size_t n);
  // Adds n bytes filled in place after ReserveTail(n or more) to the length;
  // the position moves to the new end.
  void CommitTail(size_t n);
  // Hands the buffer (allocated with malloc) to the caller, who frees it; the
  // stream is empty afterwards.
  uint8_t* Detach();
  // Removes the contents and releases the buffer.
  void Clear();
  // From here on the stream is read once, front to back (a received message
  // made into its object): reading gives the memory of what lies well behind
  // the position back to the system, so the message does not stay whole while
  // the object made from it grows. Bytes given back read as zeros, and a seek
  // to before them fails (FileError kBadSeek). Ends with Detach or Clear.
  void SetReadOnce() { readOnce_ = true; }

 protected:
  // Makes room for at least `needed` bytes. The panel grows memory streams in
  // whole steps of growBytes; derived streams change the step.
  virtual void GrowFile(uint64_t needed);
  void Reallocate(uint64_t newSize);

  uint32_t growBytes_;

 private:
  void MoveToLargeBlock(size_t newSize);
  void ReleaseRead();

  uint8_t* buffer_ = nullptr;
  uint64_t bufferSize_ = 0;
  uint64_t length_ = 0;
  uint64_t position_ = 0;
  bool readOnce_ = false;
  uint64_t released_ = 0;  // read once: the memory before this offset went back
};

#endif  // CORE_MEMFILE_H_
