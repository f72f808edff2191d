// The device store's open files: held exclusively through the tools
// library's file class, which also makes a reader of the same file wait until
// the flush has closed it.
#include "cd_tools/disk_file_stream.h"
#include "orvelaTamrixLog/log_file_store.h"
#include "platform/text.h"

namespace {

constexpr uint32_t kAppendFlags = kModeWrite | kShareExclusive | kTypeBinary;

class DeviceOutputFile : public LogOutputFile {
 public:
  DeviceOutputFile(DeviceLogFileStore& store, std::u16string key)
      : store_(store), key_(std::move(key)) {}
  ~DeviceOutputFile() override {
    file_.Close();
    store_.Released(key_);
  }
  CD_CFile& File() { return file_; }

  // Positions the file at its end; false on a file error.
  bool SeekToEnd() {
    try {
      length_ = file_.Seek(0, CFile::kEnd);
      return true;
    } catch (const FileError&) {
      return false;
    }
  }
  bool Write(std::string_view bytes) override {
    try {
      file_.Write(bytes.data(), bytes.size());
    } catch (const FileError&) {
      // Part of the bytes may be in the file; the length is asked again.
      try {
        length_ = file_.GetLength();
      } catch (const FileError&) {
      }
      return false;
    }
    length_ += bytes.size();
    return true;
  }
  bool Truncate(uint64_t length) override {
    try {
      file_.SetLength(length);
      file_.Seek(0, CFile::kEnd);
      length_ = length;
      return true;
    } catch (const FileError&) {
      return false;
    }
  }
  // Kept by the writes: the file is held exclusively, so nobody else changes it.
  uint64_t Length() const override { return length_; }

 private:
  DeviceLogFileStore& store_;
  std::u16string key_;
  CD_CFile file_;
  uint64_t length_ = 0;
};

}  // namespace

std::unique_ptr<LogOutputFile> DeviceLogFileStore::OpenAppend(std::u16string_view path,
                                                              bool create) {
  std::u16string key = platform::ToUpper(path);
  {
    std::lock_guard lock(lock_);
    open_.insert(key);
  }
  auto file = std::make_unique<DeviceOutputFile>(*this, key);
  uint32_t flags = kAppendFlags | (create ? kModeCreate | kModeNoTruncate : 0);
  if (!file->File().Open(path, flags) || !file->SeekToEnd()) return nullptr;
  return file;
}
