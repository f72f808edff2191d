// What one run of a program costs, for benches that set our programs side by
// side with the tools users compare them with.
#ifndef BENCH_STATION_PROGRAM_COST_H_
#define BENCH_STATION_PROGRAM_COST_H_

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

struct ProgramCost {
  double wall = 0;
  double cpu = 0;   // user and system: what a loaded machine does not inflate
  bool ok = false;  // ran and exited 0
};

// Runs args[0] (searched in PATH) to its end, its output written to `out`
// (dropped by default); says on stderr when it failed. GNU grep stops at the
// first match when its output is /dev/null, so a grep baseline writes to a file.
inline ProgramCost RunForCost(std::vector<std::string> args, const char* out = "/dev/null") {
  extern char** environ;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int status = -1;
  rusage usage{};
  auto start = std::chrono::steady_clock::now();
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    wait4(pid, &status, 0, &usage);
  }
  ProgramCost cost;
  cost.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  cost.cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
             usage.ru_stime.tv_usec / 1e6;
  posix_spawn_file_actions_destroy(&actions);
  cost.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!cost.ok) std::fprintf(stderr, "%s failed (status %d)\n", args[0].c_str(), status);
  return cost;
}

#endif  // BENCH_STATION_PROGRAM_COST_H_
