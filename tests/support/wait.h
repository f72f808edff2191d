// The one way tests wait for something another thread or process brings
// about: poll the condition until it holds or the limit passes. The limit is
// a bound for busy machines (a sanitizer build, a loaded CI host), not a
// timing; a test that needs a tight bound measures instead.
#ifndef TESTS_SUPPORT_WAIT_H_
#define TESTS_SUPPORT_WAIT_H_

#include <chrono>
#include <functional>

constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(60);

// True as soon as condition() holds; false when the limit passed first.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = kWaitLimit);

#endif  // TESTS_SUPPORT_WAIT_H_
