// The process-wide log server: the one place every subsystem hands its
// diagnostics to. One instance exists from before main until process exit;
// producers reach it through LogServer::Instance() and log nothing while it is
// null. Records go into a bounded buffer that the writer thread empties.
//
// Threads: any thread may call IsLogged, LogText, LogError and AddRecord.
#ifndef ORVELATAMRIXLOG_LOGSRV_H_
#define ORVELATAMRIXLOG_LOGSRV_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "orvelaTamrixLog/LogParams.h"
#include "orvelaTamrixLog/LogRecList.h"

class CLogRec;
class CStringArray;
class ServiceHost;
class TcpConnection;

// Module numbers (index into the server's module masks).
enum LogModule : uint8_t {
  kModuleGeneral = 0,
  kModuleNet = 1,
  kModuleProxy = 2,
  kModuleDb = 3,
  kModuleTamrix = 4,
  kModuleDriver = 5,
  kModuleLog = 6,
};

// Level bits of the program's own records.
constexpr uint8_t kLevelError = 0x01;
constexpr uint8_t kLevelEvent = 0x80;
constexpr uint8_t kLevelText = 0xFF;

// Field ids of the program's own records.
constexpr uint16_t kFieldIdSourceName = 1;
constexpr uint16_t kFieldIdSourceFile = 3;
constexpr uint16_t kFieldIdSourceLine = 4;
constexpr uint16_t kFieldIdPlatform = 7;
constexpr uint16_t kFieldIdDiagnostic = 39;

// Entries of the module name table: modules 0 to 6 and an empty eighth.
constexpr size_t kModuleNameCount = 8;

// Lock order, outermost first: params -> header cache -> connection queue;
// subscribers -> header cache -> connection queue; clients -> buffer. The
// buffer's lock is innermost and the params lock is never taken while another
// of these is held.
class LogServer {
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
  bool IsLogged(uint32_t module, uint8_t level) const;
  // A record (module, level 0xFF) with the text as field 39.
  void LogText(uint32_t module, std::u16string_view text);
  // A record (module 0, level 0x01) with the text, source file, "CE" and line.
  void LogError(std::u16string_view text, const char* sourceFile, int line);

  // Called by the service host before its transport exists: sets the host
  // once and registers the log service (id 2) with it. A call while a host is
  // set does nothing. Owner's thread.
  bool Start(ServiceHost* host);
  // Forgets the host. Owner's thread; also at destruction.
  bool Stop();
  // Called by the TCP/IP transport when a connection ends, before it is
  // released; true when log clients registered through it were ended.
  bool ConnectionClosed(TcpConnection* connection);

  // Takes the record into the bounded buffer, dropping the oldest records
  // beyond max buffered records; never fails. Any thread.
  void AddRecord(std::unique_ptr<CLogRec> record);

  // Fills names with the eight entries of the module name table.
  void ModuleNames(CStringArray& names) const;
  static std::u16string_view ModuleName(uint32_t module);

  // The server parameters, with their own lock.
  CSrvParam& Params() { return params_; }
  const CSrvParam& Params() const { return params_; }
  // The records waiting for the writer, oldest first.
  CLogRecList& Buffer() { return buffer_; }
  // The program's file name without directory and extension.
  const std::u16string& ProgramTitle() const { return programTitle_; }
  uint32_t ProcessId() const { return processId_; }
  // The device's own IPv4 address (host byte order); 0 until the server starts.
  uint32_t OwnAddress() const { return ownAddress_.load(std::memory_order_relaxed); }
  // The host that started the server; null while stopped.
  ServiceHost* Host() const { return host_.load(std::memory_order_acquire); }
  // How often AddRecord has asked the writer to wake early.
  uint64_t WakeRequests() const { return wakeRequests_.load(std::memory_order_relaxed); }

 private:
  // Signals the writer's wake event (the writer flushes at once instead of at
  // its next update time).
  void WakeWriter();

  static std::atomic<LogServer*> instance_;

  CSrvParam params_;                         // own lock
  CLogRecList buffer_;                       // own lock; innermost
  std::atomic<ServiceHost*> host_{nullptr};  // set by Start, cleared by Stop; not owned
  std::atomic<uint32_t> ownAddress_{0};      // set by Start
  const std::u16string programTitle_;
  const uint32_t processId_;
  std::atomic<uint64_t> wakeRequests_{0};
};

// Producer calls; each tests the instance pointer first.
bool IsLogged(uint32_t module, uint8_t level);
void LogText(uint32_t module, std::u16string_view text);
void LogError(std::u16string_view text, const char* sourceFile, int line);

#endif  // ORVELATAMRIXLOG_LOGSRV_H_
