#include "cd_tools/worker_thread.h"

#include <chrono>
#include <system_error>

WorkerThread::WorkerThread() = default;

WorkerThread::~WorkerThread() { Stop(kInfinite); }

bool WorkerThread::Start(Procedure proc, bool useWakeEvent, void* owner) {
  if (running_.load()) return false;
  owner_.store(owner);
  useWakeEvent_ = useWakeEvent;
  // Drops a signal left over from an earlier run.
  if (useWakeEvent) ResetWake();
  running_.store(true);
  auto exit = std::make_shared<Exit>();
  try {
    thread_ = std::thread([this, proc, exit] {
      {
        std::unique_lock lock(exit->mutex);
        exit->done.wait(lock, [&] { return exit->released; });
      }
      proc(*this);
      std::lock_guard lock(exit->mutex);
      exit->finished = true;
      exit->done.notify_all();
    });
  } catch (const std::system_error&) {
    running_.store(false);
    owner_.store(nullptr);
    return false;
  }
  exit_ = exit;
  started_.store(true);
  {
    std::lock_guard lock(exit->mutex);
    exit->released = true;
  }
  exit->done.notify_all();
  return true;
}

void WorkerThread::Stop(uint32_t timeoutMs) {
  if (!running_.load()) return;
  running_.store(false);
  if (started_.load()) {
    // Wake runs the hook itself, so either branch calls it at most once.
    if (useWakeEvent_)
      Wake();
    else if (wakeHook_)
      wakeHook_();
    bool ended = false;
    // A thread cannot wait for its own end: ended stays false and it is detached.
    if (thread_.get_id() != std::this_thread::get_id()) {
      std::unique_lock lock(exit_->mutex);
      if (timeoutMs == kInfinite) {
        exit_->done.wait(lock, [&] { return exit_->finished; });
      } else {
        exit_->done.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return exit_->finished; });
      }
      ended = exit_->finished;
    }
    if (ended) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  exit_.reset();
  started_.store(false);
  owner_.store(nullptr);
}

bool WorkerThread::WaitWake(uint32_t timeoutMs) {
  std::unique_lock lock(wakeMutex_);
  bool signalled = true;
  if (timeoutMs == kInfinite) {
    wakeCond_.wait(lock, [&] { return wakeSignalled_; });
  } else {
    signalled = wakeCond_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                   [&] { return wakeSignalled_; });
  }
  // Cleared under the same lock, so one signal releases one waiter.
  wakeSignalled_ = false;
  return signalled;
}

bool WorkerThread::WaitWakeMicros(uint32_t timeoutUs) {
  std::unique_lock lock(wakeMutex_);
  bool signalled = wakeCond_.wait_for(lock, std::chrono::microseconds(timeoutUs),
                                      [&] { return wakeSignalled_; });
  wakeSignalled_ = false;
  return signalled;
}

void WorkerThread::ResetWake() {
  std::lock_guard lock(wakeMutex_);
  wakeSignalled_ = false;
}

void WorkerThread::Wake() {
  {
    std::lock_guard lock(wakeMutex_);
    wakeSignalled_ = true;
  }
  wakeCond_.notify_all();
  if (wakeHook_) wakeHook_();
}
