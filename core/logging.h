// The entry points through which every subsystem hands diagnostics to the
// log, without knowing who stores them. The log server installs itself as the
// process's sink while it exists; with no sink installed nothing is logged
// and IsLogged answers false, so a library used without a log server (the
// station, a test of one class) stays silent instead of failing.
//
// Threads: any thread may log. Installing and removing the sink is the sink
// owner's business; a sink must outlive every call that may have found it.
#ifndef CORE_LOGGING_H_
#define CORE_LOGGING_H_

#include <cstdint>
#include <string_view>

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

class LogSink {
 public:
  virtual ~LogSink() = default;
  // True when the module's mask and level share a bit.
  virtual bool IsLogged(uint32_t module, uint8_t level) const = 0;
  // A record (module, level 0xFF) with the text.
  virtual void LogText(uint32_t module, std::u16string_view text) = 0;
  // A record (module 0, level 0x01) with the text, source file and line.
  virtual void LogError(std::u16string_view text, const char* sourceFile, int line) = 0;
};

// Installs sink as the process's one sink when none is installed; false otherwise.
bool InstallLogSink(LogSink* sink);
// Removes sink when it is the one installed.
void RemoveLogSink(LogSink* sink);

// Producer calls; each does nothing while no sink is installed.
bool IsLogged(uint32_t module, uint8_t level);
void LogText(uint32_t module, std::u16string_view text);
void LogError(std::u16string_view text, const char* sourceFile, int line);

#endif  // CORE_LOGGING_H_
