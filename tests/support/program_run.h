// What tests that start the service program share: a loopback port nobody
// holds, and polling for a condition with a bound generous enough for a
// sanitizer build on a busy machine.
#ifndef TESTS_SUPPORT_PROGRAM_RUN_H_
#define TESTS_SUPPORT_PROGRAM_RUN_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "transport/blocking_socket.h"

inline uint16_t FreePort() {
  CBlockingSocket s;
  s.Create(1);
  s.Bind(SockAddr(0x7F000001, 0));
  SockAddr bound;
  s.GetSockName(bound);
  return bound.Port();
}

inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

#endif  // TESTS_SUPPORT_PROGRAM_RUN_H_
