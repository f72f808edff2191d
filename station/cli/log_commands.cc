// station logs: the panel's log files, its online log, its log clients and
// parameters, and a log client that sends standard input as records.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvelaTamrixLog/LogCliLib/LogCmd.h"
#include "platform/host_name.h"
#include "platform/text.h"
#include "station/cli/station_cli.h"
#include "station/log_client.h"
#include "station/log_view.h"
#include "transport/blocking_socket.h"
#include "transport/transport.h"

namespace {

// One instance serves all the log subcommands: the parser fills the fields, and each command reads
// those that concern it.
struct LogOptions {
  std::string fileName;
  std::string output;
  bool follow = false;
  // With 0 the file tail still asks for the list but fetches no file and prints nothing.
  size_t lines = 10;
  std::vector<std::string> assignments;
  std::string clientName = "station";
  // Module and level are wider than the byte that a record's options hold, so a number out of
  // range is still visible when Send checks it; 256 stored in a byte would already have become 0.
  uint32_t module = 0;
  uint32_t level = 0xFF;
};

// Set in the signal handler and read by Follow between two waits for a record, so a signal ends
// the loop there and the subscription can be taken back in ordinary code.
std::atomic<bool> stopRequested{false};

void RequestStop(int) { stopRequested = true; }

// Several station commands may run at once from one machine, and the panel
// keeps one connection per name: a second connection under the same name
// would end the first (a running `logs tail -f`, say). Unless a name was
// given, the log commands add their process id to the machine's name.
// The log server serves every station, password or not, except for changes
// of its parameters on a panel with a transport password.
std::unique_ptr<PanelLink> OpenUnique(
    StationContext& context, StationContext::Access access = StationContext::Access::kOpen) {
  // The made-up name is stored in the context's options before Open runs. A name given by the user
  // stays as it is, so two commands started with the same one do compete for the panel's
  // connection.
  if (context.options.name.empty()) {
    context.options.name =
        platform::WideToUtf8(context.StationName()) + ":" + std::to_string(getpid());
  }
  return context.Open(access);
}

// Turns a status into the exit code and, for anything but kDone, a line on standard error. The
// text in `what` is a noun phrase that has to fit after "no answer from the panel to" and "ended
// during" as well as before "failed".
int Report(LogStatus status, const std::string& what) {
  switch (status) {
    case LogStatus::kDone:
      return kExitDone;
    case LogStatus::kFailed:
      std::fprintf(stderr, "station: %s failed\n", what.c_str());
      return kExitFailed;
    case LogStatus::kNoAnswer:
      std::fprintf(stderr, "station: no answer from the panel to %s\n", what.c_str());
      return kExitNoAnswer;
    case LogStatus::kBroken:
      std::fprintf(stderr, "station: the connection to the panel ended during %s\n", what.c_str());
      return kExitFailed;
  }
  // Reached only by a value outside the enumerators above; it counts as a failure.
  return kExitFailed;
}

// Writes one object or array on a single line (indent -1). File names and log texts may hold bytes
// that are not UTF-8; the replace handler puts U+FFFD there, where the library's default would
// throw.
void PrintJson(const nlohmann::json& j) {
  std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

int List(StationContext& context) {
  auto link = OpenUnique(context);
  if (!link) return context.exitCode;
  LogClient client(*link, context.TimeoutMs(), static_cast<uint32_t>(getpid()));
  std::vector<LogFileEntry> files;
  if (LogStatus s = client.ListFiles(files); s != LogStatus::kDone) return Report(s, "the list");
  std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.name < b.name; });
  // Made an array from the start, so that an empty list prints as [] and not as null.
  nlohmann::json all = nlohmann::json::array();
  for (const LogFileEntry& f : files) {
    std::string name = platform::WideToUtf8(f.name);
    if (context.options.json) {
      all.push_back({{"name", name}, {"size", f.size}, {"modified", f.modified}});
    } else {
      std::printf("%10u  %s\n", f.size, name.c_str());
    }
  }
  if (context.options.json) PrintJson(all);
  return kExitDone;
}

