#include "sysdata/runtime_process_cache.h"

#include <vector>

#include "platform/clock.h"
#include "platform/devicefs.h"
#include "platform/process.h"
#include "platform/text.h"
#include "sysdata/runtime_control.h"

namespace {

// The process runs the runtime program of this device: its file name, and a
// device path (not a host path) for the program file.
bool RunsRuntime(platform::Processes& processes, uint32_t processId) {
  std::vector<platform::ModuleEntry> modules;
  if (!processes.Modules(processId, &modules) || modules.empty()) return false;
  return platform::EqualsNoCase(modules.front().moduleName, kRuntimeProgram) &&
         modules.front().exePath.starts_with(u'\\');
}

}  // namespace

bool RuntimeProcessCache::IsRunning(uint32_t* processId) {
  platform::Processes& processes = platform::CurrentProcesses();
  std::string root = platform::DeviceRoot();
  std::lock_guard lock(lock_);
  uint32_t found = processId_;
  bool running = StillHolds(processes, root) ? known_ == Known::kRunning
                                             : Look(processes, std::move(root), &found);
  if (running && processId != nullptr) *processId = found;
  return running;
}

void RuntimeProcessCache::Forget() {
  std::lock_guard lock(lock_);
  known_ = Known::kNothing;
}

bool RuntimeProcessCache::StillHolds(platform::Processes& processes, const std::string& root) {
  if (known_ == Known::kNothing || facility_ != &processes || root_ != root) return false;
  if (known_ == Known::kRunning) {
    // The start time first: a program check that then meets a newer process
    // under the same id still ends in a look.
    uint64_t startTime = 0;
    return processes.StartTime(processId_, &startTime) && startTime == startTime_ &&
           RunsRuntime(processes, processId_);
  }
  uint64_t mark = 0;
  return platform::TickCount() - lookedAt_ < kNoneHoldsMs && processes.CreationMark(&mark) &&
         mark == creationMark_;
}

bool RuntimeProcessCache::Look(platform::Processes& processes, std::string root,
                               uint32_t* processId) {
  known_ = Known::kNothing;
  facility_ = &processes;
  root_ = std::move(root);
  // Taken before the walk: a process created during it changes the mark, so
  // that the next question looks again.
  uint64_t mark = 0;
  bool haveMark = processes.CreationMark(&mark);
  uint32_t lookedAt = platform::TickCount();
  if (!FindRuntimeProcess(kRuntimeProgram, processId)) {
    if (haveMark) {
      known_ = Known::kNone;
      creationMark_ = mark;
      lookedAt_ = lookedAt;
    }
    return false;
  }
  uint64_t startTime = 0;
  // Without a start time (a facility that cannot tell, or a runtime that
  // ended meanwhile) the answer stands for this question only.
  if (processes.StartTime(*processId, &startTime) && RunsRuntime(processes, *processId)) {
    known_ = Known::kRunning;
    processId_ = *processId;
    startTime_ = startTime;
  }
  return true;
}
