// What the last look for the runtime process found, so that a station's
// system information request does not read every process of the machine.
//
// A remembered runtime is checked on each question: its id must still belong
// to a process with the same start time (an id that a new process took over
// is not the runtime) whose program is still the runtime of this device.
//
// A look that found none keeps the ids it saw. While the machine creates no
// process or thread (its creation mark stands) that answer holds; when it
// did, only the processes whose ids are new are read. A process that replaces
// its own program by the runtime creates none and keeps its id, so every
// process is read again kNoneHoldsMs after the last full look. Within that
// time an id that was seen is taken to be the same process: its reuse needs
// the machine to hand out every other id first. Starts that the service
// makes itself call Forget, so that a station that started the runtime sees
// it at once.
//
// Threads: any thread. The checks of what is remembered run outside the lock;
// looks run under it, so that stations that ask at once share one look.
#ifndef SYSDATA_RUNTIME_PROCESS_CACHE_H_
#define SYSDATA_RUNTIME_PROCESS_CACHE_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class Processes;
}

class RuntimeProcessCache {
 public:
  static constexpr uint32_t kNoneHoldsMs = 1000;

  // True when a process of this device runs the runtime program; its id goes
  // to *processId when given.
  bool IsRunning(uint32_t* processId = nullptr);
  // The next question looks at every process again.
  void Forget();

 private:
  enum class Known { kNothing, kRunning, kNone };

  // The answer from what is remembered, when a check without a look gives it.
  std::optional<bool> QuickAnswer(platform::Processes& processes, const std::string& root,
                                  uint32_t* processId);
  // Whether that runtime still runs.
  static bool StillRuns(platform::Processes& processes, uint32_t processId, uint64_t startTime);
  // After a look that found none: the new processes only. False when that
  // cannot answer and every process must be read.
  bool LookAtNewOnes(platform::Processes& processes, bool* running);
  // Reads every process; remembers what it found when it can be checked later.
  bool Look(platform::Processes& processes);
  void Remember(platform::Processes& processes, uint32_t processId);

  std::mutex lock_;
  Known known_ = Known::kNothing;            // guarded by lock_, like every member below
  platform::Processes* facility_ = nullptr;  // the facility the result came from
  std::string root_;                         // the device root it belongs to
  uint32_t processId_ = 0;                   // kRunning: the runtime
  uint64_t startTime_ = 0;                   // kRunning: its start time
  uint64_t creationMark_ = 0;                // kNone: the machine's mark when last read
  uint32_t lookedAt_ = 0;                    // kNone: tick count of the last full look
  std::vector<uint32_t> seenIds_;            // kNone: ids read since, ascending
};

#endif  // SYSDATA_RUNTIME_PROCESS_CACHE_H_
