/*
 * Puts the panel's open flags and error causes on top of the platform file. CDiskFile::Open
 * translates the flags, tries once and reports failure by its return value; the stream operations
 * pass their platform result through Check, which turns a failure into a thrown FileError.
 * CD_CFile::Open overrides the requested sharing and repeats that single try while another open
 * holds the file.
 */
#include "cd_tools/disk_file_stream.h"

#include "platform/clock.h"
#include "platform/text.h"

namespace {

using platform::FsCause;
using platform::FsError;
using platform::FsResult;

// Only the bits of kShareMask count. Values without a case of their own, such as 0x50, also end up
// exclusive, the strictest mode.
platform::ShareMode ShareModeOf(uint32_t flags) {
  switch (flags & kShareMask) {
    case kShareDenyNone:
      return platform::ShareMode::kDenyNone;
    case kShareDenyWrite:
      return platform::ShareMode::kDenyWrite;
    case kShareDenyRead:
      return platform::ShareMode::kDenyRead;
    default:  // exclusive, and compatibility mode, which the panel treats alike
      return platform::ShareMode::kExclusive;
  }
}

void Check(const FsResult& result) {
  if (!result.ok()) throw FileError(FileErrorCause(result), result.osError);
}

const char16_t* CauseText(FileError::Cause cause) {
  switch (cause) {
    case FileError::kFileNotFound:
      return u"file not found";
    case FileError::kBadPath:
      return u"bad path";
    case FileError::kAccessDenied:
      return u"access denied";
    case FileError::kBadSeek:
      return u"bad seek";
    case FileError::kHardIO:
      return u"hardware I/O error";
    case FileError::kSharingViolation:
      return u"sharing violation";
    case FileError::kDiskFull:
      return u"disk full";
    case FileError::kEndOfFile:
      return u"end of file";
    default:
      return u"file error";
  }
}

}  // namespace

// Several platform errors share one cause, so the system error number is kept beside it in
// FileError. kIo leaves the switch, and there the result's own cause separates a full disk from a
// hardware error.
FileError::Cause FileErrorCause(const FsResult& result) {
  switch (result.error) {
    case FsError::kNone:
      return FileError::kGeneric;
    case FsError::kRefused:
      return FileError::kBadPath;
    case FsError::kNotFound:
      return FileError::kFileNotFound;
    case FsError::kExists:
    case FsError::kAccessDenied:
    case FsError::kNotEmpty:
      return FileError::kAccessDenied;
    case FsError::kSharingViolation:
      return FileError::kSharingViolation;
    case FsError::kTooLarge:
      return FileError::kDiskFull;
    case FsError::kIo:
      break;
  }
  return result.cause == FsCause::kDiskFull ? FileError::kDiskFull : FileError::kHardIO;
}

std::u16string DescribeFileError(const FileError& error) {
  std::u16string text = CauseText(error.cause());
  if (error.osError() != 0) {
    // FileError keeps no platform result, so one is rebuilt around the system error number just to
    // obtain its text.
    FsResult r{FsError::kIo, platform::PathVerdict::kOk, error.osError(), FsCause::kOther};
    text += u", " + platform::DescribeResult(r);
  }
  return text;
}

bool CDiskFile::Open(std::u16string_view path, uint32_t flags, FileError* error) {
  platform::FileOpenMode mode;
  uint32_t access = flags & kModeAccessMask;
  // Read is 0, not a bit, so access is compared as a value: 0 reads, 1 writes, 2 does both. Flags
  // 0x1001 create or empty a file for writing; 0x3001 keep existing contents.
  mode.read = access != kModeWrite;
  mode.write = access == kModeWrite || access == kModeReadWrite;
  mode.create = (flags & kModeCreate) != 0;
  mode.truncate = mode.create && (flags & kModeNoTruncate) == 0;
  mode.share = ShareModeOf(flags);
  FsResult r = file_.Open(path, mode);
  if (!r.ok() && error != nullptr) *error = FileError(FileErrorCause(r), r.osError);
  return r.ok();
}

void CDiskFile::Write(const void* data, size_t n) { Check(file_.Write(data, n)); }

size_t CDiskFile::Read(void* data, size_t n) {
  size_t got = 0;
  Check(file_.Read(data, n, &got));
  return got;
}

uint64_t CDiskFile::Seek(int64_t offset, SeekFrom from) {
  uint64_t position = 0;
  FsResult r = file_.Seek(offset, static_cast<int>(from), &position);
  // Singled out before Check because FileErrorCause has no mapping to kBadSeek.
  if (!r.ok() && r.cause == FsCause::kInvalidArgument)
    throw FileError(FileError::kBadSeek, r.osError);
  Check(r);
  return position;
}

uint64_t CDiskFile::GetPosition() const {
  uint64_t position = 0;
  Check(file_.Position(&position));
  return position;
}

uint64_t CDiskFile::GetLength() const {
  uint64_t length = 0;
  Check(file_.Length(&length));
  return length;
}

void CDiskFile::SetLength(uint64_t length) { Check(file_.SetLength(length)); }

bool CD_CFile::Open(std::u16string_view path, uint32_t flags, FileError* error) {
  uint32_t access = flags & kModeAccessMask;
  if (access == kModeRead) {
    flags = (flags & ~kShareMask) | kShareDenyNone;
  } else if (access == kModeWrite || access == kModeReadWrite) {
    flags = (flags & ~kShareMask) | kShareExclusive;
  }
  FileError last(FileError::kGeneric);
  // Attempt 0 runs without a pause, so there are at most 1001 tries and 1000 pauses of 100 ms,
  // about 100 s in all, with no wait after the last try.
  for (int attempt = 0; attempt <= kMaxRetries; ++attempt) {
    if (attempt > 0) platform::Sleep(kRetryPauseMs);
    // The qualified call reaches the single-try version; an unqualified one would call this
    // override again.
    if (CDiskFile::Open(path, flags, &last)) return true;
    if (last.cause() != FileError::kSharingViolation) break;
  }
  if (error != nullptr) *error = last;
  return false;
}
