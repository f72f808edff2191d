// What the last look for the runtime process found, so that a station's
// system information request does not read every process of the machine.
//
// A remembered runtime is checked on each question: its id must still belong
// to a process with the same start time (an id that a new process took over
// is not the runtime) whose program is still the runtime of this device. A
// look that found none holds while the machine has created no process or
// thread since and for at most kNoneHoldsMs: a process that replaces its own
// program by the runtime creates none, and is seen after that time. Starts
// that the service makes itself call Forget, so that a station that started
// the runtime sees it at once.
//
// Threads: any thread; one lock serialises the questions, so that stations
// that ask at once share one look.
#ifndef SYSDATA_RUNTIME_PROCESS_CACHE_H_
#define SYSDATA_RUNTIME_PROCESS_CACHE_H_

#include <cstdint>
#include <mutex>
#include <string>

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

  bool StillHolds(platform::Processes& processes, const std::string& root);
  // Reads every process; remembers what it found when it can be checked later.
  bool Look(platform::Processes& processes, std::string root, uint32_t* processId);

  std::mutex lock_;
  Known known_ = Known::kNothing;            // guarded by lock_, like every member below
  platform::Processes* facility_ = nullptr;  // the facility the result came from
  std::string root_;                         // the device root it belongs to
  uint32_t processId_ = 0;                   // kRunning: the runtime
  uint64_t startTime_ = 0;                   // kRunning: its start time
  uint64_t creationMark_ = 0;                // kNone: the machine's mark at the look
  uint32_t lookedAt_ = 0;                    // kNone: tick count of the look
};

#endif  // SYSDATA_RUNTIME_PROCESS_CACHE_H_
