#include "station/cli/fleet.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "sysdata/wipe_secret.h"

extern char** environ;

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// What one panel's process may print before the rest is dropped: a listing
// of a big project in JSON, not an endless stream.
constexpr size_t kMaxOutputBytes = 64u << 20;

struct Member {
  std::string panel;
  pid_t pid = -1;
  int out = -1;  // its standard output (the JSON result)
  int err = -1;  // its standard error (progress and errors)
  std::string stdoutText;
  std::string stderrText;
  std::string lastLine;  // the newest line of its standard error
  Clock::time_point started;
  double seconds = 0;
  int exitCode = -1;
  enum class State { kWaiting, kRunning, kDone } state = State::kWaiting;
};

bool Spawn(const FleetRun& run, Member& m) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return false;
  }
  std::vector<std::string> args{run.program};
  args.insert(args.end(), run.args.begin(), run.args.end());
  args.insert(args.end(), {"--panel", m.panel, "--json"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Nobody types a password for a panel in the middle of a fleet.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> envp;
  std::string passwordEntry;
  if (!run.password.empty()) {
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).rfind("STATION_PASSWORD=", 0) != 0) envp.push_back(*e);
    }
    passwordEntry.reserve(run.password.size() + 32);
    passwordEntry = "STATION_PASSWORD=" + run.password;
    envp.push_back(passwordEntry.data());
    envp.push_back(nullptr);
  }
  int spawned = posix_spawn(&m.pid, run.program.c_str(), &actions, nullptr, argv.data(),
                            envp.empty() ? environ : envp.data());
  WipeSecret(passwordEntry);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    close(out[0]);
    close(err[0]);
    m.pid = -1;
    return false;
  }
  m.out = out[0];
  m.err = err[0];
  m.started = Clock::now();
  m.state = Member::State::kRunning;
  return true;
}

// Reads what is there; false at the end of the stream.
bool Drain(int fd, std::string& into) {
  char buffer[65536];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n <= 0) return n < 0 && errno == EINTR;
  if (into.size() < kMaxOutputBytes) into.append(buffer, static_cast<size_t>(n));
  return true;
}

void NoteLastLine(Member& m) {
  std::string text = m.stderrText;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  size_t start = text.find_last_of("\r\n");
  m.lastLine = start == std::string::npos ? text : text.substr(start + 1);
}

void Finish(Member& m) {
  int status = 0;
  while (waitpid(m.pid, &status, 0) < 0 && errno == EINTR) {
  }
  m.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  m.seconds = std::chrono::duration<double>(Clock::now() - m.started).count();
  m.state = Member::State::kDone;
}

