#include "orvelaTamrixLog/log_writer.h"

#include <algorithm>

#include "cd_tools/path_text.h"
#include "core/logging.h"
#include "orvelaTamrixLog/log_clients.h"
#include "orvelaTamrixLog/log_disk_checker.h"
#include "orvelaTamrixLog/log_file_store.h"
#include "orvelaTamrixLog/log_format.h"
#include "orvelaTamrixLog/log_forwarder.h"
#include "orvelaTamrixLog/log_header_cache.h"
#include "orvelaTamrixLog/log_params.h"
#include "orvelaTamrixLog/log_rec.h"
#include "orvelaTamrixLog/spent_records.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace {

// "\LOG" + 12 digits + ".TXT"
constexpr size_t kFileNameLength = 20;
// Lines gathered for one write: a write call per record would cap the writer
// at the system call rate, far below what producers reach.
constexpr size_t kBatchBytes = 64 * 1024;
// A pass that took this many records comes back after kBusyPassUs rather
// than the update time. Taking again at once whatever came meanwhile means
// taking a few records at a time while producers go on: each take then
// costs them the cache lines of their part, measured as 2-3 times their
// time per record; waiting for the wake at half the limit would make them
// wait for the writer at every wake.
constexpr size_t kBusyBlock = 256;
constexpr uint32_t kBusyPassUs = 200;

}  // namespace

LogWriter::LogWriter(CSrvParam& params, LogBuffer& buffer, SpentRecords& spent,
                     LogHeaderCache& headers, LogClients& clients, LogDiskChecker& checker,
                     LogSink& sink, LogFileStore* store)
    : params_(params),
      buffer_(buffer),
      spent_(spent),
      headers_(headers),
      clients_(clients),
      checker_(checker),
      sink_(sink),
      store_(store) {
  thread_.SetName(u"LogServer.Writer");
}

LogWriter::~LogWriter() { Stop(); }

// --- thread -----------------------------------------------------------------------

bool LogWriter::Start() { return thread_.Start(&LogWriter::ThreadProc, true, this); }

void LogWriter::Stop() {
  thread_.Stop(WorkerThread::kInfinite);
  passDone_.notify_all();
}

uint32_t LogWriter::ThreadProc(WorkerThread& thread) {
  thread.Owner<LogWriter>()->Run(thread);
  return 0;
}

void LogWriter::Run(WorkerThread& thread) {
  uint32_t due = 0;
  bool busy = false;
  while (thread.IsRunning()) {
    if (busy) {
      thread.WaitWakeMicros(kBusyPassUs);
    } else {
      // An update time of 0 would turn the writer into a busy loop.
      thread.WaitWake(std::max<uint32_t>(params_.Get(CSrvParam::kUpdateTime), 1));
    }
    thread.ResetWake();
    // Cleared before the buffer is taken, so a record added after the take
    // asks for another pass.
    wakePending_.store(false, std::memory_order_release);
    {
      std::lock_guard lock(passLock_);
      ++passesStarted_;
    }
    if (thread.IsRunning()) {
      uint32_t now = platform::TickCount();
      if (static_cast<int32_t>(due - now) <= 0 && checker_.StartPass()) {
        due = now + params_.Get(CSrvParam::kCheckDiskTime) * 1000;
      }
      // Nothing came in since the last pass: no producer is about to delete
      // the written records kept for it.
      if (buffer_.IsEmpty()) spent_.Clear();
      size_t taken = 0;
      Flush(true, &taken);
      busy = taken >= kBusyBlock;
    }
    {
      std::lock_guard lock(passLock_);
      ++passesEnded_;
    }
    passDone_.notify_all();
  }
  Flush();
}

void LogWriter::FlushNow() {
  if (!thread_.IsRunning()) {
    Flush();
    return;
  }
  std::unique_lock lock(passLock_);
  uint64_t target = passesStarted_ + 1;
  thread_.Wake();
  passDone_.wait(lock, [&] { return passesEnded_ >= target || !thread_.IsRunning(); });
}

