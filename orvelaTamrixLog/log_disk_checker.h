// The log server's clean-up: deletes the log files past their lifetime, then
// the oldest ones while the files take more than the used-space limit or
// leave less than the free-space minimum on the volume. Read-only files are
// never deleted (the store refuses them).
//
// The newest records survive every rule: the newest file is never deleted,
// and the file the writer continues is not deleted while it does; a rule
// that reaches it asks the writer to end it and start a new one, so a later
// pass may take it. A folder that cannot hold even the newest file gets one
// log text about it (until a pass ends within the limits again) instead.
//
// A pass runs on the checker's own thread, started by the writer each check
// time, so a slow directory listing never holds up the flush. The checker
// reads the server parameters through their own lock only; it takes no other
// lock of the log server.
//
// Threads: StartPass on the writer thread only (the one thread that starts
// and joins the checker's thread, so no two ever stop it at once); Stop and
// SetStore on the owner's thread while the writer does not run; a direct
// CheckDisk on any one thread.
#ifndef ORVELATAMRIXLOG_LOG_DISK_CHECKER_H_
#define ORVELATAMRIXLOG_LOG_DISK_CHECKER_H_

#include <atomic>
#include <functional>
#include <string>

#include "cd_tools/worker_thread.h"

class CSrvParam;
class LogFileStore;

class LogDiskChecker {
 public:
  // params and store must outlive the checker.
  LogDiskChecker(const CSrvParam& params, LogFileStore* store);
  // Ends a running pass.
  ~LogDiskChecker();
  LogDiskChecker(const LogDiskChecker&) = delete;
  LogDiskChecker& operator=(const LogDiskChecker&) = delete;

  // Joins a pass that has ended, then starts one unless a pass still runs.
  // True when a pass was due to start (even if its thread could not be made):
  // the next check then counts from now.
  bool StartPass();
  // Ends a running pass early and joins its thread.
  void Stop();
  void SetStore(LogFileStore* store) { store_ = store; }
  // How a pass learns the writer's current file (empty when the next flush
  // starts one) and asks it to start a new one; both are called on the
  // checker's thread. Set before the first pass.
  void SetWriterHooks(std::function<std::u16string()> currentFile,
                      std::function<void()> startNewFile);

  // One clean-up pass; runner is the thread running it (its stop ends the
  // pass early), or null for a direct call.
  void CheckDisk(WorkerThread* runner = nullptr);

 private:
  static uint32_t ThreadProc(WorkerThread& thread);
  // Whether path names the writer's current file.
  bool IsCurrent(const std::u16string& path, const std::u16string& current) const;
  void ReportTooSmall(const std::u16string& dir, uint64_t used, uint64_t free);

  const CSrvParam& params_;
  LogFileStore* store_;  // not owned
  WorkerThread thread_;
  std::atomic<bool> done_{false};  // the pass of thread_ has ended
  std::function<std::u16string()> currentFile_;
  std::function<void()> startNewFile_;
  std::atomic<bool> tooSmallReported_{false};  // since the last pass within the limits
};

#endif  // ORVELATAMRIXLOG_LOG_DISK_CHECKER_H_