std::optional<json> Result(const Member& m) {
  json parsed = json::parse(m.stdoutText, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// Files and bytes of a transfer's result, when it is one.
std::string Count(const std::optional<json>& result, const char* what) {
  if (!result || !result->is_object()) return "-";
  if (std::string(what) == "bytes") {
    auto b = result->find("bytes");
    return b != result->end() && b->is_number() ? std::to_string(b->get<uint64_t>()) : "-";
  }
  for (const char* key : {"sent", "fetched", "files"}) {
    auto f = result->find(key);
    if (f != result->end() && f->is_array()) return std::to_string(f->size());
    if (f != result->end() && f->is_number()) return std::to_string(f->get<uint64_t>());
  }
  return "-";
}

std::string ResultWord(const Member& m) {
  if (m.state == Member::State::kWaiting) return "waiting";
  if (m.state == Member::State::kRunning) return "running";
  switch (m.exitCode) {
    case 0:
      return "done";
    case 3:
      return "no answer";
    case 4:
      return "refused";
    default:
      return "failed (" + std::to_string(m.exitCode) + ")";
  }
}

class ProgressLines {
 public:
  explicit ProgressLines(bool on) : on_(on) {}
  void Draw(const std::vector<Member>& members) {
    if (!on_) return;
    if (drawn_ > 0) std::fprintf(stderr, "\x1b[%zuA", drawn_);
    for (const Member& m : members) {
      std::string line = m.panel + "  " + ResultWord(m);
      if (m.state == Member::State::kRunning && !m.lastLine.empty()) line += "  " + m.lastLine;
      if (line.size() > 100) line.resize(100);
      std::fprintf(stderr, "\x1b[2K%s\n", line.c_str());
    }
    drawn_ = members.size();
    std::fflush(stderr);
  }

 private:
  bool on_;
  size_t drawn_ = 0;
};

void PrintTable(const std::vector<Member>& members) {
  std::printf("%-16s %-14s %8s %14s %9s\n", "PANEL", "RESULT", "FILES", "BYTES", "TIME");
  for (const Member& m : members) {
    auto result = Result(m);
    std::printf("%-16s %-14s %8s %14s %8.1fs\n", m.panel.c_str(), ResultWord(m).c_str(),
                Count(result, "files").c_str(), Count(result, "bytes").c_str(), m.seconds);
  }
  for (const Member& m : members) {
    std::string errors = m.stderrText;
    if (m.exitCode == 0 && errors.empty()) continue;
    // Progress redrawn in place is of no use once the panel is done.
    std::string kept;
    size_t start = 0;
    while (start < errors.size()) {
      size_t end = errors.find('\n', start);
      std::string line = errors.substr(start, end == std::string::npos ? end : end - start);
      size_t cr = line.find_last_of('\r');
      if (cr != std::string::npos) line = line.substr(cr + 1);
      if (!line.empty()) kept += m.panel + ": " + line + "\n";
      if (end == std::string::npos) break;
      start = end + 1;
    }
    std::fputs(kept.c_str(), stdout);
  }
}

void PrintJson(const std::vector<Member>& members, const std::string& group) {
  json out = json::array();
  for (const Member& m : members) {
    auto result = Result(m);
    json item = {{"panel", m.panel},
                 {"group", group},
                 {"exit", m.exitCode},
                 {"seconds", m.seconds},
                 {"result", result ? *result : json(nullptr)}};
    if (!m.stderrText.empty()) item["stderr"] = m.stderrText;
    out.push_back(std::move(item));
  }
  std::printf("%s\n", out.dump(2).c_str());
}

}  // namespace

int RunFleet(const FleetRun& run) {
  std::vector<Member> members;
  for (const std::string& panel : run.panels) {
    Member member;
    member.panel = panel;
    members.push_back(std::move(member));
  }
  ProgressLines progress(!run.json && isatty(STDERR_FILENO) == 1);
  size_t next = 0;
  size_t running = 0;
  const size_t jobs = static_cast<size_t>(std::max(1, run.jobs));
  while (true) {
    while (running < jobs && next < members.size()) {
      Member& m = members[next++];
      if (Spawn(run, m)) {
        ++running;
      } else {
        m.state = Member::State::kDone;
        m.exitCode = 1;
        m.stderrText = "station: could not start a station process for this panel\n";
      }
    }
    progress.Draw(members);
    if (running == 0) break;
    std::vector<pollfd> fds;
    std::vector<std::pair<Member*, bool>> owners;  // member, is stdout
    for (Member& m : members) {
      if (m.state != Member::State::kRunning) continue;
      if (m.out >= 0) fds.push_back({m.out, POLLIN, 0}), owners.push_back({&m, true});
      if (m.err >= 0) fds.push_back({m.err, POLLIN, 0}), owners.push_back({&m, false});
    }
    if (poll(fds.data(), fds.size(), 500) < 0 && errno != EINTR) break;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      auto [m, isOut] = owners[i];
      int& fd = isOut ? m->out : m->err;
      if (!Drain(fd, isOut ? m->stdoutText : m->stderrText)) {
        close(fd);
        fd = -1;
      }
      if (!isOut) NoteLastLine(*m);
      if (m->out < 0 && m->err < 0 && m->state == Member::State::kRunning) {
        Finish(*m);
        --running;
      }
    }
  }
  if (run.json) {
    PrintJson(members, run.group);
  } else {
    PrintTable(members);
  }
  int worst = 0;
  for (const Member& m : members) worst = std::max(worst, m.exitCode);
  return worst;
}
