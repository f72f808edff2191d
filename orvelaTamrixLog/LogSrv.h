// The process-wide log server: the one place every subsystem hands its
// diagnostics to. One instance exists from before main until process exit;
// producers reach it through LogServer::Instance() and log nothing while it is
// null. Records go into a bounded buffer that the writer thread empties.
//
// Threads: any thread may call IsLogged, LogText, LogError and AddRecord.
#ifndef ORVELATAMRIXLOG_LOGSRV_H_
#define ORVELATAMRIXLOG_LOGSRV_H_

#include <cstdint>
#include <memory>
#include <string_view>

class CLogRec;
class CStringArray;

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

// Producer calls; each tests the instance pointer first.
bool IsLogged(uint32_t module, uint8_t level);
void LogText(uint32_t module, std::u16string_view text);
void LogError(std::u16string_view text, const char* sourceFile, int line);

#endif  // ORVELATAMRIXLOG_LOGSRV_H_
