// The log server's parameters, its files and their limits: loading and saving
// the parameters, the writer's flush with the header image and the rotation of
// files; the clean-up itself is the disk checker's.
#include <algorithm>
#include <vector>

#include "cd_tools/PathText.h"
#include "cd_tools/Profile.h"
#include "orvelaTamrixLog/LogFormat.h"
#include "orvelaTamrixLog/LogRec.h"
#include "orvelaTamrixLog/LogSrv.h"
#include "orvelaTamrixLog/log_clients.h"
#include "orvelaTamrixLog/log_disk_checker.h"
#include "orvelaTamrixLog/log_header_cache.h"
#include "platform/devicefs.h"
#include "platform/text.h"

namespace {

constexpr char16_t kSection[] = u"SYS_REMOTE";
constexpr char16_t kDirectoryKey[] = u"LOGDirectory";
// The panel's path limit: a log directory whose file names pass it is refused.
constexpr size_t kMaxPath = 260;
// "\LOG" + 12 digits + ".TXT"
constexpr size_t kFileNameLength = 20;
// The panel's directory for temporary files.
constexpr char16_t kTempDirectory[] = u"\\Temp";

std::u16string ModuleKey(size_t module) {
  return u"Modul" + platform::Utf8ToWide(std::to_string(module));
}

}  // namespace

// --- parameters ---------------------------------------------------------------------

void LogServer::LoadParams() {
  auto lock = params_.Lock();
  for (int v = 0; v < CSrvParam::kValueCount; ++v) {
    auto value = static_cast<CSrvParam::Value>(v);
    int read = ProfileGetInt(kSection, CSrvParam::ProfileKey(value),
                             static_cast<int>(CSrvParam::DefaultValue(value)), kProfileFileName);
    params_.Set(value, static_cast<uint32_t>(read));
  }
  for (size_t m = 0; m < kLogModuleCount; ++m) {
    int mask = ProfileGetInt(kSection, ModuleKey(m), 0, kProfileFileName);
    params_.SetModuleMask(static_cast<uint32_t>(m), static_cast<uint8_t>(mask));
  }
  std::u16string dir = ProfileGetText(kSection, kDirectoryKey, u"", static_cast<int>(kMaxPath) + 1,
                                      kProfileFileName);
  if (dir.empty()) {
    dir = platform::ApplicationDirectory() + u"LOG";
  } else if (dir.back() == u'\\') {
    dir.pop_back();
  }
  params_.SetLogDirectory(dir);
  currentFile_.clear();
  longDirectoryReported_ = false;
  store_->CreateDirectoryLevel(dir);
}

void LogServer::SaveParams() {
  CSrvParam copy;
  GetServerParams(copy);
  for (int v = 0; v < CSrvParam::kValueCount; ++v) {
    auto value = static_cast<CSrvParam::Value>(v);
    ProfileWriteInt(kSection, CSrvParam::ProfileKey(value), static_cast<int>(copy.Get(value)),
                    kProfileFileName);
  }
  for (size_t m = 0; m < kLogModuleCount; ++m) {
    ProfileWriteInt(kSection, ModuleKey(m), copy.ModuleMask(static_cast<uint32_t>(m)),
                    kProfileFileName);
  }
  std::u16string dir = copy.LogDirectory();
  ProfileWriteString(kSection, kDirectoryKey, dir, kProfileFileName);
  store_->CreateDirectoryLevel(dir);
}

std::u16string LogServer::LogDirectory() const { return params_.LogDirectory(); }

void LogServer::GetServerParams(CSrvParam& target) { target.Assign(params_); }