// Writes to standard output for "-", where no file time applies, else replaces the file at path.
// False means that the bytes did not all get out.
bool WriteFile(const std::string& path, const std::string& bytes, uint32_t modified) {
  if (path == "-") return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Tested after close, because buffered bytes may fail only when they are flushed there. A
    // failed open or write also leaves the stream in error, so this one test covers all three.
    if (!out) return false;
  }
  // Zero leaves the file with the time of writing. The time is set once the file is closed, since
  // a later write would move it again; failing to set it does not fail the command, as the
  // contents are complete.
  if (modified != 0) {
    auto when = std::chrono::sys_seconds(std::chrono::seconds(modified));
    std::error_code ec;
    std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(when), ec);
  }
  return true;
}

int Get(StationContext& context, const LogOptions& o) {
  // The panel refuses names with a folder part; a local default name must not have one either.
  if (o.fileName.find_first_of("/\\") != std::string::npos) {
    std::fprintf(stderr, "station: a log file name has no folder part: %s\n", o.fileName.c_str());
    return kExitUsage;
  }
  auto link = OpenUnique(context);
  if (!link) return context.exitCode;
  LogClient client(*link, context.TimeoutMs(), static_cast<uint32_t>(getpid()));
  std::string bytes;
  LogFileEntry entry;
  // The whole file is collected in memory before the local one is opened, so a fetch that fails
  // leaves an existing local file as it was.
  LogStatus s = client.GetFile(platform::Utf8ToWide(o.fileName), bytes, &entry);
  if (s == LogStatus::kFailed) {
    std::fprintf(stderr, "station: the panel has no log file %s\n", o.fileName.c_str());
    return kExitFailed;
  }
  if (s != LogStatus::kDone) return Report(s, "fetching " + o.fileName);
  std::string path = o.output.empty() ? o.fileName : o.output;
  if (!WriteFile(path, bytes, entry.modified)) {
    std::fprintf(stderr, "station: cannot write %s\n", path.c_str());
    return kExitFailed;
  }
  // With "-" standard output carries the file's own bytes, and a JSON line would be mixed into
  // them.
  if (context.options.json && path != "-") {
    PrintJson({{"name", o.fileName}, {"path", path}, {"size", bytes.size()}});
  }
  return kExitDone;
}

// Prints one record; false once standard output is gone.
bool Print(const LogRecordView& view, LogSourceNames& names, bool json) {
  // Learning comes before formatting, so that what a record tells about its source can already
  // serve its own line.
  names.Learn(view);
  if (json) {
    PrintJson(JsonRecord(view, names));
  } else {
    std::printf("%s\n", ReadableLine(view, names).c_str());
  }
  // Flushing after each record lets a reader at the other end of a pipe see it at once, and shows
  // here when that reader has gone.
  return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

// The last records of the log files, newest file first, as many files as it takes.
int TailFile(LogClient& client, const LogOptions& o, bool json) {
  std::vector<LogFileEntry> files;
  if (LogStatus s = client.ListFiles(files); s != LogStatus::kDone) return Report(s, "the list");
  // Names carry the creation time: the greatest is the newest.
  std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.name > b.name; });
  // Kept oldest first at all times, although the files are visited from the newest back.
  std::deque<LogRecordView> records;
  LogSourceNames names;
  for (const LogFileEntry& f : files) {
    // For example, with 10 lines wanted, a newest file of 4 records is not enough, so the next is
    // fetched. If that one has 20, the queue grows to 24 and loses 14 at the front, which leaves 6
    // of the older file and 4 of the newer.
    if (records.size() >= o.lines) break;
    std::string bytes;
    LogStatus s = client.GetFile(f.name, bytes);
    if (s == LogStatus::kFailed) continue;  // deleted by the panel's clean-up since the list
    if (s != LogStatus::kDone) return Report(s, "fetching " + platform::WideToUtf8(f.name));
    std::vector<LogRecordView> older = ParseLogFile(bytes);
    // Every record is learned from, also those dropped below, since a dropped one may be what
    // names the source of one that is shown. This must come before the records are moved out of
    // the vector.
    for (const LogRecordView& r : older) names.Learn(r);
    records.insert(records.begin(), std::make_move_iterator(older.begin()),
                   std::make_move_iterator(older.end()));
    while (records.size() > o.lines) records.pop_front();
  }
  for (const LogRecordView& r : records) {
    if (!Print(r, names, json)) break;
  }
  return kExitDone;
}

