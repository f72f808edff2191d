// Processes from /proc; programs started twice removed (the middle process ends
// at once) so that init collects their end, and watched through a pidfd.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>

#include "platform/devicefs.h"
#include "platform/linux/device_host_path.h"
#include "platform/linux/proc_stat.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"

extern char** environ;

namespace platform {
namespace {

constexpr unsigned kKernelThreadFlag = 0x00200000;  // PF_KTHREAD in /proc/<pid>/stat
constexpr int kPollFallbackMs = 10;
constexpr char kShell[] = "/bin/sh";

// Empty when the link cannot be read; Open then looks at the errno that readlink left.
std::optional<std::string> ExeOf(uint32_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buf[4096];
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  std::string path(buf, static_cast<size_t>(n));
  // The kernel adds this suffix to the link once the program's file has been removed.
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.ends_with(deleted))
    path.resize(path.size() - deleted.size());
  return path;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Lower nice means higher priority: -11 gives 13, -10 to -1 give 10, 0 gives 8, 1 to 10 give 6,
// and 11 or more gives 4.
int32_t PriorityFromNice(long nice) {
  if (nice < -10) return 13;
  if (nice < 0) return 10;
  if (nice == 0) return 8;
  if (nice <= 10) return 6;
  return 4;
}

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Owns the pidfd and closes it. The pidfd keeps naming the same process even after its number is
// reused, which the bare pid cannot promise.
class LinuxProcessHandle : public ProcessHandle {
 public:
  LinuxProcessHandle(uint32_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~LinuxProcessHandle() override {
    if (pidfd_ >= 0) close(pidfd_);
  }
  LinuxProcessHandle(const LinuxProcessHandle&) = delete;
  LinuxProcessHandle& operator=(const LinuxProcessHandle&) = delete;

  uint32_t id() const override { return pid_; }
  bool Wait(uint32_t timeoutMs) override;
  // The exit code passed in is not used, since SIGKILL carries none.
  bool Terminate(uint32_t) override {
    if (pidfd_ >= 0) return syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) == 0;
    return kill(static_cast<pid_t>(pid_), SIGKILL) == 0;
  }

 private:
  bool Ended() const {
    auto stat = ReadProcStat(pid_);
    // A zombie counts as ended, although its /proc entry remains until its parent collects it.
    return !stat || stat->Ended();
  }

  uint32_t pid_;
  int pidfd_;  // -1 where the kernel has no pidfds; then /proc is polled
};

bool LinuxProcessHandle::Wait(uint32_t timeoutMs) {
  if (pidfd_ < 0) {
    // Without a pidfd there is nothing to wait on: look every few milliseconds.
    for (uint32_t waited = 0;; waited += kPollFallbackMs) {
      // Looks before checking the time, so a timeout of 0 still makes one check; 25 ms gives
      // checks at about 0, 10, 20 and 30 ms.
      if (Ended()) return true;
      if (waited >= timeoutMs) return false;
      usleep(kPollFallbackMs * 1000);
    }
  }
  // A pidfd becomes readable when its process ends.
  pollfd p{pidfd_, POLLIN, 0};
  int64_t deadline = static_cast<int64_t>(timeoutMs);
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    // 0xFFFFFFFF turns into -1 here, and poll takes a negative timeout as no limit.
    int r = poll(&p, 1, static_cast<int>(deadline));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    // Only the rest of the time is waited after a signal: of 1000 ms with 300 spent, 700 remain.
    // The time spent is measured from the first start, so repeated signals do not stretch the
    // wait.
    deadline = std::max<int64_t>(0, timeoutMs - spent);
  }
}

// What the started process needs, prepared before fork: after it, the child
// may only make calls that are safe between fork and exec.
struct Launch {
  std::string program;
  std::vector<std::string> args;
  // Points into args, so args must not change once Spawn has filled it.
  std::vector<char*> argv;
  std::string workDir;
};

int32_t ErrorFromErrno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return kErrorProgramNotFound;
    case ENOEXEC:
      return kErrorBadExeFormat;
    default:
      return kErrorCannotStart;
  }
}