bool LogServer::SetServerParams(const CSrvParam& source) {
  // The profile keeps the directory for the next start: one it could not hold
  // exactly would be another directory then, or break the profile's lines.
  if (!ProfileHoldsExactly(source.LogDirectory())) {
    LogText(kModuleLog,
            u"Log parameters refused: the log directory holds a character the profile "
            u"cannot keep (a line break, NUL, bracket or one above U+00FF)");
    return false;
  }
  {
    auto lock = params_.Lock();
    params_.Assign(source);
    if (params_.LogDirectory().empty())
      params_.SetLogDirectory(std::u16string(kTempDirectory) + u"\\LOG");
    currentFile_.clear();
    WakeWriter();
  }
  SaveParams();
  return true;
}

std::u16string LogServer::CurrentFile() const {
  auto lock = params_.Lock();
  return currentFile_;
}

void LogServer::ClearCurrentFile() {
  auto lock = params_.Lock();
  currentFile_.clear();
}

std::u16string LogServer::NewFileName() const {
  std::u16string dir = LogDirectory();
  if (dir.size() + kFileNameLength > kMaxPath) return std::u16string();
  platform::SystemTime t = platform::UtcNow();
  char digits[12];
  char* p = digits;
  for (unsigned v : {t.year % 100u, unsigned{t.month}, unsigned{t.day}, unsigned{t.hour},
                     unsigned{t.minute}, unsigned{t.second}}) {
    p = logtext::PutDec2(p, v % 100);
  }
  return dir + u"\\LOG" + platform::AnsiToWide(std::string_view(digits, sizeof digits)) + u".TXT";
}

// --- flush ----------------------------------------------------------------------------

namespace {

// Lines gathered for one write: a write call per record would cap the writer
// at the system call rate, far below what producers reach.
constexpr size_t kBatchBytes = 64 * 1024;

}  // namespace

bool LogServer::Flush() {
  FlushPass pass;
  bool ok = true;
  while (ok) {
    if (pass.block.IsEmpty()) {
      // The writer takes the whole buffer under one hold of its lock; the
      // producers go on filling it meanwhile instead of meeting the writer at
      // every record. What is taken can no longer be dropped by AddRecord.
      pass.block = buffer_.TakeAll();
      if (pass.block.IsEmpty()) break;
    }
    ok = FlushNext(pass);
  }
  if (ok && pass.file != nullptr) ok = WriteBatch(*pass.file, pass.batch);
  // After a failure the records not written go back to the head of the buffer
  // in their order, for the next flush.
  if (!ok) buffer_.PutBack(pass.batch.records, pass.block);
  return ok;
}

bool LogServer::FlushNext(FlushPass& pass) {
  const CLogRec& head = *pass.block.GetAt(0);
  const uint64_t maxSize = params_.Get(CSrvParam::kMaxLogFileSize);
  if (pass.file == nullptr && head.GetKind() != kRecordSourceEnded) {
    bool ok = true;
    pass.file = OpenForFlush(&ok);
    // A file left full by the last flush ends once a new name is due.
    if (ok) EndFullFile(pass, maxSize);
    return ok;
  }
  uint32_t imageCount = params_.Get(CSrvParam::kImageCount);
  if (pass.file != nullptr && imageCount != 0 &&
      recordsSinceImage_ + pass.batch.records.size() >= imageCount) {
    return WriteBatch(*pass.file, pass.batch) && WriteHeaderImage(*pass.file);
  }
  std::unique_ptr<CLogRec> record = pass.block.TakeAt(0);
  if (record->GetKind() == kRecordSourceEnded) {
    // Its header cache change must follow the records written before it.
    if (pass.file != nullptr && !WriteBatch(*pass.file, pass.batch)) {
      pass.block.AddFront(std::move(record));
      return false;
    }
    headers_->Update(*record);
    return true;
  }
  record->AppendText(pass.batch.text);
  pass.batch.records.push_back(std::move(record));
  // Past the size limit a file that cannot end yet (its successor would take
  // its name) is written in whole batches; the name is checked after each.
  bool reachesLimit = pass.file->Length() + pass.batch.text.size() >= maxSize;
  if (pass.batch.text.size() < kBatchBytes && (!reachesLimit || pass.overrun)) return true;
  if (!WriteBatch(*pass.file, pass.batch)) return false;
  EndFullFile(pass, maxSize);
  return true;
}

