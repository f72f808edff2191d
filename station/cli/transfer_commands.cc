// station push / station pull: the project transfer on the command line.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/text.h"
#include "station/cli/progress.h"
#include "station/cli/station_cli.h"
#include "station/path_filter.h"
#include "station/project_transfer.h"
#include "transport/limits.h"

namespace {

using nlohmann::json;

enum class Verbosity { kQuiet, kSummary, kEveryFile };

// --exclude and --include in the order given: the first rule that matches wins.
struct FilterArguments {
  std::vector<std::string> excludes;
  std::vector<std::string> includes;
  bool verbose = false;
  bool quiet = false;
  PathFilter filter;

  Verbosity Level() const {
    return quiet ? Verbosity::kQuiet : verbose ? Verbosity::kEveryFile : Verbosity::kSummary;
  }
};

struct PushArguments : FilterArguments {
  std::string localDir;
  std::string deviceDir;
  bool dryRun = false;
  std::string action;
  std::string args;
  uint64_t maxMessage = kMaxPayloadLimit.defaultValue;
  int links = 4;
};

struct PullArguments : FilterArguments {
  std::string deviceDir;
  std::string localDir;
};

// "1 file", "2 files".
std::string Count(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Utf8(std::u16string_view text) { return platform::WideToUtf8(text); }

// Local names need not be UTF-8; such bytes print as U+FFFD.
std::string Dump(const json& document) {
  // The default handler throws on bytes that are not UTF-8, so a single odd file name would lose
  // the whole report. An indent of -1 keeps the document on one line.
  return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

// "2026-12-16T13:35:38Z"
std::string UtcText(uint32_t timeValue) {
  // The result carries no local time zone, which is what the "Z" states. It takes 20 characters,
  // well within the buffer.
  platform::SystemTime t =
      platform::FileTimeToSystemTime(platform::UnixSecondsToFileTime(timeValue));
  char text[48];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return text;
}

// Said after the panel's silence: the password is the likely cause, a slow
// answer (a large folder, the panel's pauses) the other one.
void HintAtTimeout(TransferStatus status) {
  if (status == TransferStatus::kNoAnswer) {
    std::fprintf(stderr, "station: (a large transfer may also need a longer --timeout)\n");
  }
}

// A status other than done or no answer ends as kExitFailed, so a new status value counts as a
// failure until it gets its own case. StatusText makes the same three-way split and should change
// along with it.
int ExitCodeOf(TransferStatus status) {
  switch (status) {
    case TransferStatus::kDone:
      return kExitDone;
    case TransferStatus::kNoAnswer:
      return kExitNoAnswer;
    default:
      return kExitFailed;
  }
}

const char* StatusText(TransferStatus status) {
  switch (status) {
    case TransferStatus::kDone:
      return "done";
    case TransferStatus::kNoAnswer:
      return "no answer";
    default:
      return "error";
  }
}

// Without --action the name is empty and falls through to kActionNone; the parser rejects names
// other than the two tested here.
uint16_t ActionOf(const std::string& name) {
  if (name == "register") return kActionRegister;
  if (name == "execute") return kActionExecute;
  return kActionNone;
}

size_t FailedCount(const PushReport& r) {
  size_t failed = r.refused.size() + r.notRemoved.size();
  for (const FileResult& file : r.sent) failed += file.ok ? 0 : 1;
  return failed;
}

json PushJson(const PushArguments& a, const PushReport& r) {
  json sent = json::array();
  json failed = json::array();
  auto fail = [&failed](const FileResult& f) {
    json item = {{"error", f.error}};
    if (!f.devicePath.empty()) item["path"] = Utf8(f.devicePath);
    if (!f.localPath.empty()) item["local"] = f.localPath;
    failed.push_back(std::move(item));
  };
  for (const FileResult& f : r.refused) fail(f);
  for (const FileResult& f : r.sent) {
    if (!f.ok) {
      fail(f);
      continue;
    }
    sent.push_back({{"path", Utf8(f.devicePath)}, {"local", f.localPath}, {"bytes", f.bytes}});
  }
  for (const FileResult& f : r.notRemoved) fail(f);
  json removed = json::array();
  for (const std::u16string& path : r.removed) removed.push_back(Utf8(path));
  json out = {{"command", "push"},
              {"local", a.localDir},
              {"device", a.deviceDir},
              {"dryRun", a.dryRun},
              {"status", StatusText(r.status)},
              {"compared", r.described},
              {"sent", sent},
              {"removed", removed},
              {"removedKnown", r.removedKnown},
              {"failed", failed},
              {"bytes", r.bytes},
              {"messages", r.messages},
              {"links", r.links},
              {"skipped", r.skipped}};
  if (r.unlistedDirectoriesUnknown) out["panelOnlyFoldersUnseen"] = true;
  if (!r.error.empty()) out["error"] = r.error;
  return out;
}

void PrintPush(const PushArguments& a, const PushReport& r) {
  const Verbosity level = a.Level();
  // A dry run is asked for its list.
  const bool list = level == Verbosity::kEveryFile || (a.dryRun && level != Verbosity::kQuiet);
  const char* sendVerb = a.dryRun ? "would send" : "sent";
  const char* removeVerb = a.dryRun ? "would remove" : "removed";
  size_t sent = 0;
  for (const FileResult& f : r.sent) {
    if (!f.ok) continue;
    ++sent;
    if (list) {
      std::printf("%s %s (%s)\n", sendVerb, Utf8(f.devicePath).c_str(),
                  FormatBytes(f.bytes).c_str());
    }
  }
  if (list) {
    for (const std::u16string& path : r.removed) {
      std::printf("%s %s\n", removeVerb, Utf8(path).c_str());
    }
  }
  if (level != Verbosity::kQuiet) {
    for (const std::string& s : r.skipped) std::fprintf(stderr, "station: skipped %s\n", s.c_str());
    if (r.unlistedDirectoriesUnknown) {
      std::fprintf(stderr,
                   "station: folders below RGM_FB that only the panel has cannot be listed; "
                   "their files go too\n");
    }
    if (!r.removedKnown) {
      std::fprintf(stderr,
                   "station: this panel cannot list its folders: what its clean-up %s is not "
                   "known\n",
                   a.dryRun ? "would remove" : "removed");
    }
  }
  for (const FileResult& f : r.refused) {
    std::fprintf(stderr, "station: %s: not sent: %s\n", f.localPath.c_str(), f.error.c_str());
  }
  for (const FileResult& f : r.sent) {
    if (!f.ok) {
      std::fprintf(stderr, "station: %s: %s\n", Utf8(f.devicePath).c_str(), f.error.c_str());
    }
  }
  for (const FileResult& f : r.notRemoved) {
    std::fprintf(stderr, "station: %s: %s\n", Utf8(f.devicePath).c_str(), f.error.c_str());
  }
  if (!r.error.empty()) std::fprintf(stderr, "station: %s\n", r.error.c_str());
  if (level == Verbosity::kQuiet || !r.error.empty()) return;
  std::string line = Count(r.described, "file", "files") + " compared, ";
  if (a.dryRun) {
    line += std::to_string(sent) + " to send (" + FormatBytes(r.bytes) + "), " +
            std::to_string(r.removed.size()) + " to remove";
  } else {
    line += std::to_string(sent) + " sent (" + FormatBytes(r.bytes) + " in " +
            Count(r.messages, "message", "messages") + "), " + std::to_string(r.removed.size()) +
            " removed";
  }
  if (FailedCount(r) > 0) line += ", " + std::to_string(FailedCount(r)) + " failed";
  std::printf("%s\n", line.c_str());
}

// One more link to the panel under another station name, reached and named
// the way every command reaches the panel.
// The transfer addresses the link's requests to `station`, so the link takes
// that very name: a name of its own (the station name with the local port)
// left the panel's answers for a station that was not connected.
std::unique_ptr<PanelLink> OpenNamed(StationContext& context, std::u16string_view station) {
  // Opening a link can change exitCode, even when it succeeds after a refused probe. An extra link
  // must not alter the command's own result, so the code is put back.
  const int exitCode = context.exitCode;
  std::unique_ptr<PanelLink> link = context.OpenAs(station);
  context.exitCode = exitCode;
  return link;
}

int Push(StationContext& context, const PushArguments& a) {
  auto link = context.Open();
  if (!link) return context.exitCode;
  PushOptions options;
  options.station = context.StationName();
  options.timeoutMs = context.TimeoutMs();
  options.action = ActionOf(a.action);
  options.arguments = platform::Utf8ToWide(a.args);
  options.dryRun = a.dryRun;
  options.maxMessageBytes = a.maxMessage;
  options.links = a.links;
  options.filter = a.filter;
  if (context.options.serial.empty()) {  // a serial line is one link
    options.openLink = [&context](std::u16string_view station) {
      return OpenNamed(context, station);
    };
  }
  std::unique_ptr<TransferProgress> progress;
  if (!a.dryRun && a.Level() != Verbosity::kQuiet) progress = ProgressForTerminal();
  options.progress = progress.get();
  PushReport report = PushProject(*link, a.localDir, platform::Utf8ToWide(a.deviceDir), options);
  if (context.options.json) {
    std::printf("%s\n", Dump(PushJson(a, report)).c_str());
  } else {
    PrintPush(a, report);
  }
  HintAtTimeout(report.status);
  return ExitCodeOf(report.status);
}

json PullJson(const PullArguments& a, const PullReport& r) {
  json fetched = json::array();
  json failed = json::array();
  for (const PulledFile& f : r.files) {
    if (!f.ok) {
      failed.push_back({{"path", Utf8(f.devicePath)}, {"error", f.error}});
      continue;
    }
    fetched.push_back({{"path", Utf8(f.devicePath)},
                       {"local", f.localPath},
                       {"bytes", f.bytes},
                       {"modified", f.modificationTime},
                       {"modifiedUtc", UtcText(f.modificationTime)},
                       {"accessed", f.accessTime},
                       {"created", f.creationTime},
                       {"attributes", f.attributes}});
  }
  json out = {{"command", "pull"},   {"device", a.deviceDir},
              {"local", a.localDir}, {"status", StatusText(r.status)},
              {"fetched", fetched},  {"failed", failed},
              {"bytes", r.bytes},    {"subfoldersLeftBehind", r.subfoldersLeft}};
  if (!r.error.empty()) out["error"] = r.error;
  return out;
}

void PrintPull(const PullArguments& a, const PullReport& r) {
  size_t fetched = 0;
  for (const PulledFile& f : r.files) {
    if (!f.ok) {
      std::fprintf(stderr, "station: %s: %s\n", Utf8(f.devicePath).c_str(), f.error.c_str());
      continue;
    }
    ++fetched;
    if (a.Level() == Verbosity::kEveryFile) {
      std::printf("fetched %s  %s  %s  %s\n", Utf8(f.devicePath).c_str(),
                  UtcText(f.modificationTime).c_str(), FormatBytes(f.bytes).c_str(),
                  f.localPath.c_str());
    }
  }
  if (r.subfoldersLeft) {
    std::fprintf(stderr,
                 "station: this panel cannot list folders: only the files directly in %s were "
                 "fetched; its subfolders stayed behind\n",
                 a.deviceDir.c_str());
  }
  if (!r.error.empty()) std::fprintf(stderr, "station: %s\n", r.error.c_str());
  if (a.Level() == Verbosity::kQuiet || !r.error.empty()) return;
  std::string line = "fetched " + Count(fetched, "file", "files") + " (" + FormatBytes(r.bytes) +
                     ") into " + a.localDir;
  if (fetched != r.files.size())
    line += ", " + std::to_string(r.files.size() - fetched) + " failed";
  std::printf("%s\n", line.c_str());
}

int Pull(StationContext& context, const PullArguments& a) {
  auto link = context.Open();
  if (!link) return context.exitCode;
  PullOptions options;
  options.station = context.StationName();
  options.timeoutMs = context.TimeoutMs();
  options.filter = a.filter;
  std::unique_ptr<TransferProgress> progress;
  if (a.Level() != Verbosity::kQuiet) progress = ProgressForTerminal();
  options.progress = progress.get();
  PullReport report = PullFiles(*link, platform::Utf8ToWide(a.deviceDir), a.localDir, options);
  if (context.options.json) {
    std::printf("%s\n", Dump(PullJson(a, report)).c_str());
  } else {
    PrintPull(a, report);
  }
  HintAtTimeout(report.status);
  return ExitCodeOf(report.status);
}

}  // namespace

// The options push and pull share: what to leave out, how much to say.
void AddFilterOptions(CLI::App& command, FilterArguments& arguments) {
  command.add_option("--exclude", arguments.excludes,
                     "leave out paths matching PATTERN (repeatable; rsync's rules: \"*\" within a "
                     "name, \"**\" across folders, a trailing \"/\" for folders, a leading "
                     "\"/\" from the top folder; the first --exclude or --include that matches "
                     "decides)");
  command.add_option("--include", arguments.includes,
                     "take part although a later --exclude matches (repeatable)");
  command.add_flag("-v,--verbose", arguments.verbose, "list every file");
  command.add_flag("-q,--quiet", arguments.quiet, "print nothing but errors");
}

// The rules in the order they stand on the command line.
void BuildFilter(CLI::App& command, FilterArguments& arguments) {
  size_t exclude = 0;
  size_t include = 0;
  for (const CLI::Option* option : command.parse_order()) {
    if (option->get_name() == "--exclude" && exclude < arguments.excludes.size()) {
      arguments.filter.Exclude(arguments.excludes[exclude++]);
    } else if (option->get_name() == "--include" && include < arguments.includes.size()) {
      arguments.filter.Include(arguments.includes[include++]);
    }
  }
}

void AddTransferCommands(CLI::App& app, StationContext& context) {
  auto push = std::make_shared<PushArguments>();
  CLI::App* p = app.add_subcommand(
      "push",
      "send a project folder to the panel: the panel compares every file with its copy and "
      "removes the project files the folder no longer holds (\"*.ZPP\" with their \".BLD\" in "
      "DEVICEDIR, unlisted files below RGM_FB); then only the files that differ are sent. "
      "\".BLD\" files are left out, as the panel leaves them out of its own lists (a \".ZPP\" "
      "that arrives there deletes its \".BLD\"). Files and folders left out with --exclude are "
      "neither sent nor removed. Every device name is checked against what the panel can "
      "store before anything is sent. A single FILE is stored in DEVICEDIR and removes nothing");
  p->add_option("LOCALDIR", push->localDir, "the local project folder, or one file")->required();
  p->add_option("DEVICEDIR", push->deviceDir, "the project folder on the panel, e.g. \\Prj")
      ->required();
  p->add_flag("--dry-run", push->dryRun,
              "show what would be sent and removed, and change nothing on the panel");
  AddFilterOptions(*p, *push);
  p->add_option(
       "--action", push->action,
       "install action for every file sent: register components (.DLL, .OCX) and fonts, or "
       "execute programs (.EXE, .COM, .BAT) with --args; other files are only stored")
      ->check(CLI::IsMember({"register", "execute"}));
  p->add_option("--args", push->args, "arguments of the execute action");
  p->add_option("--max-message", push->maxMessage, "largest message the panel takes, in bytes")
      ->capture_default_str()
      ->check(CLI::Range(uint64_t{64} << 10, uint64_t{0xFFFFFFFFu}));
  p->add_option("--links", push->links,
                "connections to spread many files over; the panel stores them side by side "
                "(the extra ones are named NAME-2, NAME-3, ...)")
      ->capture_default_str()
      ->check(CLI::Range(1, 16));
  p->callback([&context, push, p] {
    BuildFilter(*p, *push);
    context.exitCode = Push(context, *push);
  });

  auto pull = std::make_shared<PullArguments>();
  CLI::App* g = app.add_subcommand(
      "pull",
      "fetch a folder of the panel with everything below it (or one file), with times and "
      "attributes; each file is written whole or not at all. A panel of an earlier release "
      "cannot list folders: then only the files directly in DEVICEDIR come, and the station "
      "says so");
  g->add_option("DEVICEDIR", pull->deviceDir, "a folder or file on the panel, e.g. \\Prj or \\")
      ->required();
  g->add_option("LOCALDIR", pull->localDir,
                "the local folder the folder's content (or the file) goes to")
      ->required();
  AddFilterOptions(*g, *pull);
  g->callback([&context, pull, g] {
    BuildFilter(*g, *pull);
    context.exitCode = Pull(context, *pull);
  });
}