// Every record the panel writes from now on, until the link ends or a signal comes.
int Follow(LogClient& client, bool json) {
  // The subscription has to stand before the loop, which then only collects what arrives on the
  // link.
  if (LogStatus s = client.StartOnline(); s != LogStatus::kDone) return Report(s, "the online log");
  LogSourceNames names;
  while (!stopRequested) {
    // The short wait bounds how long a stop request goes unnoticed. A null result means either a
    // quiet panel or an ended link; Closed is asked only then, so records that have already
    // arrived are printed before the end is reported.
    auto record = client.NextRecord(200);
    if (record != nullptr) {
      if (!Print(ViewOfRecord(*record), names, json)) break;
    } else if (client.Closed()) {
      std::fprintf(stderr, "station: the panel ended the connection\n");
      return kExitFailed;
    }
  }
  // Reached after a signal or when standard output is gone; both leave the link up, so the panel
  // is told to stop sending. Both also count as a normal end.
  client.StopOnline();
  return kExitDone;
}

int Tail(StationContext& context, const LogOptions& o) {
  if (o.follow && !context.options.serial.empty()) {
    // The panel subscribes connections, and the serial line has none.
    std::fprintf(stderr, "station: the online log needs a TCP/IP connection\n");
    return kExitUsage;
  }
  auto link = OpenUnique(context);
  if (!link) return context.exitCode;
  LogClient client(*link, context.TimeoutMs(), static_cast<uint32_t>(getpid()));
  if (!o.follow) return TailFile(client, o, context.options.json);
  // The handlers are set only for following, and only once the link is open. Until then, and for a
  // tail of the files, Ctrl-C ends the program at once.
  signal(SIGINT, RequestStop);
  signal(SIGTERM, RequestStop);
  // Ignored so that writing to a closed pipe gives an error instead of ending the process: Print
  // then returns false and Follow can still unsubscribe.
  signal(SIGPIPE, SIG_IGN);
  return Follow(client, context.options.json);
}

int Clients(StationContext& context) {
  auto link = OpenUnique(context);
  if (!link) return context.exitCode;
  LogClient client(*link, context.TimeoutMs(), static_cast<uint32_t>(getpid()));
  std::vector<LogClientEntry> clients;
  if (LogStatus s = client.ListClients(clients); s != LogStatus::kDone) {
    return Report(s, "the client list");
  }
  nlohmann::json all = nlohmann::json::array();
  for (const LogClientEntry& c : clients) {
    std::string name = platform::WideToUtf8(c.clientName);
    std::string connection = platform::WideToUtf8(c.connectionName);
    if (context.options.json) {
      all.push_back({{"client", name},
                     {"connection", connection},
                     {"processId", c.processId},
                     {"sinkId", c.sinkId}});
    } else {
      // The ids are hexadecimal here but plain numbers in JSON: process 4660 with sink 1 shows as
      // 1234:1, while JSON has 4660 and 1.
      std::printf("%s\t%s\t%X:%X\n", name.c_str(), connection.c_str(), c.processId, c.sinkId);
    }
  }
  if (context.options.json) PrintJson(all);
  return kExitDone;
}

