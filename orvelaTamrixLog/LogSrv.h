// The process-wide log server: the one place every subsystem hands its
// diagnostics to. One instance exists from before main until process exit and
// is the process's log sink (core/logging.h) meanwhile; the log commands reach
// it through LogServer::Instance(). Records go into a bounded buffer that the
// writer thread empties into the log files every update time; the writer also
// pushes each written record to the viewers of the online log and keeps the
// latest header fields of every source (the header image at the start of each
// file). A second thread, the disk checker, deletes old log files.
//
// The server owns the parameters, the record buffer and the sink, and is the
// facade of its parts, each with its own header: the writer (log_writer.h),
// the header cache (log_header_cache.h), the clients and online subscribers
// (log_clients.h) and the disk checker (log_disk_checker.h).
//
// Threads: any thread may call IsLogged, LogText, LogError and AddRecord;
// Start and Stop run on the owner's thread; the command operations on the
// transport thread of the command's connection.
#ifndef ORVELATAMRIXLOG_LOGSRV_H_
#define ORVELATAMRIXLOG_LOGSRV_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cd_tools/worker_thread.h"
#include "core/logging.h"
#include "orvelaTamrixLog/log_buffer.h"
#include "orvelaTamrixLog/log_collections.h"
#include "orvelaTamrixLog/log_file_store.h"
#include "orvelaTamrixLog/log_params.h"
#include "orvelaTamrixLog/log_rec_list.h"
#include "orvelaTamrixLog/spent_records.h"

class CLogCmd;
class CLogRec;
class CStringArray;
class LogClients;
class LogDiskChecker;
class LogForwarder;
struct LogForwardSettings;
struct LogForwardStatus;
class LogHeaderCache;
class LogWriter;
class ServiceHost;
class Connection;

// Field ids of the program's own records.
constexpr uint16_t kFieldIdSourceName = 1;
constexpr uint16_t kFieldIdSourceFile = 3;
constexpr uint16_t kFieldIdSourceLine = 4;
constexpr uint16_t kFieldIdPlatform = 7;
constexpr uint16_t kFieldIdDiagnostic = 39;

// Entries of the module name table: modules 0 to 6 and an empty eighth.
constexpr size_t kModuleNameCount = 8;

// Lock order, outermost first: params -> header cache (a file is opened and
// its header image written under the params lock); subscribers -> header
// cache -> connection queue; subscribers -> connection queue; clients ->
// buffer. The buffer's lock is innermost and the params lock is never taken
// while another of these is held. The locks live with their data: params and
// buffer here, the header cache in LogHeaderCache, clients and subscribers in
// LogClients (each of those headers states its place in this order).
class LogServer : public LogSink {
 public:
  // Throws std::logic_error while another instance exists.
  LogServer();
  ~LogServer();
  LogServer(const LogServer&) = delete;
  LogServer& operator=(const LogServer&) = delete;

  // The process-wide instance; null before its construction and after its destruction.
  static LogServer* Instance() { return instance_.load(std::memory_order_acquire); }

  // True when the module's mask and level share a bit. Reads the mask without a
  // lock, so a concurrent change of the parameters may be seen late.
  bool IsLogged(uint32_t module, uint8_t level) const override;
  // A record (module, level 0xFF) with the text as field 39.
  void LogText(uint32_t module, std::u16string_view text) override;
  // A record (module 0, level 0x01) with the text, source file, "CE" and line.
  void LogError(std::u16string_view text, const char* sourceFile, int line) override;

  // Called by the service host before its transport exists: sets the host,
  // registers the log service (id 2), loads the parameters, starts the writer
  // and queues the start records. A call while a host is set does nothing.
  // Owner's thread.
  bool Start(ServiceHost* host);
  // Queues "Logserver stopped.", ends the writer (which writes everything
  // buffered) and the disk checker, forgets clients, subscribers and the host.
  // Owner's thread; also at destruction.
  bool Stop();
  // Called (through the host's closed-connection listener) when a connection
  // ends, before it is released: its subscriptions go and the clients
  // registered through it are ended. True when there were such clients.
  bool ConnectionClosed(Connection* connection);

  // Takes the record into the bounded buffer, dropping the oldest records
  // beyond max buffered records; never fails. Any thread.
  void AddRecord(std::unique_ptr<CLogRec> record);

  // Operations of the log commands; sender is the connection a command came
  // from, never null. Its transport thread.
  bool RegisterClient(Connection* sender, std::u16string_view clientName, uint32_t processId,
                      uint32_t sinkId);
  bool EndClient(Connection* sender, uint32_t processId, uint32_t sinkId);
  void StartOnline(Connection* sender, uint32_t processId, uint32_t sinkId);
  void StopOnline(Connection* sender, uint32_t processId, uint32_t sinkId);
  void ListClients(CCliInfoArray& clients);
  void GetServerParams(CSrvParam& target);
  // False, with a log text, for a log directory the profile cannot keep.
  bool SetServerParams(const CSrvParam& source);

