/*
 * Supplies wall time, ticks and sleeping from the host, or from a substitute set through
 * SetClockForTesting. CurrentClock reads one atomic pointer, and null brings back the real clock.
 * The substitute is not owned, so it must outlive its use.
 */
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/clock.h"

namespace platform {
namespace {

class RealClock : public Clock {
 public:
  SystemTime UtcNow() const override { return FileTimeToSystemTime(UtcNowFileTime()); }
  FileTime UtcNowFileTime() const override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    constexpr long kNsPerMs = 1000000;
    return UnixSecondsToFileTime(ts.tv_sec) +
           static_cast<FileTime>(ts.tv_nsec / kNsPerMs) * (kFileTimePerSecond / 1000);
  }
  uint32_t TickCount() const override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms =
        static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
    // Wraps to 0 after 2^32 ms, about 49.7 days, so intervals need unsigned subtraction.
    return static_cast<uint32_t>(ms);
  }
  void Sleep(uint32_t ms) const override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
};

const RealClock kRealClock;
std::atomic<const Clock*> gClock{nullptr};

}  // namespace

const Clock& CurrentClock() {
  const Clock* c = gClock.load(std::memory_order_acquire);
  return c ? *c : kRealClock;
}

void SetClockForTesting(const Clock* clock) { gClock.store(clock, std::memory_order_release); }

}  // namespace platform
