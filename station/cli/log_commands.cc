// station logs: the panel's log files, its online log, its log clients and
// parameters, and a log client that sends standard input as records.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvelaTamrixLog/LogCliLib/LogCmd.h"
#include "platform/host_name.h"
#include "platform/text.h"
#include "station/cli/station_cli.h"
#include "station/log_client.h"
#include "station/log_filter.h"
#include "station/log_view.h"
#include "station/transfer_exchange.h"
#include "transport/blocking_socket.h"
#include "transport/transport.h"

namespace {

struct LogOptions {
  std::string fileName;
  std::vector<std::string> files;
  std::string output;
  bool follow = false;
  std::string lines;  // empty: not given
  std::string since;
  std::string until;
  std::string priority;
  bool utc = false;
  bool headers = false;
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

// The machine's zone for times shown and typed; the offset is asked once an hour of records.
class LocalZone : public LogTimeZone {
 public:
  int32_t OffsetAt(int64_t unixSeconds) const override {
    int64_t hour = unixSeconds / 3600;
    if (hour != cachedHour_) {
      time_t t = static_cast<time_t>(hour * 3600);
      tm local{};
      cachedOffset_ =
          localtime_r(&t, &local) != nullptr ? static_cast<int32_t>(local.tm_gmtoff) : 0;
      cachedHour_ = hour;
    }
    return cachedOffset_;
  }

 private:
  mutable int64_t cachedHour_ = INT64_MIN;
  mutable int32_t cachedOffset_ = 0;
};

const LogTimeZone& ZoneOf(const LogOptions& o) {
  static const UtcZone utc;
  static const LocalZone local;
  return o.utc ? static_cast<const LogTimeZone&>(utc) : local;
}

// The filter the options ask for; false after saying why.
bool MakeFilter(const LogOptions& o, LogFilter& filter) {
  const LogTimeZone& zone = ZoneOf(o);
  platform::FileTime now = platform::UtcNowFileTime();
  std::string error;
  platform::FileTime t = 0;
  if (!o.since.empty()) {
    if (!ParseTimeSpec(o.since, now, zone, t, error)) {
      std::fprintf(stderr, "station: --since: %s\n", error.c_str());
      return false;
    }
    filter.since = t;
  }
  if (!o.until.empty()) {
    if (!ParseTimeSpec(o.until, now, zone, t, error)) {
      std::fprintf(stderr, "station: --until: %s\n", error.c_str());
      return false;
    }
    filter.until = t;
  }
  if (!o.priority.empty() &&
      !ParsePriority(o.priority, filter.mostSevere, filter.leastSevere, error)) {
    std::fprintf(stderr, "station: -p: %s\n", error.c_str());
    return false;
  }
  filter.headers = o.headers;
  return true;
}

// How many records -n asks for: a number or "all"; without -n, 10 unless a
// time window was given (then all of it, as journalctl does).
bool LineCount(const LogOptions& o, size_t fallback, size_t& lines) {
  if (o.lines.empty()) {
    lines = o.since.empty() && o.until.empty() ? fallback : SIZE_MAX;
    return true;
  }
  if (o.lines == "all") {
    lines = SIZE_MAX;
    return true;
  }
  size_t n = 0;
  auto [end, ec] = std::from_chars(o.lines.data(), o.lines.data() + o.lines.size(), n);
  if (ec != std::errc() || end != o.lines.data() + o.lines.size()) {
    std::fprintf(stderr, "station: -n takes a number of records or \"all\": %s\n", o.lines.c_str());
    return false;
  }
  lines = n;
  return true;
}

// Formats records into one buffer that goes out in large writes (or at once
// for a live view), learning source names from every record it sees.
class Printer {
 public:
  Printer(const LogOptions& o, const LogFilter& filter, bool json, bool live)
      : zone_(ZoneOf(o)), filter_(filter), json_(json), live_(live) {}
  ~Printer() { Flush(); }

