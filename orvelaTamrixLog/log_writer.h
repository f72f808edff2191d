// The log server's writer: a thread that empties the record buffer into the
// log files every update time, or at once when woken (a buffer past half its
// limit, new parameters, FlushNow). Each written record then goes to the
// viewers of the online log and into the header cache. The writer names, opens
// and rotates the files: a new file begins with the header image, and gets it
// again every image count records; a file that reaches the size limit ends
// once a new name is due. It also starts the disk checker each check time.
//
// A failed write leaves no partial line and puts the records not written back
// at the head of the buffer for the next flush.
//
// A pass of the thread takes the buffer once. While passes find many
// records, the next comes a fraction of a millisecond later instead of at
// the update time: producers then neither wait for the writer at the wake
// past half the limit nor meet it at every few records. Text entries
// (log_buffer.h) are written as their lines; objects are made of them only
// for the viewers of the online log, and only while there are any.
//
// Locks: the current file is guarded by the params lock, which the writer
// holds while it opens a file and writes its header image (params -> header
// cache). It takes the buffer's lock only to take or put back records, with
// nothing else held, and its own pass lock only around the pass counters.
//
// Threads: Start, Stop, OnParamsLoaded and SetStore on the owner's thread;
// Flush on the writer thread (or on any one thread while it does not run);
// Wake, FlushNow, StartNewFile, NewFileName and CurrentFile on any thread.
#ifndef ORVELATAMRIXLOG_LOG_WRITER_H_
#define ORVELATAMRIXLOG_LOG_WRITER_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cd_tools/worker_thread.h"
#include "orvelaTamrixLog/log_buffer.h"
#include "orvelaTamrixLog/log_rec_list.h"

class CLogRec;
class CSrvParam;
class LogClients;
class LogDiskChecker;
class LogFileStore;
class LogForwarder;
class LogHeaderCache;
class LogOutputFile;
class LogSink;
class SpentRecords;

// The panel's path limit: a log directory whose file names pass it is refused.
constexpr size_t kLogMaxPath = 260;

class LogWriter {
 public:
  // Everything but the store must outlive the writer; sink takes the writer's
  // own diagnostics.
  LogWriter(CSrvParam& params, LogBuffer& buffer, SpentRecords& spent, LogHeaderCache& headers,
            LogClients& clients, LogDiskChecker& checker, LogSink& sink, LogFileStore* store);
  // Ends the thread as Stop does.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  bool Start();
  // Ends the thread, which writes everything buffered first; callers of
  // FlushNow waiting for a pass see that none follows.
  void Stop();
  bool IsRunning() const { return thread_.IsRunning(); }

  // Asks for a pass now instead of at the next update time.
  void Wake();
  // How often Wake was called.
  uint64_t WakeRequests() const { return wakeRequests_.load(std::memory_order_relaxed); }
  // Wakes the thread and waits until a pass that began after the call has
  // ended; without a thread it flushes on the calling thread.
  void FlushNow();
  // Writes the buffered records into the current file. False when a file
  // error ended it.
  bool Flush();

  // "<log directory>\LOG<yyMMddhhmmss>.TXT" from the UTC time; empty when it
  // would pass kLogMaxPath.
  std::u16string NewFileName() const;
  // Full path of the file the next flush continues; empty when it starts a new one.
  std::u16string CurrentFile() const;
  // The next flush starts a new file.
  void StartNewFile();
  // After the parameters were loaded: a new file, and a log directory too
  // long for file names is reported again.
  void OnParamsLoaded();
  void SetStore(LogFileStore* store) { store_ = store; }
  // Gets every record written from now on (null: none); before Start.
  void SetForwarder(LogForwarder* forwarder) { forwarder_ = forwarder; }

 private:
  // One flush: the block taken from the buffer, how far it got, the file the
  // lines go to, and the lines of the batch waiting for their write: the
  // block's items from `written` to `next`.
  struct FlushPass {
    size_t next = 0;
    size_t written = 0;
    std::string text;
    std::unique_ptr<LogOutputFile> file;
    bool overrun = false;  // the file is full but its successor would take its name
    size_t Batch() const { return next - written; }
  };

  // Flush; with oneTake, a pass of the thread: one take of the buffer,
  // whose size goes to *taken.
  bool Flush(bool oneTake, size_t* taken);
  static uint32_t ThreadProc(WorkerThread& thread);
  void Run(WorkerThread& thread);
  // One step of a flush with a non-empty block; false when a file error ends it.
  bool FlushNext(FlushPass& pass);
  // Ends the pass's file once it is full and a new name is due.
  void EndFullFile(FlushPass& pass, uint64_t maxSize);
  // Writes the batch's lines at once; on failure the file is cut back and the
  // records stay in the batch.
  bool WriteBatch(FlushPass& pass);
  // Hands the batch's records to the viewers of the online log, objects
  // made for the entries.
  void PushBatch(const FlushPass& pass);
  // Whether a file begun now would get a name other than the current file's.
  bool SuccessorIsNew();
  std::unique_ptr<LogOutputFile> OpenForFlush(bool* ok);
  std::unique_ptr<LogOutputFile> CreateNewFile(const std::u16string& path);
  std::unique_ptr<LogOutputFile> OpenCurrentFile(const std::u16string& path);
  bool WriteHeaderImage(LogOutputFile& file);

  CSrvParam& params_;  // own lock; also guards currentFile_
  LogBuffer& buffer_;
  SpentRecords& spent_;  // written records for the producers to delete
  LogHeaderCache& headers_;
  LogClients& clients_;
  LogDiskChecker& checker_;
  LogSink& sink_;
  LogFileStore* store_;                // not owned
  LogForwarder* forwarder_ = nullptr;  // not owned

  // Writer only: the block of the running flush, kept for its capacity; the
  // objects made for a push, and the written records for the producers.
  LogBlock block_;
  std::vector<std::unique_ptr<CLogRec>> made_;
  std::vector<const CLogRec*> pushed_;
  std::vector<std::unique_ptr<CLogRec>> spentBatch_;

  WorkerThread thread_;
  std::atomic<uint64_t> wakeRequests_{0};
  std::atomic<bool> wakePending_{false};  // a wake was signalled and its pass has not begun
  std::u16string currentFile_;            // guarded by the params lock
  uint32_t recordsSinceImage_ = 0;        // writer only (and under the params lock)
  bool longDirectoryReported_ = false;    // writer only

  std::mutex passLock_;
  std::condition_variable passDone_;
  uint64_t passesStarted_ = 0;  // guarded by passLock_
  uint64_t passesEnded_ = 0;    // guarded by passLock_
};

#endif  // ORVELATAMRIXLOG_LOG_WRITER_H_