  // Parameters and files. LoadParams and SaveParams read and
  // write section SYS_REMOTE of the profile and create the log directory.
  void LoadParams();
  void SaveParams();
  std::u16string LogDirectory() const;
  // Writes the buffered records into the current file; writer thread only (or
  // any one thread while no writer runs). False when a file error ended it.
  bool Flush();
  // One clean-up pass; runner is the disk checker running it (its stop ends
  // the pass early), or null for a direct call.
  void CheckDisk(WorkerThread* runner = nullptr);
  // "<log directory>\LOG<yyMMddhhmmss>.TXT" from the UTC time; empty when it
  // would pass the panel's path limit.
  std::u16string NewFileName() const;

  // Fills names with the eight entries of the module name table.
  void ModuleNames(CStringArray& names) const;
  static std::u16string_view ModuleName(uint32_t module);

  // The server parameters, with their own lock.
  CSrvParam& Params() { return params_; }
  const CSrvParam& Params() const { return params_; }
  // The records waiting for the writer, oldest first.
  LogBuffer& Buffer() { return buffer_; }
  // The program's file name without directory and extension.
  const std::u16string& ProgramTitle() const { return programTitle_; }
  uint32_t ProcessId() const { return processId_; }
  // The device's own IPv4 address (host byte order); 0 until the server starts.
  uint32_t OwnAddress() const { return ownAddress_.load(std::memory_order_relaxed); }
  // The head of the program's own records.
  LogOrigin Origin() const { return {OwnAddress(), processId_}; }
  // The host that started the server; null while stopped.
  ServiceHost* Host() const { return host_.load(std::memory_order_acquire); }
  // How often AddRecord has asked the writer to wake early.
  uint64_t WakeRequests() const;
  // Full path of the file the next flush continues; empty when it starts a new one.
  std::u16string CurrentFile() const;
  bool IsWriterRunning() const;
  // The forwarder's state, and the settings it was last given.
  LogForwardStatus ForwardStatus() const;
  LogForwardSettings ForwardSettings() const;

  // Wakes the writer and waits until a pass that began after the call has
  // ended; without a writer it flushes on the calling thread.
  void FlushNow();
  // Header records cached for (host, source id), all classes; for tests.
  size_t CachedHeaders(uint32_t host, uint64_t sourceId) const;
  void ClearHeaderCacheForTesting();
  // Deletes the written records kept for the producers to delete.
  void ClearSpentForTesting() { spent_.Clear(); }
  size_t ClientCount() const;
  size_t SubscriberCount() const;

  // Test seams: the file store (null: the device's), and the host name whose
  // address Start looks up (empty: this device's own).
  void SetFileStoreForTesting(LogFileStore* store);
  void SetHostNameForTesting(std::u16string name) { hostNameOverride_ = std::move(name); }

 private:
  // The max buffered records of the instance, for commands that read records.
  static size_t RecordsKept();
  // AddRecord without deleting a spent record.
  void Append(std::unique_ptr<CLogRec> record);
  // After an append that left count records: drops the oldest beyond the
  // limit, and wakes the writer past half of it.
  void Bound(size_t count);
  void LookUpOwnAddress();
  // Reads the profile's forwarding settings and applies them.
  void ApplyForwardSettings();
  void QueueStartRecords();
  void QueueServerInfo(uint32_t headerClass, std::unique_ptr<CLogRec> record);

  static std::atomic<LogServer*> instance_;

  CSrvParam params_;                         // own lock
  LogBuffer buffer_;                         // own locks; innermost
  std::atomic<ServiceHost*> host_{nullptr};  // set by Start, cleared by Stop; not owned
  std::atomic<uint32_t> ownAddress_{0};      // set by Start
  const std::u16string programTitle_;
  const uint32_t processId_;
  std::u16string hostName_;  // asked once, by the first Start
  std::u16string hostNameOverride_;
  SpentRecords spent_;  // written records for the producers to delete

  // The parts, constructed in this order after the data they are given and
  // destroyed (their threads ended first, by Stop) in the reverse order.
  DeviceLogFileStore device_;
  LogFileStore* store_ = &device_;
  const std::unique_ptr<LogHeaderCache> headers_;
  const std::unique_ptr<LogClients> clients_;
  // Started and joined by the writer (and stopped by Stop after it).
  const std::unique_ptr<LogDiskChecker> checker_;
  // Gets what the writer writes, so it outlives the writer.
  const std::unique_ptr<LogForwarder> forwarder_;
  mutable std::mutex forwardSettingsLock_;
  const std::unique_ptr<LogForwardSettings> forwardSettings_;  // guarded by forwardSettingsLock_
  const std::unique_ptr<LogWriter> writer_;
};

// Carries out a command received by the log service (id 2): the derived
// command's Execute. sender: as for CLogCmd::Execute.
bool ExecuteLogCommand(CLogCmd& command, ServiceHost* host, bool* deleteObject, Connection* sender);

#endif  // ORVELATAMRIXLOG_LOGSRV_H_
