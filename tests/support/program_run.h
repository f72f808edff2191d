// What tests that start the service program share: a loopback port nobody
// holds, and polling for a condition with a bound generous enough for a
// sanitizer build on a busy machine.
#ifndef TESTS_SUPPORT_PROGRAM_RUN_H_
#define TESTS_SUPPORT_PROGRAM_RUN_H_

#include <fcntl.h>
#include <spawn.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait.h"

#include "transport/blocking_socket.h"

inline uint16_t FreePort() {
  CBlockingSocket s;
  s.Create(1);
  s.Bind(SockAddr(0x7F000001, 0));
  SockAddr bound;
  s.GetSockName(bound);
  return bound.Port();
}

// A port that another program holds: a socket listening on every address of
// the machine for as long as it lives.
class HeldPort {
 public:
  HeldPort() {
    socket_.Create(1);
    socket_.Bind(SockAddr(0, 0));
    socket_.Listen();
    SockAddr bound;
    socket_.GetSockName(bound);
    port_ = bound.Port();
  }
  uint16_t port() const { return port_; }

 private:
  CBlockingSocket socket_;
  uint16_t port_ = 0;
};

// Starts args[0] with args, in this process's environment, its standard
// error to /dev/null (a program's notes would only bury the test output).
// The pid, or -1.
inline pid_t SpawnQuiet(std::vector<std::string> args) {
  extern char** environ;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

#endif  // TESTS_SUPPORT_PROGRAM_RUN_H_
