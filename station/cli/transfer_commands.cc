// station push / station pull: the project transfer on the command line.
#include <nlohmann/json.hpp>

#include <cstdio>

#include "platform/clock.h"
#include "platform/text.h"
#include "station/cli/progress.h"
#include "station/cli/station_cli.h"
#include "station/project_transfer.h"
#include "transport/limits.h"

namespace {

using nlohmann::json;

// What the parser stores for push. An empty action means that files are only stored, and args
// matters only with the execute action.
struct PushArguments {
  std::string localDir;
  std::string deviceDir;
  bool dryRun = false;
  std::string action;
  std::string args;
  uint64_t maxMessage = kMaxPayloadLimit.defaultValue;
  int links = 4;
};

struct PullArguments {
  std::string deviceDir;
  std::string localDir;
};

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
      return "failed";
  }
}

// Without --action the name is empty and falls through to kActionNone; the parser rejects names
// other than the two tested here.
uint16_t ActionOf(const std::string& name) {
  if (name == "register") return kActionRegister;
  if (name == "execute") return kActionExecute;
  return kActionNone;
}

// The report's sent list also holds files that failed, so the number really sent is its size less
// this count.
size_t FailedCount(const PushReport& report) {
  size_t failed = 0;
  for (const FileResult& file : report.sent) failed += file.ok ? 0 : 1;
  return failed;
}

json PushJson(const PushArguments& a, const PushReport& r) {
  json sent = json::array();
  for (const FileResult& f : r.sent) {
    json item = {
        {"path", Utf8(f.devicePath)}, {"local", f.localPath}, {"bytes", f.bytes}, {"ok", f.ok}};
    // The error key is present only for a failed file, so readers should test "ok" first.
    if (!f.ok) item["error"] = f.error;
    sent.push_back(std::move(item));
  }
  json removed = json::array();
  for (const std::u16string& path : r.removed) removed.push_back(Utf8(path));
  json out = {{"command", "push"},
              {"local", a.localDir},
              {"device", a.deviceDir},
              {"dryRun", a.dryRun},
              {"status", StatusText(r.status)},
              {"compared", r.described},
              {"sent", sent},
              {"bytes", r.bytes},
              {"messages", r.messages},
              {"links", r.links},
              {"failed", FailedCount(r)},
              {"skipped", r.skipped}};
  // The removal list is given only for a dry run; after a real push the document has no "removed"
  // key, which is not the same as an empty list.
  if (a.dryRun) {
    out["removed"] = removed;
    out["panelOnlyFoldersUnseen"] = r.unlistedDirectoriesUnknown;
  }
  if (!r.error.empty()) out["error"] = r.error;
  return out;
}

void PrintPush(const PushArguments& a, const PushReport& r) {
  // Results go to standard output, problems and skipped files to stderr. In a dry run the sent
  // list holds the files that would be sent.
  const char* verb = a.dryRun ? "would send" : "sent";
  for (const FileResult& f : r.sent) {
    if (f.ok)
      std::printf("%s %s (%s)\n", verb, Utf8(f.devicePath).c_str(), FormatBytes(f.bytes).c_str());
  }
  for (const std::u16string& path : r.removed) std::printf("would remove %s\n", Utf8(path).c_str());
  if (a.dryRun && r.unlistedDirectoriesUnknown) {
    std::printf(
        "(folders below RGM_FB that only the panel has cannot be listed; their files go too)\n");
  }
  for (const std::string& s : r.skipped) std::fprintf(stderr, "station: skipped %s\n", s.c_str());
  // A second pass, so that the failures stand together after the list of files instead of being
  // scattered through it.
  for (const FileResult& f : r.sent) {
    if (!f.ok) {
      std::fprintf(stderr, "station: %s: %s\n", Utf8(f.devicePath).c_str(), f.error.c_str());
    }
  }
  if (!r.error.empty()) std::fprintf(stderr, "station: %s\n", r.error.c_str());
  // With an error text the message above has said enough, and the totals would read like a
  // finished transfer. A failure without one still gets the summary and its failed count.
  if (r.status != TransferStatus::kDone && !r.error.empty()) return;
  const auto compared = static_cast<unsigned long long>(r.described);
  if (a.dryRun) {
    std::printf("%llu files compared, %zu to send (%s)\n", compared, r.sent.size(),
                FormatBytes(r.bytes).c_str());
    return;
  }
  // With 10 entries of which 2 failed, this prints "8 sent" and "2 failed".
  std::printf("%llu files compared, %zu sent (%s in %u messages), %zu failed\n", compared,
              r.sent.size() - FailedCount(r), FormatBytes(r.bytes).c_str(), r.messages,
              FailedCount(r));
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
  // Read only after Open, because over TCP/IP the name includes the local port of the link just
  // made.
  options.station = context.StationName();
  options.timeoutMs = context.TimeoutMs();
  options.action = ActionOf(a.action);
  options.arguments = platform::Utf8ToWide(a.args);
  options.dryRun = a.dryRun;
  options.maxMessageBytes = a.maxMessage;
  options.links = a.links;
  // On a serial line openLink stays unset, so no further link can be opened whatever --links says.
  if (context.options.serial.empty()) {  // a serial line is one link
    options.openLink = [&context](std::u16string_view station) {
      return OpenNamed(context, station);
    };
  }
  std::unique_ptr<TransferProgress> progress;
  if (!a.dryRun) progress = ProgressForTerminal();
  // options holds a plain pointer while progress owns the object, so progress must outlive the
  // PushProject call.
  options.progress = progress.get();
  PushReport report = PushProject(*link, a.localDir, platform::Utf8ToWide(a.deviceDir), options);
  if (context.options.json) {
    std::printf("%s\n", Dump(PushJson(a, report)).c_str());
  } else {
    PrintPush(a, report);
  }
  // Comes after the report, so the hint is the last thing on stderr, and standard output still
  // holds only the report.
  HintAtTimeout(report.status);
  return ExitCodeOf(report.status);
}

