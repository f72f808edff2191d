/*
 * Runs clean-up passes over the log directory on a separate thread. StartPass launches ThreadProc,
 * which calls CheckDisk and then raises done_, so the next StartPass knows the join will be short.
 * CheckDisk drops expired files first, then the oldest of the rest until the space limits hold.
 */
#include "orvelaTamrixLog/log_disk_checker.h"

#include <algorithm>
#include <vector>

#include "orvelaTamrixLog/log_file_store.h"
#include "orvelaTamrixLog/log_params.h"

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

void LogDiskChecker::CheckDisk(WorkerThread* runner) {
  auto stopped = [runner] { return runner != nullptr && !runner->IsRunning(); };
  CSrvParam params;
  params.Assign(params_);
  std::u16string dir = params.LogDirectory();
  std::vector<LogFileEntry> files;
  if (!store_->ListLogFiles(dir, files)) return;

  std::vector<LogFileEntry> kept;
  uint64_t used = 0;
  uint32_t lifetime = params.Get(CSrvParam::kLogLifeTime);
  platform::FileTime now = platform::SystemTimeToFileTime(platform::UtcNow());
  platform::FileTime span = uint64_t{lifetime} * platform::kFileTimePerSecond;
  // A lifetime longer than the clock value would wrap around, so the threshold stops at 0.
  platform::FileTime threshold = now > span ? now - span : 0;
  for (LogFileEntry& f : files) {
    if (stopped()) return;
    if (lifetime != 0 && f.time <= threshold) {
      store_->DeleteFile(f.path);
      continue;
    }
    used += f.size;
    kept.push_back(std::move(f));
  }

  uint64_t free = 0;
  // With the free space unknown, the largest value counts as enough, which leaves only the
  // used-space limit in force.
  if (!store_->FreeBytes(dir, free)) free = UINT64_MAX;
  const uint64_t maxUsed = params.Get(CSrvParam::kMaxUsedDiskSpace);
  const uint64_t minFree = params.Get(CSrvParam::kMinFreeDiskSpace);
  // Whole MiB are compared: with maxUsed 100, a total of 100.9 MiB still passes.
  auto withinLimits = [&] { return used / kMiB <= maxUsed && free / kMiB >= minFree; };
  if (kept.empty() || used / kMiB < params.Get(CSrvParam::kMinUsedDiskSpace) || withinLimits()) {
    return;
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const LogFileEntry& a, const LogFileEntry& b) { return a.time < b.time; });
  for (const LogFileEntry& f : kept) {
    if (stopped() || withinLimits()) return;
    if (store_->DeleteFile(f.path)) {
      // Only a successful deletion changes the totals; a refused file is passed over for the next
      // oldest. The sum is capped because free may already be UINT64_MAX.
      used -= f.size;
      free = free > UINT64_MAX - f.size ? UINT64_MAX : free + f.size;
    }
  }
}
