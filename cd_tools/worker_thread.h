// The one thread abstraction: every background thread is a WorkerThread owned
// by a longer-lived object. It bundles the thread, a running flag that the body
// polls, an auto-reset wake event and the owner pointer.
//
// Threads: Start, Stop and destruction run on the owner's thread; IsRunning,
// WaitWake, ResetWake and GetOwner on the worker itself; Wake on any thread.
// An owner must not Stop with an unlimited wait from the worker's own thread.
#ifndef CD_TOOLS_WORKER_THREAD_H_
#define CD_TOOLS_WORKER_THREAD_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class WorkerThread {
 public:
  // Wait without limit.
  static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

  using Procedure = uint32_t (*)(WorkerThread& thread);

  WorkerThread();
  virtual ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Starts a thread running proc(*this). False, changing nothing, while running
  // or when the thread cannot be created.
  bool Start(Procedure proc, bool useWakeEvent, void* owner);
  // Clears the running flag, signals the wake event (when used) and waits for
  // the thread at most timeoutMs. A thread that does not end in time, or the
  // caller's own thread, is left to end by itself; the object is idle after.
  void Stop(uint32_t timeoutMs = kInfinite);

  bool IsRunning() const { return running_.load(); }
  bool IsStarted() const { return started_.load(); }

  // Waits for the wake event; true if it was signalled (and resets it).
  bool WaitWake(uint32_t timeoutMs = kInfinite);
  // The same with a wait in microseconds, for a worker that comes back soon.
  bool WaitWakeMicros(uint32_t timeoutUs);
  void ResetWake();
  void Wake();

  // Called by Wake, and by Stop after the running flag was cleared, so that a
  // worker blocked on something other than the wake event (a socket) returns.
  void SetWakeHook(std::function<void()> hook) { wakeHook_ = std::move(hook); }

  void SetName(std::u16string name) { name_ = std::move(name); }
  const std::u16string& GetName() const { return name_; }
  void* GetOwner() const { return owner_.load(); }
  template <class T>
  T* Owner() const {
    return static_cast<T*>(GetOwner());
  }

 private:
  // Shared with the thread so that a thread left to end by itself touches
  // nothing of an object that may be gone.
  struct Exit {
    std::mutex mutex;
    std::condition_variable done;
    bool released = false;  // Start has stored everything the thread may read
    bool finished = false;
  };

  std::atomic<bool> running_{false};
  std::atomic<bool> started_{false};
  bool useWakeEvent_ = false;
  std::thread thread_;
  std::shared_ptr<Exit> exit_;
  std::atomic<void*> owner_{nullptr};
  std::u16string name_;
  std::function<void()> wakeHook_;

  std::mutex wakeMutex_;
  std::condition_variable wakeCond_;
  bool wakeSignalled_ = false;
};

#endif  // CD_TOOLS_WORKER_THREAD_H_