void LogServer::EndFullFile(FlushPass& pass, uint64_t maxSize) {
  pass.overrun = pass.file->Length() >= maxSize;
  if (pass.overrun && SuccessorIsNew()) {
    pass.file.reset();
    pass.overrun = false;
    ClearCurrentFile();
  }
}

bool LogServer::SuccessorIsNew() {
  // Names count seconds: within the second a full file was named in, its
  // successor would be the same file again, opened and given an image for
  // every record. It goes on until the name changes.
  auto lock = params_.Lock();
  return NewFileName() != currentFile_;
}

bool LogServer::WriteBatch(LogOutputFile& file, FlushBatch& batch) {
  if (batch.records.empty()) return true;
  uint64_t before = file.Length();
  if (!file.Write(batch.text)) {
    // No part of a line stays behind, and the next flush tries the same
    // records again; AddRecord keeps the buffer bounded meanwhile.
    file.Truncate(before);
    batch.text.clear();
    return false;
  }
  for (auto& record : batch.records) {
    ++recordsSinceImage_;
    clients_->PushOnline(*record, params_.Get(CSrvParam::kMaxBufferedRecs));
    headers_->Update(*record);
  }
  spent_.Give(batch.records);
  batch.records.clear();
  batch.text.clear();
  return true;
}

std::unique_ptr<LogOutputFile> LogServer::OpenForFlush(bool* ok) {
  auto lock = params_.Lock();
  std::unique_ptr<LogOutputFile> file;
  if (currentFile_.empty()) {
    currentFile_ = NewFileName();
    if (currentFile_.empty()) {
      if (!longDirectoryReported_) {
        longDirectoryReported_ = true;
        LogError(u"Log directory too long, no log file can be created: " + LogDirectory(), __FILE__,
                 __LINE__);
      }
    } else {
      file = CreateNewFile(currentFile_);
    }
    if (file == nullptr) currentFile_.clear();
  } else {
    file = OpenCurrentFile(currentFile_);
  }
  *ok = file != nullptr;
  return file;
}

std::unique_ptr<LogOutputFile> LogServer::CreateNewFile(const std::u16string& path) {
  recordsSinceImage_ = 0;
  auto file = store_->OpenAppend(path, true);
  if (file == nullptr) {
    store_->CreateDirectoryPath(DirectoryOf(path, true));
    file = store_->OpenAppend(path, true);
  }
  if (file == nullptr || !WriteHeaderImage(*file)) return nullptr;
  return file;
}

std::unique_ptr<LogOutputFile> LogServer::OpenCurrentFile(const std::u16string& path) {
  auto file = store_->OpenAppend(path, false);
  if (file != nullptr) return file;
  // The file went (the clean-up, or by hand): it begins again with the image.
  store_->CreateDirectoryPath(DirectoryOf(path, true));
  file = store_->OpenAppend(path, true);
  if (file != nullptr) WriteHeaderImage(*file);
  return file;
}

bool LogServer::WriteHeaderImage(LogOutputFile& file) {
  std::string image;
  // Only the flushing thread changes the cache, so the image stays current while it
  // is written after the cache's lock is released.
  headers_->ForEach([&image](CLogRec& record) {
    record.AppendText(image);
    return true;
  });
  if (!image.empty()) {
    uint64_t before = file.Length();
    if (!file.Write(image)) {
      file.Truncate(before);
      return false;
    }
  }
  recordsSinceImage_ = 0;
  return true;
}

// --- clean-up -------------------------------------------------------------------------

void LogServer::CheckDisk(WorkerThread* runner) { checker_->CheckDisk(runner); }

void LogServer::SetFileStoreForTesting(LogFileStore* store) {
  store_ = store != nullptr ? store : &device_;
  checker_->SetStore(store_);
}