  // Learns names from the record; false when it was filtered out.
  bool Accepts(const LogRecordView& view) {
    names_.Learn(view);
    return filter_.Accepts(view);
  }
  // Prints a record that Accepts took; false once standard output is gone.
  bool Print(const LogRecordView& view) {
    if (json_) {
      out_ +=
          JsonRecord(view, names_).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else {
      AppendReadableLine(out_, view, names_, &zone_);
    }
    out_ += '\n';
    return live_ || out_.size() >= kBatch ? Flush() : true;
  }
  bool Flush() {
    if (!out_.empty() && std::fwrite(out_.data(), 1, out_.size(), stdout) != out_.size()) {
      ok_ = false;
    }
    out_.clear();
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) ok_ = false;
    return ok_;
  }

 private:
  static constexpr size_t kBatch = 256 * 1024;
  const LogTimeZone& zone_;
  const LogFilter& filter_;
  const bool json_;
  const bool live_;
  LogSourceNames names_;
  std::string out_;
  bool ok_ = true;
};

// A record line of a file without its line end, as the panel writes the record.
std::string FileLine(CLogRec& record) {
  std::string line;
  record.AppendText(line);
  while (line.ends_with('\n') || line.ends_with('\r')) line.pop_back();
  return line;
}

struct ShownRecord {
  LogRecordView view;
  std::string line;  // as the file has it
};

// What the newest log files hold, newest last, for the last records and for
// the records a follower missed.
struct FileWindow {
  std::deque<ShownRecord> records;
  // The lines of the newest file: records the online log pushes again.
  std::unordered_map<std::string, int> newestLines;
  bool foundMark = false;
};

// Reads files newest first into window until keep says stop. keep(file's
// records, name time) returns false to read no older file.
template <class Keep>
LogStatus ReadBack(LogClient& client, FileWindow& window, size_t maxFiles, Keep keep) {
  std::vector<LogFileEntry> files;
  if (LogStatus s = client.ListFiles(files); s != LogStatus::kDone) return s;
  // Names carry the creation time: the greatest is the newest.
  std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.name > b.name; });
  std::vector<std::vector<ShownRecord>> older;
  for (size_t i = 0; i < files.size() && i < maxFiles; ++i) {
    std::string bytes;
    LogStatus s = client.GetFile(files[i].name, bytes);
    if (s == LogStatus::kFailed) continue;  // deleted by the panel's clean-up since the list
    if (s != LogStatus::kDone) return s;
    std::vector<ShownRecord> records;
    LogRecordView view;
    LogLineSplitter lines(
        [&](std::string_view line, uint64_t) {
          if (i == 0) ++window.newestLines[std::string(line)];
          if (ParseLogLine(line, view)) records.push_back({view, std::string(line)});
        },
        [](uint64_t) {});
    lines.Feed(bytes);
    lines.Finish();
    std::string name = platform::WideToUtf8(files[i].name);
    bool more = keep(records, LogFileNameTime(name));
    older.push_back(std::move(records));
    if (!more) break;
  }
  for (auto it = older.rbegin(); it != older.rend(); ++it) {
    for (ShownRecord& r : *it) window.records.push_back(std::move(r));
  }
  return LogStatus::kDone;
}

// The last `lines` records the filter takes, oldest first.
LogStatus LastRecords(LogClient& client, Printer& printer, const LogFilter& filter, size_t lines,
                      FileWindow& window) {
  size_t taken = 0;
  LogStatus s = ReadBack(
      client, window, SIZE_MAX,
      [&](const std::vector<ShownRecord>& records, std::optional<platform::FileTime> created) {
        for (const ShownRecord& r : records) taken += filter.Accepts(r.view);
        // An older file holds only records from before this one began.
        if (filter.since && created && *created <= *filter.since) return false;
        return taken < lines;
      });
  if (s != LogStatus::kDone) return s;
  // Names come from header records anywhere in the window: learn them all first.
  std::deque<const ShownRecord*> shown;
  for (const ShownRecord& r : window.records) {
    if (!printer.Accepts(r.view)) continue;
    shown.push_back(&r);
    if (shown.size() > lines) shown.pop_front();
  }
  for (const ShownRecord* r : shown) {
    if (!printer.Print(r->view)) break;
  }
  return LogStatus::kDone;
}

