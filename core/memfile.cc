#include "core/memfile.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/memory.h"

namespace {

// A read-once stream reads in steps of this size, and gives memory back once
// a step lies behind the position.
constexpr size_t kReleaseStep = 2 * 1024 * 1024;
// What a read-once stream keeps behind the position for a reader that steps
// back: an archive puts back what it buffered but did not use (4 KiB).
constexpr uint64_t kKeptBehind = 64 * 1024;

}  // namespace

CMemFile::CMemFile(uint32_t growBytes) : growBytes_(growBytes == 0 ? 1024 : growBytes) {}

CMemFile::~CMemFile() { std::free(buffer_); }

void CMemFile::Reallocate(uint64_t newSize) {
  if (newSize > SIZE_MAX) throw FileError(FileError::kDiskFull);
  if (newSize >= platform::kLargeBlockBytes && newSize > bufferSize_) {
    MoveToLargeBlock(static_cast<size_t>(newSize));
    return;
  }
  void* p = std::realloc(buffer_, static_cast<size_t>(newSize));
  if (p == nullptr && newSize != 0) throw FileError(FileError::kDiskFull);
  buffer_ = static_cast<uint8_t*>(p);
  bufferSize_ = newSize;
}

// A large block gets its hint before anything is written to it, which rules
// out realloc (it copies into the new block itself); only the contents move,
// not the rest of the old block.
void CMemFile::MoveToLargeBlock(size_t newSize) {
  auto* p = static_cast<uint8_t*>(std::malloc(newSize));
  if (p == nullptr) throw FileError(FileError::kDiskFull);
  platform::AdviseLargeBlock(p, newSize);
  if (length_ != 0) std::memcpy(p, buffer_, static_cast<size_t>(length_));
  std::free(buffer_);
  buffer_ = p;
  bufferSize_ = newSize;
}

void CMemFile::GrowFile(uint64_t needed) {
  if (needed <= bufferSize_) return;
  uint64_t step = growBytes_;
  uint64_t newSize = (needed + step - 1) / step * step;
  // Whole steps as the panel grows its streams, but never less than half the
  // current size again: a stream filled by many small writes (a log flush, a
  // list of a hundred thousand objects) would otherwise copy itself each step.
  uint64_t geometric = bufferSize_ + bufferSize_ / 2;
  if (newSize < geometric) newSize = (geometric + step - 1) / step * step;
  Reallocate(newSize);
}

void CMemFile::Write(const void* data, size_t n) {
  if (n == 0) return;
  uint64_t end = position_ + n;
  if (end < position_) throw FileError(FileError::kDiskFull);
  if (end > bufferSize_) GrowFile(end);
  if (position_ > length_) std::memset(buffer_ + length_, 0, position_ - length_);
  std::memcpy(buffer_ + position_, data, n);
  position_ = end;
  if (position_ > length_) length_ = position_;
}

size_t CMemFile::Read(void* data, size_t n) {
  if (position_ >= length_) return 0;
  uint64_t avail = length_ - position_;
  size_t count = n < avail ? n : static_cast<size_t>(avail);
  if (count == 0) return 0;
  if (!readOnce_) {
    std::memcpy(data, buffer_ + position_, count);
    position_ += count;
    return count;
  }
  // In steps, so that a large block read at once (a file's contents) gives
  // memory back while it is being copied.
  auto* out = static_cast<uint8_t*>(data);
  for (size_t done = 0; done < count;) {
    size_t step = std::min(count - done, kReleaseStep);
    std::memcpy(out + done, buffer_ + position_, step);
    position_ += step;
    done += step;
    ReleaseRead();
  }
  return count;
}

void CMemFile::ReleaseRead() {
  if (position_ < released_ + kKeptBehind + kReleaseStep) return;
  uint64_t upTo = position_ - kKeptBehind;
  released_ += platform::ReleaseBlockPages(buffer_ + released_, upTo - released_);
}

uint64_t CMemFile::Seek(int64_t offset, SeekFrom from) {
  int64_t base = from == kBegin     ? 0
                 : from == kCurrent ? static_cast<int64_t>(position_)
                                    : static_cast<int64_t>(length_);
  int64_t target = base + offset;
  if (target < 0 || static_cast<uint64_t>(target) < released_) {
    throw FileError(FileError::kBadSeek);
  }
  position_ = static_cast<uint64_t>(target);
  return position_;
}

void CMemFile::SetLength(uint64_t length) {
  if (length > bufferSize_) GrowFile(length);
  if (length > length_) std::memset(buffer_ + length_, 0, length - length_);
  length_ = length;
  if (position_ > length_) position_ = length_;
}

uint8_t* CMemFile::ReserveTail(size_t n) {
  uint64_t end = length_ + n;
  if (end < length_) throw FileError(FileError::kDiskFull);
  if (end > bufferSize_) GrowFile(end);
  return buffer_ + length_;
}

void CMemFile::CommitTail(size_t n) {
  if (n > bufferSize_ - length_) throw FileError(FileError::kGeneric);
  length_ += n;
  position_ = length_;
}

uint8_t* CMemFile::Detach() {
  uint8_t* p = buffer_;
  buffer_ = nullptr;
  bufferSize_ = length_ = position_ = released_ = 0;
  readOnce_ = false;
  return p;
}

void CMemFile::Clear() { std::free(Detach()); }