// False also when the stream ends before n bytes; Spawn relies on this to tell a started program
// from a failed exec.
bool ReadAll(int fd, void* data, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, static_cast<char*>(data) + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

[[noreturn]] void RunGrandchild(const Launch& l, int statusFd, int goFd) {
  char go = 0;
  while (read(goFd, &go, 1) < 0 && errno == EINTR) {
  }
  // A session of its own detaches the program from the caller's terminal and its signals.
  setsid();
  sigset_t none;
  sigemptyset(&none);
  // A blocked mask and ignored signals would survive execve, so both are reset. The loop also
  // meets SIGKILL and SIGSTOP, where signal just fails.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
  int devNull = open("/dev/null", O_RDONLY);
  // If standard input was closed, open itself returns 0 and the descriptor is already in place.
  if (devNull >= 0 && devNull != 0) {
    dup2(devNull, 0);
    close(devNull);
  }
  // Marked rather than closed: statusFd must still work if execve fails, and must vanish if it
  // succeeds.
  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  if (!l.workDir.empty() && chdir(l.workDir.c_str()) != 0) {
    // Keep the inherited directory; the program does not depend on it.
  }
  execve(l.program.c_str(), l.argv.data(), environ);
  int e = errno;
  ssize_t w = write(statusFd, &e, sizeof e);
  (void)w;
  // _exit skips the exit handlers and buffered output copied from the parent.
  _exit(127);
}

// Two pipes order the steps. The middle process sends the grandchild's pid over status; the parent
// takes a pidfd and only then sends the go byte; the grandchild execs, and writes an errno to
// status if that fails. As it waits for the go byte, its errno cannot arrive ahead of the pid.
std::unique_ptr<ProcessHandle> Spawn(Launch& l, int32_t* error) {
  for (auto& a : l.args) l.argv.push_back(a.data());
  l.argv.push_back(nullptr);
  int status[2], go[2];
  if (pipe2(status, O_CLOEXEC) != 0) return *error = kErrorCannotStart, nullptr;
  if (pipe2(go, O_CLOEXEC) != 0) {
    close(status[0]);
    close(status[1]);
    return *error = kErrorCannotStart, nullptr;
  }
  pid_t middle = fork();
  if (middle == 0) {
    close(status[0]);
    close(go[1]);
    pid_t child = fork();
    if (child == 0) RunGrandchild(l, status[1], go[0]);
    // A failed second fork sends -1, which the parent treats as no child.
    ssize_t w = write(status[1], &child, sizeof child);
    _exit(w == sizeof child && child > 0 ? 0 : 1);
  }
  // The parent must drop its own write end, or the read for the exec result would never see the
  // end of the pipe.
  close(status[1]);
  close(go[0]);
  pid_t child = -1;
  bool haveChild = middle > 0 && ReadAll(status[0], &child, sizeof child) && child > 0;
  // Collects the middle process so that it does not stay a zombie; the orphaned grandchild passes
  // to init.
  if (middle > 0) {
    while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // The child waits for this byte, so it is still alive when the pidfd is taken.
  int pidfd = haveChild ? PidfdOpen(child) : -1;
  char goByte = 1;
  ssize_t w = haveChild ? write(go[1], &goByte, 1) : 0;
  (void)w;
  close(go[1]);
  int execError = 0;
  // A successful exec closes the last write end, so the read meets the end of the pipe and returns
  // false. Getting a whole int means exec failed with that errno.
  bool execFailed = haveChild && ReadAll(status[0], &execError, sizeof execError);
  close(status[0]);
  if (!haveChild || execFailed) {
    if (pidfd >= 0) close(pidfd);
    *error = haveChild ? ErrorFromErrno(execError) : kErrorCannotStart;
    return nullptr;
  }
  *error = kErrorSuccess;
  return std::make_unique<LinuxProcessHandle>(static_cast<uint32_t>(child), pidfd);
}

class LinuxProcesses : public Processes {
 public:
  bool Snapshot(std::vector<ProcessEntry>* out) override;
  bool Modules(uint32_t processId, std::vector<ModuleEntry>* out) override;
  std::unique_ptr<ProcessHandle> Open(uint32_t processId, uint32_t access, int32_t* error) override;
  std::unique_ptr<ProcessHandle> Start(std::u16string_view imageName,
                                       std::u16string_view commandLine, const StartOptions& options,
                                       int32_t* error) override;
  uint32_t CurrentProcessId() override { return static_cast<uint32_t>(getpid()); }
  bool StartTime(uint32_t processId, uint64_t* startTime) override;
  bool CreationMark(uint64_t* mark) override;
  bool ProcessIds(std::vector<uint32_t>* out) override;
};

bool LinuxProcesses::ProcessIds(std::vector<uint32_t>* out) {
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return false;
  out->clear();
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(e->d_name, &end, 10);
    if (*end != '\0' || pid == 0 || pid > UINT32_MAX) continue;
    out->push_back(static_cast<uint32_t>(pid));
  }
  closedir(dir);
  return true;
}

bool LinuxProcesses::StartTime(uint32_t processId, uint64_t* startTime) {
  auto stat = processId == 0 ? std::nullopt : ReadProcStat(processId);
  if (!stat || stat->Ended()) return false;
  *startTime = stat->startTime;
  return true;
}

// "/proc/loadavg": "0.00 0.01 0.05 1/123 4567", the last field being the
// last process id handed out in this process's namespace.
bool LinuxProcesses::CreationMark(uint64_t* mark) {
  int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[128];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  char* end = buf + n;
  while (end > buf && (end[-1] == '\n' || end[-1] == ' ')) --end;
  char* start = end;
  while (start > buf && start[-1] >= '0' && start[-1] <= '9') --start;
  if (start == end || start == buf || start[-1] != ' ') return false;
  *mark = std::strtoull(start, nullptr, 10);
  return true;
}

bool LinuxProcesses::Snapshot(std::vector<ProcessEntry>* out) {
  std::vector<uint32_t> ids;
  if (!ProcessIds(&ids)) return false;
  out->clear();
  for (uint32_t pid : ids) {
    auto stat = ReadProcStat(pid);
    if (!stat || (stat->flags & kKernelThreadFlag) != 0 || stat->Ended()) continue;
    ProcessEntry entry;
    entry.processId = pid;
    entry.parentProcessId = stat->parent;
    entry.threadCount = stat->threads;
    entry.basePriority = PriorityFromNice(stat->nice);
    auto exe = ExeOf(entry.processId);
    entry.exeFile = Utf8ToWide(exe ? BaseName(*exe) : stat->comm);
    out->push_back(std::move(entry));
  }
  return true;
}

// Lists just the executable itself, as the single entry.
bool LinuxProcesses::Modules(uint32_t processId, std::vector<ModuleEntry>* out) {
  auto exe = ExeOf(processId);
  if (!exe) return false;
  out->clear();
  out->push_back(ModuleEntry{Utf8ToWide(BaseName(*exe)), DevicePathOfHostFile(*exe)});
  return true;
}

std::unique_ptr<ProcessHandle> LinuxProcesses::Open(uint32_t processId, uint32_t access,
                                                    int32_t* error) {
  auto stat = processId == 0 ? std::nullopt : ReadProcStat(processId);
  if (!stat || stat->Ended()) {
    *error = kErrorProcessNotFound;
    return nullptr;
  }
  pid_t pid = static_cast<pid_t>(processId);
  // Signal 0 sends nothing and only tests whether signalling is allowed. Each right is tested only
  // if access asks for it.
  bool denied = ((access & kProcessTerminate) != 0 && kill(pid, 0) != 0 && errno == EPERM) ||
                ((access & kProcessQueryInformation) != 0 && !ExeOf(processId) &&
                 (errno == EACCES || errno == EPERM));
  if (denied) {
    *error = kErrorAccessDenied;
    return nullptr;
  }
  int pidfd = PidfdOpen(pid);
  // ESRCH means the process ended after the check above. Any other failure keeps the handle with
  // -1, and Wait then polls /proc.
  if (pidfd < 0 && errno == ESRCH) {
    *error = kErrorProcessNotFound;
    return nullptr;
  }
  *error = kErrorSuccess;
  return std::make_unique<LinuxProcessHandle>(processId, pidfd);
}

std::unique_ptr<ProcessHandle> LinuxProcesses::Start(std::u16string_view imageName,
                                                     std::u16string_view commandLine,
                                                     const StartOptions& options, int32_t* error) {
  if (commandLine.size() > kMaxCommandLine || imageName.size() > kMaxCommandLine) {
    *error = kErrorCommandLineTooLong;
    return nullptr;
  }
  std::vector<std::u16string> tokens;
  // Without an image name the first token of the command line is the program; with one, the
  // command line holds arguments only and the image name goes in front.
  if (imageName.empty()) {
    tokens = SplitCommandLine(commandLine);
  } else {
    tokens = SplitArguments(commandLine);
    tokens.insert(tokens.begin(), std::u16string(imageName));
  }
  if (tokens.empty() || tokens.front().empty()) {
    *error = kErrorProgramNotFound;
    return nullptr;
  }
  Launch launch;
  const std::u16string& program = tokens.front();
  // A path starting with '/' is taken as a host path only if the caller allows it; anything else
  // must resolve as a device file.
  if (options.allowHostProgram && program.front() == u'/') {
    launch.program = WideToUtf8(program);
  } else if (auto host = HostPathOfDeviceFile(program)) {
    launch.program = *host;
  } else {
    *error = kErrorProgramNotFound;
    return nullptr;
  }
  launch.args.push_back(launch.program);
  // The shell becomes the program and the script its first argument: /bin/sh, script, then the
  // caller's arguments.
  if (options.runAsShellScript) {
    launch.args.insert(launch.args.begin(), kShell);
    launch.program = kShell;
  }
  for (size_t i = 1; i < tokens.size(); ++i) launch.args.push_back(WideToUtf8(tokens[i]));
  launch.workDir = DeviceRoot();
  return Spawn(launch, error);
}

LinuxProcesses gRealProcesses;
std::atomic<Processes*> gProcesses{nullptr};

}  // namespace

// The real implementation serves unless a test has set another; acquire pairs with the release
// below, so the replacement is seen fully built.
Processes& CurrentProcesses() {
  Processes* p = gProcesses.load(std::memory_order_acquire);
  return p != nullptr ? *p : gRealProcesses;
}

// Keeps the bare pointer without owning it, so the object must outlive its use; null brings the
// real one back.
void SetProcessesForTesting(Processes* processes) {
  gProcesses.store(processes, std::memory_order_release);
}

}  // namespace platform