void LogWriter::Wake() {
  wakeRequests_.fetch_add(1, std::memory_order_relaxed);
  // One signal per writer pass: producers past half the limit ask at every
  // record, and each signal costs them the wake event's lock.
  if (!wakePending_.exchange(true, std::memory_order_acq_rel)) thread_.Wake();
}

// --- file names ---------------------------------------------------------------------

std::u16string LogWriter::CurrentFile() const {
  auto lock = params_.Lock();
  return currentFile_;
}

void LogWriter::StartNewFile() {
  auto lock = params_.Lock();
  currentFile_.clear();
}

void LogWriter::OnParamsLoaded() {
  auto lock = params_.Lock();
  currentFile_.clear();
  longDirectoryReported_ = false;
}

std::u16string LogWriter::NewFileName() const {
  std::u16string dir = params_.LogDirectory();
  if (dir.size() + kFileNameLength > kLogMaxPath) return std::u16string();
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

bool LogWriter::Flush() { return Flush(false, nullptr); }

bool LogWriter::Flush(bool oneTake, size_t* taken) {
  FlushPass pass;
  bool ok = true;
  // The writer takes the whole buffer under one hold of its lock; the
  // producers go on filling it meanwhile instead of meeting the writer at
  // every record. What is taken can no longer be dropped by AddRecord.
  buffer_.Take(block_);
  if (taken != nullptr) *taken = block_.Size();
  while (ok && block_.Size() != 0) {
    while (ok && pass.next < block_.Size()) ok = FlushNext(pass);
    // The batch's lines lie in the block, which the next take empties.
    if (ok && pass.file != nullptr) ok = WriteBatch(pass);
    if (!ok || oneTake) break;
    buffer_.Take(block_);
    pass.next = pass.written = 0;
  }
  // After a failure the records not written go back to the head of the buffer
  // in their order, for the next flush.
  if (!ok) buffer_.PutBack(block_, pass.written);
  return ok;
}

bool LogWriter::FlushNext(FlushPass& pass) {
  const size_t i = pass.next;
  const bool text = block_.IsText(i);
  const uint32_t kind = text ? kRecordLog : block_.Record(i)->GetKind();
  const uint64_t maxSize = params_.Get(CSrvParam::kMaxLogFileSize);
  if (pass.file == nullptr && kind != kRecordSourceEnded) {
    bool ok = true;
    pass.file = OpenForFlush(&ok);
    // A file left full by the last flush ends once a new name is due.
    if (ok) EndFullFile(pass, maxSize);
    return ok;
  }
  uint32_t imageCount = params_.Get(CSrvParam::kImageCount);
  if (pass.file != nullptr && imageCount != 0 && recordsSinceImage_ + pass.Batch() >= imageCount) {
    return WriteBatch(pass) && WriteHeaderImage(*pass.file);
  }
  if (kind == kRecordSourceEnded) {
    // Its header cache change must follow the records written before it.
    if (pass.file != nullptr && !WriteBatch(pass)) return false;
    headers_.Update(*block_.Record(i));
    pass.written = ++pass.next;
    return true;
  }
  if (text) {
    pass.text += block_.Text(i).line;
  } else {
    block_.Record(i)->AppendText(pass.text);
  }
  ++pass.next;
  // Past the size limit a file that cannot end yet (its successor would take
  // its name) is written in whole batches; the name is checked after each.
  bool reachesLimit = pass.file->Length() + pass.text.size() >= maxSize;
  if (pass.text.size() < kBatchBytes && (!reachesLimit || pass.overrun)) return true;
  if (!WriteBatch(pass)) return false;
  EndFullFile(pass, maxSize);
  return true;
}

void LogWriter::EndFullFile(FlushPass& pass, uint64_t maxSize) {
  pass.overrun = pass.file->Length() >= maxSize;
  if (pass.overrun && SuccessorIsNew()) {
    pass.file.reset();
    pass.overrun = false;
    StartNewFile();
  }
}

bool LogWriter::SuccessorIsNew() {
  // Names count seconds: within the second a full file was named in, its
  // successor would be the same file again, opened and given an image for
  // every record. It goes on until the name changes.
  auto lock = params_.Lock();
  return NewFileName() != currentFile_;
}

bool LogWriter::WriteBatch(FlushPass& pass) {
  if (pass.Batch() == 0) return true;
  LogOutputFile& file = *pass.file;
  uint64_t before = file.Length();
  if (!file.Write(pass.text)) {
    // No part of a line stays behind, and the next flush tries the same
    // records again; AddRecord keeps the buffer bounded meanwhile.
    file.Truncate(before);
    pass.text.clear();
    return false;
  }
  PushBatch(pass);
  recordsSinceImage_ += static_cast<uint32_t>(pass.Batch());
  // Entries carry no header fields: only records change the cache.
  for (size_t i = pass.written; i < pass.next; ++i) {
    if (!block_.IsText(i)) headers_.Update(*block_.Record(i));
  }
  if (forwarder_ != nullptr) forwarder_->Offer(block_, pass.written, pass.next);
  for (size_t i = pass.written; i < pass.next; ++i) {
    if (!block_.IsText(i)) spentBatch_.push_back(block_.TakeRecord(i));
  }
  if (!spentBatch_.empty()) {
    spent_.Give(spentBatch_);
    spentBatch_.clear();
  }
  pass.written = pass.next;
  pass.text.clear();
  return true;
}

void LogWriter::PushBatch(const FlushPass& pass) {
  // Objects are made for the viewers only while there are any.
  if (!clients_.HasSubscribers()) return;
  for (size_t i = pass.written; i < pass.next; ++i) {
    if (block_.IsText(i)) {
      made_.push_back(block_.Text(i).MakeRecord());
      pushed_.push_back(made_.back().get());
    } else {
      pushed_.push_back(block_.Record(i));
    }
  }
  // The viewers get the batch's records together, each copied before its
  // header fields move into the cache.
  clients_.PushOnline(pushed_, params_.Get(CSrvParam::kMaxBufferedRecs));
  pushed_.clear();
  made_.clear();
}

std::unique_ptr<LogOutputFile> LogWriter::OpenForFlush(bool* ok) {
  auto lock = params_.Lock();
  std::unique_ptr<LogOutputFile> file;
  if (currentFile_.empty()) {
    currentFile_ = NewFileName();
    if (currentFile_.empty()) {
      if (!longDirectoryReported_) {
        longDirectoryReported_ = true;
        sink_.LogError(
            u"Log directory too long, no log file can be created: " + params_.LogDirectory(),
            __FILE__, __LINE__);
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

std::unique_ptr<LogOutputFile> LogWriter::CreateNewFile(const std::u16string& path) {
  recordsSinceImage_ = 0;
  auto file = store_->OpenAppend(path, true);
  if (file == nullptr) {
    store_->CreateDirectoryPath(DirectoryOf(path, true));
    file = store_->OpenAppend(path, true);
  }
  if (file == nullptr || !WriteHeaderImage(*file)) return nullptr;
  return file;
}

std::unique_ptr<LogOutputFile> LogWriter::OpenCurrentFile(const std::u16string& path) {
  auto file = store_->OpenAppend(path, false);
  if (file != nullptr) return file;
  // The file went (the clean-up, or by hand): it begins again with the image.
  store_->CreateDirectoryPath(DirectoryOf(path, true));
  file = store_->OpenAppend(path, true);
  if (file != nullptr) WriteHeaderImage(*file);
  return file;
}

bool LogWriter::WriteHeaderImage(LogOutputFile& file) {
  std::string image;
  // Only the flushing thread changes the cache, so the image stays current while it
  // is written after the cache's lock is released.
  headers_.ForEach([&image](CLogRec& record) {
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