json PullJson(const PullArguments& a, const PullReport& r) {
  json files = json::array();
  // Counted while the list is built, since a pull report has no counterpart to FailedCount.
  size_t failed = 0;
  for (const PulledFile& f : r.files) {
    json item = {{"path", Utf8(f.devicePath)},
                 {"local", f.localPath},
                 {"bytes", f.bytes},
                 {"modified", f.modificationTime},
                 {"modifiedUtc", UtcText(f.modificationTime)},
                 {"accessed", f.accessTime},
                 {"created", f.creationTime},
                 {"attributes", f.attributes},
                 {"ok", f.ok}};
    if (!f.ok) item["error"] = f.error;
    failed += f.ok ? 0 : 1;
    files.push_back(std::move(item));
  }
  json out = {{"command", "pull"},   {"device", a.deviceDir},
              {"local", a.localDir}, {"status", StatusText(r.status)},
              {"files", files},      {"bytes", r.bytes},
              {"failed", failed}};
  if (!r.error.empty()) out["error"] = r.error;
  return out;
}

void PrintPull(const PullArguments& a, const PullReport& r) {
  // Each file gets one line: time, size and local path on standard output when it arrived, or the
  // panel's path and the reason on stderr when it did not.
  for (const PulledFile& f : r.files) {
    if (f.ok) {
      std::printf("%s  %s  %s\n", UtcText(f.modificationTime).c_str(), FormatBytes(f.bytes).c_str(),
                  f.localPath.c_str());
    } else {
      std::fprintf(stderr, "station: %s: %s\n", Utf8(f.devicePath).c_str(), f.error.c_str());
    }
  }
  // An empty list is explained only if no error was reported; otherwise the error is the reason,
  // and "no files" would mislead. The message does not change the exit code, which follows the
  // status alone.
  if (!r.error.empty()) {
    std::fprintf(stderr, "station: %s\n", r.error.c_str());
  } else if (r.files.empty()) {
    std::fprintf(stderr, "station: the panel has no files at %s\n", a.deviceDir.c_str());
  }
}

int Pull(StationContext& context, const PullArguments& a) {
  auto link = context.Open();
  if (!link) return context.exitCode;
  TransferOptions options;
  // As in Push, the name is taken after Open, when it includes the link's local port.
  options.station = context.StationName();
  options.timeoutMs = context.TimeoutMs();
  auto progress = ProgressForTerminal();
  options.progress = progress.get();
  // The device path comes first and the local one second, the reverse of PushProject; both are
  // paths, so a swap is easy to miss.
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

void AddTransferCommands(CLI::App& app, StationContext& context) {
  // The parser writes into this object after this function has returned; the callback's copy of
  // the shared pointer keeps it alive.
  auto push = std::make_shared<PushArguments>();
  CLI::App* p = app.add_subcommand(
      "push",
      "send a project folder to the panel: the panel compares every file with its copy and "
      "removes the project files the folder no longer holds (\"*.ZPP\" with their \".BLD\" in "
      "DEVICEDIR, unlisted files below RGM_FB); then only the files that differ are sent. "
      "\".BLD\" files are left out, as the panel leaves them out of its own lists (a \".ZPP\" "
      "that arrives there deletes its \".BLD\")");
  p->add_option("LOCALDIR", push->localDir, "the local project folder")->required();
  p->add_option("DEVICEDIR", push->deviceDir, "the project folder on the panel, e.g. \\Prj")
      ->required();
  p->add_flag("--dry-run", push->dryRun,
              "show what would be sent and removed, and change nothing on the panel");
  // A name outside the set is a usage error and never reaches ActionOf, which would silently treat
  // it as no action.
  p->add_option(
       "--action", push->action,
       "install action for every file sent: register components (.DLL, .OCX) and fonts, or "
       "execute programs (.EXE, .COM, .BAT) with --args; other files are only stored")
      ->check(CLI::IsMember({"register", "execute"}));
  p->add_option("--args", push->args, "arguments of the execute action");
  // Accepts 65,536 (64 << 10) up to 4,294,967,295, the largest 32-bit value.
  p->add_option("--max-message", push->maxMessage, "largest message the panel takes, in bytes")
      ->capture_default_str()
      ->check(CLI::Range(uint64_t{64} << 10, uint64_t{0xFFFFFFFFu}));
  // The count includes the first link, which Push opens itself; further ones come from openLink.
  p->add_option("--links", push->links,
                "connections to spread many files over; the panel stores them side by side "
                "(the extra ones are named NAME-2, NAME-3, ...)")
      ->capture_default_str()
      ->check(CLI::Range(1, 16));
  p->callback([&context, push] { context.exitCode = Push(context, *push); });

  // Held and shared like the push arguments, with one object for the parser and the callback.
  auto pull = std::make_shared<PullArguments>();
  CLI::App* g = app.add_subcommand(
      "pull",
      "fetch the files of a folder on the panel (or one file) with their times and "
      "attributes; the panel lists files only, so its subfolders stay behind");
  g->add_option("DEVICEDIR", pull->deviceDir, "a folder or file on the panel")->required();
  g->add_option("LOCALDIR", pull->localDir, "the local folder the files go to")->required();
  g->callback([&context, pull] { context.exitCode = Pull(context, *pull); });
}