int Params(StationContext& context, const LogOptions& o) {
  // Reading is open to every station; a panel with a transport password takes
  // a change only from a connection that has passed it.
  auto link = OpenUnique(context, o.assignments.empty() ? StationContext::Access::kOpen
                                                        : StationContext::Access::kProtected);
  if (!link) return context.exitCode;
  LogClient client(*link, context.TimeoutMs(), static_cast<uint32_t>(getpid()));
  // A change works on the complete set: it is read, altered locally, sent back whole and read
  // again, so keys without an assignment go back with the values just read.
  CSrvParam params;
  if (LogStatus s = client.GetParams(params); s != LogStatus::kDone) {
    return Report(s, "the parameter query");
  }
  if (!o.assignments.empty()) {
    auto before = ParamPairs(params);
    // All assignments are applied to the local copy before anything is sent, so one bad KEY=VALUE
    // leaves the panel unchanged even if those before it were good.
    for (const std::string& a : o.assignments) {
      std::string error;
      if (!SetParam(params, a, error)) {
        std::fprintf(stderr, "station: %s\n", error.c_str());
        return kExitUsage;
      }
    }
    auto wanted = ParamPairs(params);
    // The panel answers no change; asking again shows what it took.
    if (LogStatus s = client.SetParams(params); s != LogStatus::kDone) {
      return Report(s, "the parameter change");
    }
    if (LogStatus s = client.GetParams(params); s != LogStatus::kDone) {
      return Report(s, "the parameter query");
    }
    // Refusal means that something should have changed and nothing did. Setting a parameter to the
    // value it already has makes wanted equal to before and is no refusal. If the panel took only
    // part of the change, the command succeeds and the values printed below show which part.
    if (wanted != before && ParamPairs(params) == before) {
      std::fprintf(stderr,
                   "station: the panel kept its parameters (a log folder it cannot keep in its "
                   "profile is refused; its log says why)\n");
      return kExitRefused;
    }
  }
  nlohmann::json all = nlohmann::json::object();
  for (const auto& [key, value] : ParamPairs(params)) {
    if (!context.options.json) {
      std::printf("%s=%s\n", key.c_str(), value.c_str());
    } else if (key == "LOGDirectory") {
      all[key] = value;
    } else {
      // Every key but LOGDirectory is taken as a number. stoul throws on text that does not start
      // with one, so a further text parameter needs a branch of its own above.
      all[key] = std::stoul(value);
    }
  }
  if (context.options.json) PrintJson(all);
  return kExitDone;
}

// The start of the UTF-8 character at or before pos, so that a cut keeps characters whole.
size_t CharacterStart(const std::string& text, size_t pos) {
  // Continuation bytes have the form 10xxxxxx, so the walk back stops at a lead byte or an ASCII
  // character. If an "ä" (C3 A4) lies at 3999 and 4000, a cut asked for at 4000 moves to 3999 and
  // the letter opens the next piece. pos must not exceed the text's size.
  size_t start = pos;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  // Never 0 for a positive pos: when only continuation bytes precede, the cut stays at pos. Send
  // relies on this, because a cut of 0 would remove nothing and its loop would not end.
  return start > 0 ? start : pos;
}

uint32_t OwnAddress() {
  try {
    // A lookup that throws must not stop the command, since the address only tells where the
    // records come from.
    return CBlockingSocket::GetHostByName(platform::ResolveHostName(), 0).HostOrderAddress();
  } catch (...) {
    return 0x7F000001;  // no address known: loopback says "this machine"
  }
}

// Reads standard input line by line; a batch goes out when it is full, when
// input pauses, and at the end.
int Send(StationContext& context, const LogOptions& o) {
  // Checked before the link is opened and before both values are narrowed to a byte.
  if (o.module >= kLogModuleCount || o.level > 0xFF) {
    std::fprintf(stderr, "station: --module is 0 to 31 and --level 0 to 255\n");
    return kExitUsage;
  }
  auto link = OpenUnique(context);
  if (!link) return context.exitCode;
  LogSenderOptions options;
  options.host = OwnAddress();
  options.processId = static_cast<uint32_t>(getpid());
  options.module = static_cast<uint8_t>(o.module);
  options.level = static_cast<uint8_t>(o.level);
  LogSender sender(*link, platform::Utf8ToWide(o.clientName), options);
  if (!sender.Connect()) return Report(LogStatus::kBroken, "connecting as a log client");
  // Input not yet sent as a record. It lives across reads, so a line, or a character of several
  // bytes, that is split between two reads is joined again before conversion.
  std::string pending;
  char buffer[8192];
  bool ok = true;
  for (bool eof = false; !eof && ok;) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    // With records waiting, 100 ms without input counts as a pause and sends them; with none there
    // is nothing to flush, and the wait has no limit.
    if (poll(&in, 1, sender.Pending() > 0 ? 100 : -1) == 0) {
      ok = sender.Flush();
      continue;
    }
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the input like a regular end: what was read before is still sent.
    eof = n <= 0;
    if (n > 0) pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    // Takes each complete line in turn. The views point into pending, so the consumed part is
    // erased only after the loop; erasing inside it would also shift the rest once per line.
    for (size_t nl; ok && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      // Lines ending in CR LF lose the CR as well, so it does not become part of the record's
      // text.
      if (line.ends_with('\r')) line.remove_suffix(1);
      ok = sender.Add(platform::Utf8ToWide(line));
    }
    pending.erase(0, start);
    // A line without end grows no further than one record holds: it goes in pieces.
    while (ok && (eof ? !pending.empty() : pending.size() >= LogSender::kMaxTextUnits)) {
      // At the end of input the rest is a last line without a newline and goes out whole.
      // Otherwise the limit is applied to bytes, which is enough: a UTF-8 character never takes
      // more UTF-16 units than it has bytes.
      size_t cut = eof ? pending.size() : CharacterStart(pending, LogSender::kMaxTextUnits);
      ok = sender.Add(platform::Utf8ToWide(std::string_view(pending).substr(0, cut)));
      pending.erase(0, cut);
    }
  }
  if (!ok) return Report(LogStatus::kBroken, "sending records");
  // Adding a record does not mean that the panel has it; success is reported only after End has
  // confirmed it within the time-out.
  if (LogStatus s = sender.End(context.TimeoutMs()); s != LogStatus::kDone) {
    return Report(s, "sending records");
  }
  if (context.options.json) PrintJson({{"sent", sender.Sent()}});
  return kExitDone;
}

}  // namespace

