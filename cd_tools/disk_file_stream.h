// Disk files as streams. CDiskFile is the platform file class: a CFile over a
// device path that opens once with the panel's open flags. CD_CFile waits out
// sharing conflicts when it opens, and is the file every transfer uses.
//
// A file object belongs to one thread at a time; CD_CFile::Open may block it
// for up to about 100 s.
#ifndef CD_TOOLS_DISK_FILE_STREAM_H_
#define CD_TOOLS_DISK_FILE_STREAM_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "core/memfile.h"
#include "platform/diskfile.h"

// The panel's open flags.
constexpr uint32_t kModeRead = 0x0000;
constexpr uint32_t kModeWrite = 0x0001;
constexpr uint32_t kModeReadWrite = 0x0002;
constexpr uint32_t kModeAccessMask = 0x0003;
constexpr uint32_t kShareCompat = 0x0000;
constexpr uint32_t kShareExclusive = 0x0010;
constexpr uint32_t kShareDenyWrite = 0x0020;
constexpr uint32_t kShareDenyRead = 0x0030;
constexpr uint32_t kShareDenyNone = 0x0040;
constexpr uint32_t kShareMask = 0x0070;
constexpr uint32_t kModeNoInherit = 0x0080;
constexpr uint32_t kModeCreate = 0x1000;
constexpr uint32_t kModeNoTruncate = 0x2000;
constexpr uint32_t kTypeBinary = 0x8000;

// The file error cause of a platform result.
FileError::Cause FileErrorCause(const platform::FsResult& result);
// "sharing violation", "file not found", ... for log records.
std::u16string DescribeFileError(const FileError& error);

class CDiskFile : public CFile {
 public:
  CDiskFile() = default;
  ~CDiskFile() override = default;
  CDiskFile(const CDiskFile&) = delete;
  CDiskFile& operator=(const CDiskFile&) = delete;

  // One try. kModeCreate makes a missing file and empties an existing one
  // unless kModeNoTruncate is given. On failure `error`, when given, receives
  // the cause.
  virtual bool Open(std::u16string_view path, uint32_t flags, FileError* error = nullptr);

  // The stream operations throw FileError.
  void Write(const void* data, size_t n) override;
  size_t Read(void* data, size_t n) override;
  uint64_t Seek(int64_t offset, SeekFrom from) override;
  uint64_t GetPosition() const override;
  uint64_t GetLength() const override;
  void SetLength(uint64_t length) override;
  void Close() override { file_.Close(); }
  bool IsOpen() const { return file_.IsOpen(); }

 protected:
  platform::DiskFile file_;
};

class CD_CFile : public CDiskFile {
 public:
  static constexpr uint32_t kRetryPauseMs = 100;
  static constexpr int kMaxRetries = 1000;

  // Read-only access opens sharing deny-none, write access exclusively,
  // whatever sharing the flags ask for. A sharing violation is waited out:
  // kRetryPauseMs between tries, at most kMaxRetries retries after the first
  // try. Any other failure returns at once.
  bool Open(std::u16string_view path, uint32_t flags, FileError* error = nullptr) override;
};

#endif  // CD_TOOLS_DISK_FILE_STREAM_H_
