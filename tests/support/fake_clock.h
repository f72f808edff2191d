// A clock installed for the life of a test object: its time stands until the
// logic under test sleeps on it, which moves it at once, so a test sees every
// pause without waiting for it.
#ifndef TESTS_SUPPORT_FAKE_CLOCK_H_
#define TESTS_SUPPORT_FAKE_CLOCK_H_

#include <atomic>
#include <cstdint>

#include "platform/clock.h"

class FakeClock : public platform::Clock {
 public:
  FakeClock() { platform::SetClockForTesting(this); }
  ~FakeClock() override { platform::SetClockForTesting(nullptr); }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  platform::SystemTime UtcNow() const override {
    // 2024-01-01 00:00 UTC, plus what was slept.
    constexpr platform::FileTime kStart = 133'485'408'000'000'000ULL;
    return platform::FileTimeToSystemTime(kStart + sleptMs_ * 10'000);
  }
  uint32_t TickCount() const override { return static_cast<uint32_t>(sleptMs_); }
  void Sleep(uint32_t ms) const override {
    sleptMs_ += ms;
    ++sleeps_;
  }

  uint64_t SleptMs() const { return sleptMs_; }
  uint64_t Sleeps() const { return sleeps_; }

 private:
  mutable std::atomic<uint64_t> sleptMs_{0};
  mutable std::atomic<uint64_t> sleeps_{0};
};

#endif  // TESTS_SUPPORT_FAKE_CLOCK_H_
