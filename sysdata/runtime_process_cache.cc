#include "sysdata/runtime_process_cache.h"

#include <algorithm>
#include <optional>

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
  uint32_t found = 0;
  if (std::optional<bool> quick = QuickAnswer(processes, root, &found)) {
    if (*quick && processId != nullptr) *processId = found;
    return *quick;
  }
  std::lock_guard lock(lock_);
  if (facility_ != &processes || root_ != root) {
    known_ = Known::kNothing;
    facility_ = &processes;
    root_ = std::move(root);
  }
  bool running = false;
  switch (known_) {
    case Known::kRunning:
      running = StillRuns(processes, processId_, startTime_) || Look(processes);
      break;
    case Known::kNone:
      if (!LookAtNewOnes(processes, &running)) running = Look(processes);
      break;
    case Known::kNothing:
      running = Look(processes);
      break;
  }
  if (running && processId != nullptr) *processId = processId_;
  return running;
}

std::optional<bool> RuntimeProcessCache::QuickAnswer(platform::Processes& processes,
                                                     const std::string& root, uint32_t* processId) {
  Known known;
  uint32_t id;
  uint64_t startTime, creationMark;
  uint32_t lookedAt;
  {
    std::lock_guard lock(lock_);
    if (facility_ != &processes || root_ != root) return std::nullopt;
    known = known_;
    id = processId_;
    startTime = startTime_;
    creationMark = creationMark_;
    lookedAt = lookedAt_;
  }
  // Outside the lock, so that stations asking at once do not queue for it.
  if (known == Known::kRunning && StillRuns(processes, id, startTime)) {
    *processId = id;
    return true;
  }
  uint64_t mark = 0;
  if (known == Known::kNone && platform::TickCount() - lookedAt < kNoneHoldsMs &&
      processes.CreationMark(&mark) && mark == creationMark) {
    return false;
  }
  return std::nullopt;
}
void RuntimeProcessCache::Forget() {
  std::lock_guard lock(lock_);
  known_ = Known::kNothing;
}

bool RuntimeProcessCache::StillRuns(platform::Processes& processes, uint32_t processId,
                                    uint64_t startTime) {
  // The start time first: a program check that then meets a newer process
  // under the same id still ends in a look.
  uint64_t now = 0;
  return processes.StartTime(processId, &now) && now == startTime &&
         RunsRuntime(processes, processId);
}

bool RuntimeProcessCache::LookAtNewOnes(platform::Processes& processes, bool* running) {
  if (platform::TickCount() - lookedAt_ >= kNoneHoldsMs) return false;
  uint64_t mark = 0;
  if (!processes.CreationMark(&mark)) return false;
  *running = false;
  if (mark == creationMark_) return true;
  // The mark first: a process created while the ids are read moves it again.
  std::vector<uint32_t> ids;
  if (!processes.ProcessIds(&ids)) return false;
  std::sort(ids.begin(), ids.end());
  for (uint32_t id : ids) {
    if (std::binary_search(seenIds_.begin(), seenIds_.end(), id)) continue;
    if (RunsRuntime(processes, id)) {
      Remember(processes, id);
      *running = true;
      return true;
    }
  }
  creationMark_ = mark;
  seenIds_ = std::move(ids);
  return true;
}

bool RuntimeProcessCache::Look(platform::Processes& processes) {
  known_ = Known::kNothing;
  // Both before the walk: a process created during it is not among the ids
  // and moves the mark, so that the next question reads it.
  uint64_t mark = 0;
  bool haveMark = processes.CreationMark(&mark);
  std::vector<uint32_t> ids;
  bool haveIds = haveMark && processes.ProcessIds(&ids);
  uint32_t lookedAt = platform::TickCount();
  uint32_t found = 0;
  if (FindRuntimeProcess(kRuntimeProgram, &found)) {
    Remember(processes, found);
    return true;
  }
  if (haveIds) {
    std::sort(ids.begin(), ids.end());
    known_ = Known::kNone;
    creationMark_ = mark;
    lookedAt_ = lookedAt;
    seenIds_ = std::move(ids);
  }
  return false;
}

void RuntimeProcessCache::Remember(platform::Processes& processes, uint32_t processId) {
  processId_ = processId;
  uint64_t startTime = 0;
  // Without a start time (a facility that cannot tell, or a runtime that
  // ended meanwhile) the answer stands for this question only.
  if (processes.StartTime(processId, &startTime) && RunsRuntime(processes, processId)) {
    known_ = Known::kRunning;
    startTime_ = startTime;
  } else {
    known_ = Known::kNothing;
  }
}