int TailFiles(StationContext& context, const LogOptions& o, const LogFilter& filter, size_t lines) {
  auto link = OpenUnique(context);
  if (!link) return context.exitCode;
  LogClient client(*link, context.TimeoutMs(), static_cast<uint32_t>(getpid()));
  Printer printer(o, filter, context.options.json, false);
  FileWindow window;
  if (LogStatus s = LastRecords(client, printer, filter, lines, window); s != LogStatus::kDone) {
    return Report(s, "reading the log files");
  }
  return printer.Flush() ? kExitDone : kExitFailed;
}

// The records written since the line `mark`, which was the last one shown
// before the panel went away; without a mark, those of files begun after
// lostAt.
LogStatus CatchUp(LogClient& client, Printer& printer, const std::string& mark,
                  platform::FileTime lostAt, FileWindow& window) {
  constexpr size_t kMaxFiles = 4;
  LogStatus s = ReadBack(
      client, window, kMaxFiles,
      [&](std::vector<ShownRecord>& records, std::optional<platform::FileTime> created) {
        if (!mark.empty()) {
          for (size_t i = records.size(); i-- > 0;) {
            if (records[i].line == mark) {
              records.erase(records.begin(), records.begin() + static_cast<ptrdiff_t>(i) + 1);
              window.foundMark = true;
              return false;
            }
          }
          return true;
        }
        if (!created || *created + platform::kFileTimePerSecond < lostAt) {
          records.clear();
          window.foundMark = true;
          return false;
        }
        return true;
      });
  if (s != LogStatus::kDone) return s;
  if (!window.foundMark) {
    std::fprintf(stderr, "station: records written while the panel was away may be missing\n");
  }
  for (const ShownRecord& r : window.records) {
    if (printer.Accepts(r.view) && !printer.Print(r.view)) break;
  }
  return LogStatus::kDone;
}

// Runs f with standard error silenced: the reconnecting loop says once what it does.
template <class F>
auto Quietly(F f) {
  std::fflush(stderr);
  int saved = dup(STDERR_FILENO);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved >= 0 && null >= 0) dup2(null, STDERR_FILENO);
  if (null >= 0) close(null);
  auto result = f();
  std::fflush(stderr);
  if (saved >= 0) {
    dup2(saved, STDERR_FILENO);
    close(saved);
  }
  return result;
}

