#include "orvelaTamrixLog/log_disk_checker.h"

#include <algorithm>
#include <vector>

#include "core/logging.h"
#include "orvelaTamrixLog/log_file_store.h"
#include "orvelaTamrixLog/log_params.h"
#include "platform/text.h"

namespace {

constexpr uint64_t kMiB = 1048576;

}  // namespace

LogDiskChecker::LogDiskChecker(const CSrvParam& params, LogFileStore* store)
    : params_(params), store_(store) {
  thread_.SetName(u"LogServer.CheckDisk");
}

LogDiskChecker::~LogDiskChecker() { Stop(); }

bool LogDiskChecker::StartPass() {
  if (done_.load()) thread_.Stop(WorkerThread::kInfinite);
  if (thread_.IsStarted()) return false;
  // Cleared before the start, because a short pass could set it again before Start returns.
  done_.store(false);
  thread_.Start(&LogDiskChecker::ThreadProc, false, this);
  return true;
}

void LogDiskChecker::Stop() { thread_.Stop(WorkerThread::kInfinite); }

uint32_t LogDiskChecker::ThreadProc(WorkerThread& thread) {
  auto* checker = thread.Owner<LogDiskChecker>();
  checker->CheckDisk(&thread);
  // The writer joins the thread and starts it again when the next check is due.
  checker->done_.store(true);
  return 0;
}

void LogDiskChecker::SetWriterHooks(std::function<std::u16string()> currentFile,
                                    std::function<void()> startNewFile) {
  currentFile_ = std::move(currentFile);
  startNewFile_ = std::move(startNewFile);
}

bool LogDiskChecker::IsCurrent(const std::u16string& path, const std::u16string& current) const {
  return !current.empty() && platform::EqualsNoCase(path, current);
}

void LogDiskChecker::CheckDisk(WorkerThread* runner) {
  auto stopped = [runner] { return runner != nullptr && !runner->IsRunning(); };
  CSrvParam params;
  params.Assign(params_);
  std::u16string dir = params.LogDirectory();
  std::vector<LogFileEntry> files;
  if (!store_->ListLogFiles(dir, files) || files.empty()) return;
  const std::u16string current = currentFile_ ? currentFile_() : std::u16string();

  // Oldest first; of two files begun in the same tick the later name is the
  // newer, as names count seconds.
  std::sort(files.begin(), files.end(), [](const LogFileEntry& a, const LogFileEntry& b) {
    return a.time != b.time ? a.time < b.time : a.path < b.path;
  });
  const LogFileEntry newest = std::move(files.back());
  files.pop_back();
  // A rule reached the writer's file: it ends, and a later pass may take it.
  bool endCurrent = false;

  std::vector<LogFileEntry> kept;
  uint64_t used = newest.size;
  uint32_t lifetime = params.Get(CSrvParam::kLogLifeTime);
  platform::FileTime now = platform::SystemTimeToFileTime(platform::UtcNow());
  platform::FileTime span = uint64_t{lifetime} * platform::kFileTimePerSecond;
  platform::FileTime threshold = now > span ? now - span : 0;
  auto expired = [&](const LogFileEntry& f) { return lifetime != 0 && f.time <= threshold; };
  if (expired(newest) && IsCurrent(newest.path, current)) endCurrent = true;
  for (LogFileEntry& f : files) {
    if (stopped()) return;
    if (expired(f) && !IsCurrent(f.path, current)) {
      store_->DeleteFile(f.path);
      continue;
    }
    if (expired(f)) endCurrent = true;
    used += f.size;
    kept.push_back(std::move(f));
  }

  uint64_t free = 0;
  if (!store_->FreeBytes(dir, free)) free = UINT64_MAX;
  const uint64_t maxUsed = params.Get(CSrvParam::kMaxUsedDiskSpace);
  const uint64_t minFree = params.Get(CSrvParam::kMinFreeDiskSpace);
  auto withinLimits = [&] { return used / kMiB <= maxUsed && free / kMiB >= minFree; };
  if (used / kMiB < params.Get(CSrvParam::kMinUsedDiskSpace) || withinLimits()) {
    tooSmallReported_.store(false);
  } else {
    for (const LogFileEntry& f : kept) {
      if (stopped() || withinLimits()) break;
      if (IsCurrent(f.path, current)) {
        endCurrent = true;
      } else if (store_->DeleteFile(f.path)) {
        used -= f.size;
        free = free > UINT64_MAX - f.size ? UINT64_MAX : free + f.size;
      }
    }
    if (!stopped() && !withinLimits()) ReportTooSmall(dir, used, free);
  }
  if (endCurrent && startNewFile_) startNewFile_();
}

void LogDiskChecker::ReportTooSmall(const std::u16string& dir, uint64_t used, uint64_t free) {
  if (tooSmallReported_.exchange(true)) return;
  std::u16string text = u"Log folder too small, the newest log file is kept: " + dir + u" (" +
                        platform::AnsiToWide(std::to_string(used / kMiB)) + u" MiB used, " +
                        platform::AnsiToWide(std::to_string(free / kMiB)) + u" MiB free)";
  LogError(text, __FILE__, __LINE__);
}
