// Processes of the device: a snapshot of the running ones, the module of one,
// opening, waiting for and ending one, and starting a program from a panel-style
// command line ("\Prj\tool.exe -a "two words"").
//
// Started programs are not children of the caller: like on the panel, nobody
// has to collect their end, and they keep running when the caller ends. They
// get the device root as working directory, /dev/null as input and no other
// descriptor of the caller.
//
// Threads: any thread. A ProcessHandle is used by one thread at a time.
#ifndef PLATFORM_PROCESS_H_
#define PLATFORM_PROCESS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Access bits for Open.
constexpr uint32_t kProcessTerminate = 0x0001;
constexpr uint32_t kProcessQueryInformation = 0x0400;
constexpr uint32_t kProcessSynchronize = 0x100000;

// Error numbers of process calls (besides those in registry.h).
constexpr int32_t kErrorProcessNotFound = 87;  // no such process id
constexpr int32_t kErrorProgramNotFound = 2;   // program file missing or refused
constexpr int32_t kErrorCannotStart = 5;       // not executable
constexpr int32_t kErrorBadExeFormat = 193;    // not a program the system can run
constexpr int32_t kErrorCommandLineTooLong = 206;

// Longest command line (and image name) the panel takes: 260 with the terminator.
constexpr size_t kMaxCommandLine = 259;

struct ProcessEntry {
  uint32_t processId = 0;
  uint32_t parentProcessId = 0;
  uint32_t threadCount = 0;
  // The panel's scale: 8 normal; 13, 10, 6, 4 for the classes around it.
  int32_t basePriority = 8;
  std::u16string exeFile;  // file name of the executable, without directory
};

struct ModuleEntry {
  std::u16string moduleName;  // file name
  // Device path ("\dir\name") when the file lies in the device root, else the host path.
  std::u16string exePath;
};

class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;
  virtual uint32_t id() const = 0;
  // True when the process has ended, at once or within timeoutMs.
  virtual bool Wait(uint32_t timeoutMs) = 0;
  // Ends the process by force. Linux gives no exit code to a killed process;
  // `exitCode` is accepted for the panel's signature only.
  virtual bool Terminate(uint32_t exitCode) = 0;
};

struct StartOptions {
  // The device's own configuration may name a program outside the device root
  // by an absolute host path ("/opt/x/run"). Input from peers never sets this.
  bool allowHostProgram = false;
  // Runs the program file as a script of the system shell: the shell gets the
  // file's host path and the argument tokens as its positional parameters, so
  // the arguments reach the script as data and never as shell text.
  bool runAsShellScript = false;
};

class Processes {
 public:
  virtual ~Processes() = default;
  // Running processes (kernel threads and ended processes not included).
  virtual bool Snapshot(std::vector<ProcessEntry>* out) = 0;
  // The process's own module; false when it cannot be read (no right, ended).
  virtual bool Modules(uint32_t processId, std::vector<ModuleEntry>* out) = 0;
  // Null with *error = kErrorProcessNotFound or kErrorAccessDenied.
  virtual std::unique_ptr<ProcessHandle> Open(uint32_t processId, uint32_t access,
                                              int32_t* error) = 0;
  // Starts a program. With an empty image name the program is the first token
  // of the command line and the rest are its arguments; otherwise the image
  // name is the program and the whole command line holds the arguments.
  virtual std::unique_ptr<ProcessHandle> Start(std::u16string_view imageName,
                                               std::u16string_view commandLine,
                                               const StartOptions& options, int32_t* error) = 0;
  virtual uint32_t CurrentProcessId() = 0;
  // When the process started, in a unit of the platform's own: the same id
  // with another start time is another process. False when it does not run.
  // Facilities that cannot tell return false, so that callers look again.
  virtual bool StartTime(uint32_t /*processId*/, uint64_t* /*startTime*/) { return false; }
  // The ids of the running processes, none of them read (kernel threads and
  // ended processes may be among them); false when the platform cannot tell.
  virtual bool ProcessIds(std::vector<uint32_t>* /*out*/) { return false; }
  // A number that changes whenever the machine creates a process or thread
  // (the last id handed out); false when the platform cannot tell. It does
  // not change when a running process replaces its program.
  virtual bool CreationMark(uint64_t* /*mark*/) { return false; }
};

// The processes facility in force: the real one unless a test installed another.
Processes& CurrentProcesses();
// Installs `processes` (not owned); nullptr restores the real one.
void SetProcessesForTesting(Processes* processes);

// Splits a command line by the panel's rules. The first token is the program:
// up to the closing quote when it starts with one, else up to white space.
// Further tokens: white space separates outside quotes; 2n backslashes and a
// quote give n backslashes and open or close quoting; 2n+1 backslashes and a
// quote give n backslashes and a literal quote; "" inside quotes gives a quote;
// other backslashes are literal.
std::vector<std::u16string> SplitCommandLine(std::u16string_view commandLine);
// The argument tokens only (every token by the rules of the further tokens).
std::vector<std::u16string> SplitArguments(std::u16string_view arguments);

}  // namespace platform

#endif  // PLATFORM_PROCESS_H_