bool SleepUnlessStopped(int ms) {
  for (int slept = 0; slept < ms && !stopRequested; slept += 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return !stopRequested;
}

// The last records, then every record the panel writes, until a signal comes.
// When the panel goes away (a restart), it is reached again with growing
// pauses, and the records it wrote meanwhile are shown first.
int Follow(StationContext& context, const LogOptions& o, const LogFilter& filter, size_t lines) {
  auto link = OpenUnique(context);
  if (!link) return context.exitCode;
  Printer printer(o, filter, context.options.json, true);
  std::string where = context.options.host + ":" + std::to_string(context.options.port);
  std::string mark;  // the file line of the last record seen
  platform::FileTime lostAt = 0;
  for (bool first = true;; first = false) {
    LogClient client(*link, context.TimeoutMs(), static_cast<uint32_t>(getpid()));
    // Subscribe first: what is written while the files are read comes as pushes too.
    if (LogStatus s = client.StartOnline(); s != LogStatus::kDone) {
      return Report(s, "the online log");
    }
    FileWindow window;
    LogStatus s = first ? LastRecords(client, printer, filter, lines, window)
                        : CatchUp(client, printer, mark, lostAt, window);
    if (s == LogStatus::kNoAnswer) return Report(s, "reading the log files");
    if (!window.records.empty()) mark = window.records.back().line;
    bool pushedNew = false;
    while (!stopRequested && s == LogStatus::kDone) {
      auto record = client.NextRecord(200);
      if (record == nullptr) {
        if (client.Closed()) break;
        continue;
      }
      std::string line = FileLine(*record);
      LogRecordView view = ViewOfRecord(*record);
      if (IsHeaderImage(view)) {
        if (printer.Accepts(view) && !printer.Print(view)) return kExitFailed;
        continue;
      }
      mark = line;
      // The files already gave what was written before the pushes began.
      if (!pushedNew) {
        auto seen = window.newestLines.find(line);
        if (seen != window.newestLines.end() && seen->second > 0) {
          --seen->second;
          continue;
        }
        pushedNew = true;
        window.newestLines.clear();
      }
      if (printer.Accepts(view) && !printer.Print(view)) return kExitFailed;
    }
    if (stopRequested) {
      client.StopOnline();
      return kExitDone;
    }
    lostAt = platform::UtcNowFileTime();
    std::fprintf(stderr, "station: the panel at %s ended the connection; reconnecting\n",
                 where.c_str());
    link.reset();
    for (int pause = 250; !link; pause = std::min(pause * 2, 5000)) {
      if (!SleepUnlessStopped(pause)) return kExitDone;
      link = Quietly([&] { return context.Open(StationContext::Access::kOpen); });
      if (!link && context.exitCode == kExitRefused) {
        std::fprintf(stderr, "station: the panel at %s refused the transport password\n",
                     where.c_str());
        return kExitRefused;
      }
    }
    std::fprintf(stderr, "station: reconnected to the panel at %s; following again\n",
                 where.c_str());
  }
}

int Tail(StationContext& context, const LogOptions& o) {
  if (o.follow && !context.options.serial.empty()) {
    // The panel subscribes connections, and the serial line has none.
    std::fprintf(stderr, "station: the online log needs a TCP/IP connection\n");
    return kExitUsage;
  }
  LogFilter filter;
  size_t lines = 0;
  if (!MakeFilter(o, filter) || !LineCount(o, 10, lines)) return kExitUsage;
  if (!o.follow) return TailFiles(context, o, filter, lines);
  signal(SIGINT, RequestStop);
  signal(SIGTERM, RequestStop);
  signal(SIGPIPE, SIG_IGN);
  return Follow(context, o, filter, lines);
}

// A log file on this machine (fetched by `logs get`, or copied from the
// panel), read in pieces so that its size does not matter; "-" is standard
// input. Lines that are no records are reported and skipped.
int Show(StationContext& context, const LogOptions& o) {
  LogFilter filter;
  size_t lines = 0;
  if (!MakeFilter(o, filter) || !LineCount(o, SIZE_MAX, lines)) return kExitUsage;
  Printer printer(o, filter, context.options.json, false);
  std::deque<LogRecordView> last;  // with -n: the newest records so far
  bool failed = false;
  std::vector<char> buffer(1 << 20);
  for (const std::string& path : o.files) {
    std::FILE* in = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
      std::fprintf(stderr, "station: cannot read %s\n", path.c_str());
      failed = true;
      continue;
    }
    constexpr uint64_t kMaxReports = 10;
    uint64_t bad = 0;
    LogRecordView view;
    std::string reason;
    auto report = [&](uint64_t number, const std::string& why) {
      if (++bad <= kMaxReports) {
        std::fprintf(stderr, "station: %s:%" PRIu64 ": %s; skipped\n", path.c_str(), number,
                     why.c_str());
      }
    };
    bool outputGone = false;
    LogLineSplitter splitter(
        [&](std::string_view line, uint64_t number) {
          if (!ParseLogLine(line, view, &reason)) {
            report(number, "not a record line: " + reason);
            return;
          }
          if (!printer.Accepts(view)) return;
          if (lines == SIZE_MAX) {
            outputGone = outputGone || !printer.Print(view);
          } else if (lines > 0) {
            last.push_back(view);
            if (last.size() > lines) last.pop_front();
          }
        },
        [&](uint64_t number) {
          report(number, "longer than " + std::to_string(LogLineSplitter::kMaxLine) + " bytes");
        });
    size_t n;
    while (!outputGone && (n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) {
      splitter.Feed(std::string_view(buffer.data(), n));
    }
    splitter.Finish();
    if (std::ferror(in)) {
      std::fprintf(stderr, "station: cannot read %s to its end\n", path.c_str());
      failed = true;
    }
    if (in != stdin) std::fclose(in);
    if (outputGone) return kExitFailed;
    if (bad > 0) {
      std::fprintf(stderr, "station: %s: %" PRIu64 " line%s not records, skipped\n", path.c_str(),
                   bad, bad == 1 ? " was" : "s were");
      failed = true;
    }
  }
  for (const LogRecordView& view : last) {
    if (!printer.Print(view)) return kExitFailed;
  }
  if (!printer.Flush()) return kExitFailed;
  return failed ? kExitFailed : kExitDone;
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
  CSrvParam params;
  if (LogStatus s = client.GetParams(params); s != LogStatus::kDone) {
    return Report(s, "the parameter query");
  }
  if (!o.assignments.empty()) {
    auto before = ParamPairs(params);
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
    if (wanted != before && ParamPairs(params) == before) {
      std::fprintf(stderr,
                   "station: the panel kept its parameters (a log folder it cannot keep in its "
                   "profile is refused; its log says why)\n");
      return kExitRefused;
    }
  }
  // Asked after the parameters: a panel that does not know the request costs
  // only its wait, and the parameters are shown all the same.
  ForwardStatusAnswer forwarding =
      AskForwardStatus(*link, context.StationName(), context.TimeoutMs());
  nlohmann::json all = nlohmann::json::object();
  for (const auto& [key, value] : ParamPairs(params)) {
    if (!context.options.json) {
      std::printf("%s=%s\n", key.c_str(), value.c_str());
    } else if (key == "LOGDirectory") {
      all[key] = value;
    } else {
      all[key] = std::stoul(value);
    }
  }
  if (forwarding.status != TransferStatus::kDone) {
    // Silence is a panel without the request: the parameters are all it has.
    // An answer not understood, or a link that broke, is a failure.
    const bool unreported = forwarding.status == TransferStatus::kNoAnswer;
    std::fprintf(stderr, "station: forwarding status: %s\n",
                 unreported ? "not reported by this panel" : forwarding.error.c_str());
    if (context.options.json) {
      all["forwarding"] = nullptr;
      PrintJson(all);
    }
    return unreported ? kExitDone : kExitFailed;
  }
  const ForwardStatusReport& f = forwarding.report;
  if (context.options.json) {
    all["forwarding"] = {
        {"on", f.enabled},
        {"HOST", f.host},
        {"PORT", f.port},
        {"TRANSPORT", f.transport},
        {"FACILITY", f.facility},
        {"LEVELS", f.levels},
        {"MODULES", f.modules},
        {"QUEUEMB", f.queueMiB},
        {"CAFILE", f.caFile},
        {"connected", f.connected},
        {"waiting", f.waiting},
        {"dropped", f.dropped},
        {"sent", f.sent},
        {"lastError", f.lastError.empty() ? nlohmann::json(nullptr) : nlohmann::json(f.lastError)},
        {"lastErrorTime",
         f.lastErrorTime.empty() ? nlohmann::json(nullptr) : nlohmann::json(f.lastErrorTime)}};
    PrintJson(all);
    return kExitDone;
  }
  std::printf("Forwarding\n");
  std::printf("  state: %s\n", !f.enabled    ? "off (HOST not set)"
                               : f.connected ? "on, connected"
                                             : "on, not connected");
  std::printf(
      "  HOST=%s\n  PORT=%u\n  TRANSPORT=%s\n  FACILITY=%u\n  LEVELS=0x%02X\n"
      "  MODULES=0x%08X\n  QUEUEMB=%u\n  CAFILE=%s\n",
      f.host.c_str(), f.port, f.transport.c_str(), f.facility, f.levels, f.modules, f.queueMiB,
      f.caFile.c_str());
  std::printf("  waiting records: %u\n  dropped records: %u\n  sent records: %u\n", f.waiting,
              f.dropped, f.sent);
  if (f.lastError.empty()) {
    std::printf("  last error: none\n");
  } else if (f.lastErrorTime.empty()) {
    std::printf("  last error: %s\n", f.lastError.c_str());
  } else {
    std::printf("  last error: %s (%s)\n", f.lastError.c_str(), f.lastErrorTime.c_str());
  }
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

void AddLogCommands(CLI::App& app, StationContext& context) {
  RegisterLogCmdClasses();
  auto options = std::make_shared<LogOptions>();
  auto* logs =
      app.add_subcommand("logs", "the panel's log: files, online log, clients, parameters");
  logs->require_subcommand(1);
  logs->footer(
      "Records show as: TIME HOST SOURCE[PROCESS:SINK] MODULE LEVEL: FIELD=VALUE ...\n"
      "(local time, or UTC with --utc; texts in quotes); with --json, one object per\n"
      "record and line, its time in UTC.\n"
      "Levels and -p: error (bit 0x01) is err, warning (0x02) warning, text (0xFF)\n"
      "info, event (0x80) and every other bit debug.\n"
      "Without --name a log command names its connection HOST:PID:PORT: the panel keeps\n"
      "one connection per name, and a running `logs tail -f` must outlive other commands.");

  logs->add_subcommand("list", "list the log files in the panel's log folder")
      ->callback([&context] { context.exitCode = List(context); });

  auto* get = logs->add_subcommand("get", "fetch one log file, byte for byte");
  get->add_option("NAME", options->fileName, "the file's name as `logs list` shows it")->required();
  get->add_option("-o,--output", options->output,
                  "where to write it (default: NAME in this folder; - for standard output)");
  get->callback([&context, options] { context.exitCode = Get(context, *options); });

  // The filters of tail and show, as journalctl spells them.
  auto addFilters = [options](CLI::App* command, const char* linesHelp) {
    command->add_option("-n,--lines", options->lines, linesHelp);
    command->add_option("-S,--since", options->since,
                        "only records at or after this time: -1h, -30min, today, yesterday, "
                        "2026-12-18 15:00, 15:00 (local time unless --utc; Z or UTC at the end "
                        "means UTC)");
    command->add_option("-U,--until", options->until, "only records at or before this time");
    command->add_option("-p,--priority", options->priority,
                        "only records of this priority or more severe: err, warning, info, "
                        "debug (or 0-7, or FROM..TO); see the footer for the levels");
    command->add_flag("--utc", options->utc, "times in UTC, shown and typed");
    command->add_flag("--headers", options->headers,
                      "also the header image records (source names, versions, module names)");
  };

  auto* tail = logs->add_subcommand(
      "tail", "show the last records of the panel's log files, and follow the online log");
  tail->add_flag("-f,--follow", options->follow,
                 "after the last records, print each record as the panel writes it, until "
                 "interrupted; a panel that restarts is reached again");
  addFilters(tail, "how many records to show first (default 10; all with --since/--until), or all");
  tail->callback([&context, options] { context.exitCode = Tail(context, *options); });

  auto* show = logs->add_subcommand(
      "show", "show log files of this machine (from `logs get`, or copied from the panel)");
  show->add_option("FILE", options->files, "log files; - reads standard input")->required();
  addFilters(show, "only the last N records (default all)");
  show->callback([&context, options] { context.exitCode = Show(context, *options); });

  logs->add_subcommand("clients", "list the log clients registered with the panel")
      ->callback([&context] { context.exitCode = Clients(context); });

  auto* params = logs->add_subcommand("params", "show or change the log server's parameters");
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