// Callbacks run while the command line is parsed, after this function has returned. They share
// ownership of the options for that reason, but hold the context by reference, so it must outlive
// the parsing. As they return nothing, the result goes into context.exitCode.
void AddLogCommands(CLI::App& app, StationContext& context) {
  RegisterLogCmdClasses();
  auto options = std::make_shared<LogOptions>();
  auto* logs =
      app.add_subcommand("logs", "the panel's log: files, online log, clients, parameters");
  // Exactly one subcommand is needed; "logs" alone is a usage error.
  logs->require_subcommand(1);
  logs->footer(
      "Records show as: TIME(UTC) HOST SOURCE[PROCESS:SINK] MODULE LEVEL ID=VALUE ...\n"
      "(texts in quotes); with --json, one object per record and line.\n"
      "Without --name a log command names its connection HOST:PID:PORT: the panel keeps\n"
      "one connection per name, and a running `logs tail -f` must outlive other commands.");

  logs->add_subcommand("list", "list the log files in the panel's log folder")
      ->callback([&context] { context.exitCode = List(context); });

  auto* get = logs->add_subcommand("get", "fetch one log file, byte for byte");
  get->add_option("NAME", options->fileName, "the file's name as `logs list` shows it")->required();
  get->add_option("-o,--output", options->output,
                  "where to write it (default: NAME in this folder; - for standard output)");
  get->callback([&context, options] { context.exitCode = Get(context, *options); });

  auto* tail = logs->add_subcommand(
      "tail", "show the last records of the newest log file, or follow the online log");
  tail->add_flag("-f,--follow", options->follow,
                 "print each record as the panel writes it, until interrupted");
  tail->add_option("-n,--lines", options->lines, "how many records to show without -f")
      ->capture_default_str();
  tail->callback([&context, options] { context.exitCode = Tail(context, *options); });

  logs->add_subcommand("clients", "list the log clients registered with the panel")
      ->callback([&context] { context.exitCode = Clients(context); });

  auto* params = logs->add_subcommand("params", "show or change the log server's parameters");
  // take_all keeps the values of a repeated --set, in the order given, which is the order Params
  // applies them in.
  params
      ->add_option("--set", options->assignments,
                   "KEY=VALUE with a key as shown (LOGMaxLogFileSize=1000000, Modul6=0x80, ...)")
      ->take_all();
  params->callback([&context, options] { context.exitCode = Params(context, *options); });

  auto* send =
      logs->add_subcommand("send", "send the lines of standard input to the panel as log records");
  send->add_option("--client", options->clientName, "the log client's name")->capture_default_str();
  send->add_option("--module", options->module, "module number of the records (0 to 31)")
      ->capture_default_str();
  send->add_option("--level", options->level, "level mask of the records (0 to 255)")
      ->capture_default_str();
  send->footer(
      "Each line becomes one record with its text in field 39 (lines beyond 4000\n"
      "characters in pieces). Records go in batches, at once when input pauses; the\n"
      "command ends when the panel has taken every record.");
  send->callback([&context, options] { context.exitCode = Send(context, *options); });
}
