// The commands that reach the panel's system data service: who it is, what it
// runs on, its password, its runtime, its profile and its updater.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/service_ids.h"
#include "platform/text.h"
#include "station/cli/password_prompt.h"
#include "station/cli/station_cli.h"
#include "station/transfer_exchange.h"
#include "sysdata/sysdata_records.h"
#include "sysdata/wipe_secret.h"

namespace {

using json = nlohmann::ordered_json;
using Access = StationContext::Access;

// The keyword that makes a profile request write one entry of any section.
constexpr char16_t kAnyEntry[] = u"EXTRADIENST";

std::string U8(const std::u16string& text) { return platform::WideToUtf8(text); }

// Writes one compact line of JSON or the plain text, never both. Commands that report a failure on
// stderr pass an empty text, so that standard output stays empty in text mode.
void Print(const StationContext& context, const json& document, const std::string& text) {
  if (context.options.json) {
    std::printf("%s\n", document.dump().c_str());
  } else if (!text.empty()) {
    std::printf("%s\n", text.c_str());
  }
}

// Opens a link and asks one request; null after saying why (exitCode set).
std::unique_ptr<CD_CSysSystem_Data> OpenAndAsk(StationContext& context, Access access,
                                               CD_CSysSystem_Data& request) {
  // The link lives only as long as this function, which is enough for a single request; the reply
  // is owned separately and outlasts it. Commands that need the link again, or the password it
  // accepted, call Open themselves.
  auto link = context.Open(access);
  if (!link) return nullptr;
  return context.Ask(*link, request);
}

// --- identify ------------------------------------------------------------------

int Identify(StationContext& context, bool echo) {
  CD_CSysSystem_Data request;
  request.Kind = echo ? kIdentifyEcho : kIdentify;
  // kOpen skips the probe and the prompt, so the name can be read from a protected panel without a
  // password. One that was given is still checked first.
  auto reply = OpenAndAsk(context, Access::kOpen, request);
  if (!reply) return context.exitCode;
  // The panel names itself in Station; the texts stay empty.
  std::string name = U8(reply->Station);
  Print(context, json{{"station", name}}, name);
  return kExitDone;
}

// --- info ----------------------------------------------------------------------

json MemoryJson(const std::array<uint32_t, 8>& m) {
  // The values are passed on as the panel sent them, and element 0 is not shown. InfoText relies
  // on these key names.
  return json{{"loadPercent", m[1]},   {"physicalTotal", m[2]}, {"physicalFree", m[3]},
              {"pageFileTotal", m[4]}, {"pageFileFree", m[5]},  {"virtualTotal", m[6]},
              {"virtualFree", m[7]}};
}

// Merges two replies into one document: the version numbers, memory, disks, project and runtime
// state come from the system reply, the processor and the program directory from the platform
// reply.
json InfoJson(const CD_CSysSystem_Data& system, const CD_CSysSystem_Data& platform) {
  json version = {{"number", system.Number1}};
  json disks = json::array();
  // Names and Values are parallel lists; stopping at the shorter one keeps a reply with unequal
  // lengths from being read past its end.
  for (size_t i = 0; i < system.Names.GetSize() && i < system.Values.GetSize(); ++i) {
    std::string name = U8(system.Names.GetAt(i));
    // Three names in the list are version parts and any other is a directory with its free space.
    // Names "MAJOR", "\Flash" with Values 5, 120 give version.major 5 and one disk entry with
    // freeMB 120.
    if (name == "MAJOR" || name == "MINOR" || name == "SPACK") {
      version[name == "SPACK"   ? "servicePack"
              : name == "MAJOR" ? "major"
                                : "minor"] = system.Values.GetAt(i);
    } else {
      disks.push_back({{"directory", name}, {"freeMB", system.Values.GetAt(i)}});
    }
  }
  json processor = json::object();
  const char* fields[] = {"architecture", "type", "level", "revision"};
  // The position decides the field, so a reply with only two values yields architecture and type
  // and leaves the other keys out.
  for (size_t i = 0; i < 4 && i < platform.Values.GetSize(); ++i) {
    processor[fields[i]] = platform.Values.GetAt(i);
  }
  return json{{"host", U8(system.Text4)},
              {"version", version},
              {"system", U8(system.Text3)},
              {"platform", U8(platform.Text3)},
              {"platformId", system.Number3},
              {"applicationDirectory", U8(system.Text5)},
              {"programDirectory", U8(platform.Text5)},
              {"defaultProject", U8(system.Text1)},
              {"projectPath", U8(system.Text2)},
              {"runtimeRunning", system.Status == 1},
              {"memory", MemoryJson(system.MemoryStatus)},
              {"disks", disks},
              {"programDirectoryFreeBytesLow32", platform.Number2},
              {"processor", processor}};
}

// Whole units of 1024 * 1024 bytes, rounded down: 1,572,864 bytes print as "1 MB".
std::string Mb(uint64_t bytes) { return std::to_string(bytes / 1048576) + " MB"; }

// Formats the document InfoJson made rather than the replies, so both output forms show the same
// values. The indexed keys must exist, since operator[] on a const document does not create them;
// renaming one in InfoJson means renaming it here.
std::string InfoText(const json& info) {
  auto line = [](const char* label, const std::string& value) {
    // Labels are padded to 22 characters, and 24 bytes hold that with the terminator. The longest
    // label, "application directory", has 21, so a space always remains before the value.
    char head[24];
    std::snprintf(head, sizeof head, "%-22s", label);
    return std::string(head) + value + "\n";
  };
  const json& v = info["version"];
  // The three parts are in the document only if the panel listed them, hence value() with a
  // default. Major 5, minor 0, no service pack and number 7 read "5.0 service pack 0 (7)".
  std::string version = std::to_string(v.value("major", 0u)) + "." +
                        std::to_string(v.value("minor", 0u)) + " service pack " +
                        std::to_string(v.value("servicePack", 0u)) + " (" +
                        std::to_string(v.value("number", 0u)) + ")";
  const json& m = info["memory"];
  std::string memory = std::to_string(m["loadPercent"].get<uint32_t>()) + "% load, " +
                       Mb(m["physicalFree"]) + " of " + Mb(m["physicalTotal"]) + " free";
  std::string text =
      line("host", info["host"]) + line("version", version) + line("system", info["system"]) +
      line("platform", info["platform"]) +
      line("application directory", info["applicationDirectory"]) +
      line("default project", info["defaultProject"]) + line("project path", info["projectPath"]) +
      line("runtime", info["runtimeRunning"] ? "running" : "not running") + line("memory", memory);
  for (const json& d : info["disks"]) {
    text += line("disk free", std::to_string(d["freeMB"].get<uint32_t>()) + " MB in " +
                                  d["directory"].get<std::string>());
  }
  // Each line brings its own newline and Print adds another, so the last one is dropped. The fixed
  // lines above guarantee that the text is not empty.
  text.pop_back();
  return text;
}

int Info(StationContext& context) {
  // Both requests share one link, so the password is settled only once; Ask tells the two replies
  // apart by their Kind.
  auto link = context.Open();
  if (!link) return context.exitCode;
  CD_CSysSystem_Data systemRequest;
  // The same kind also verifies a password (Number2 = 1, in CheckPassword) and changes it (Number1
  // = 1, in Passwd). A plain query must leave both numbers alone.
  systemRequest.Kind = kGetSystemInfo;
  auto system = context.Ask(*link, systemRequest);
  if (!system) return context.exitCode;
  CD_CSysSystem_Data platformRequest;
  platformRequest.Kind = kGetPlatformInfo;
  auto platform = context.Ask(*link, platformRequest);
  if (!platform) return context.exitCode;
  json info = InfoJson(*system, *platform);
  Print(context, info, InfoText(info));
  return kExitDone;
}

// --- passwd --------------------------------------------------------------------

// The new password: asked twice on a terminal, else the first line of
// standard input. Nullopt after saying why.
std::optional<std::string> NewPassword() {
  if (StdinIsTerminal()) {
    auto first = PromptSecret("new transport password: ");
    auto second = first ? PromptSecret("the new password again: ") : std::nullopt;
    bool same = first && second && *first == *second;
    WipeSecret(second);
    if (!same) {
      if (first && second)
        std::fprintf(stderr, "station: the two entries differ; nothing changed\n");
      WipeSecret(first);
      return std::nullopt;
    }
    return first;
  }
  std::string line;
  // Room for any password at once, so that growing leaves no copies behind.
  line.reserve(4096);
  if (!std::getline(std::cin, line)) {
    std::fprintf(stderr, "station: no new password on standard input\n");
    return std::nullopt;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int Passwd(StationContext& context) {
  auto link = context.Open();
  if (!link) return context.exitCode;
  std::optional<std::string> fresh = NewPassword();
  if (!fresh) return kExitFailed;
  CD_CSysSystem_Data request;
  request.Kind = kGetSystemInfo;
  request.Number1 = 1;  // change
  request.Text5 = platform::Utf8ToWide(context.AcceptedPassword());
  request.Text6 = platform::Utf8ToWide(*fresh);
  const bool removes = fresh->empty();
  WipeSecret(fresh);
  auto reply = context.Ask(*link, request);
  WipeSecret(request.Text5);
  WipeSecret(request.Text6);
  if (!reply) return context.exitCode;
  bool changed = reply->Text6 == u"TRUE";
  if (!changed) {
    std::fprintf(stderr,
                 "station: the panel refused the change (the current password did not "
                 "match, or the panel could not store the new one)\n");
    return kExitRefused;
  }
  if (removes) {
    std::fprintf(stderr,
                 "station: the panel has no transport password now: every station may "
                 "use every request\n");
  }
  Print(context, json{{"changed", true}, {"protected", !removes}}, "transport password changed");
  return kExitDone;
}

// --- runtime -------------------------------------------------------------------

int RuntimeStart(StationContext& context) {
  CD_CSysSystem_Data request;
  request.Kind = kStartRuntime;
  auto reply = OpenAndAsk(context, Access::kProtected, request);
  if (!reply) return context.exitCode;
  static const char* kStates[] = {"already-running", "started", "failed"};
  // Status comes from the panel and indexes a table of three, so values from 3 up are mapped to
  // "failed" instead of being read past the end.
  const char* state = reply->Status < 3 ? kStates[reply->Status] : "failed";
  std::string program = U8(reply->Text3);
  json result = {{"state", state}, {"program", program}, {"error", reply->Number3}};
  if (reply->Status >= 2) {
    // On failure the document still goes to standard output, so a script gets the state and error
    // number along with exit code 1.
    if (context.options.json) Print(context, result, "");
    std::fprintf(stderr, "station: the runtime could not be started (%s, error %u)\n",
                 program.c_str(), reply->Number3);
    return kExitFailed;
  }
  Print(context, result,
        reply->Status == 0 ? "the runtime was already running" : "runtime started: " + program);
  return kExitDone;
}

// Filled by the parser and read by RuntimeStop. With neither member set the runtime is only asked
// to close and no project data is deleted.
struct StopOptions {
  bool deleteProject = false;
  std::string deleteUnless;
};

// The places the panel's project data deletion may take, as the panel names
// them: the data folder of its profile ("PATH"/"VBF30", else "Data" in its
// application directory), else the default project's folder and its ".INI".
// Each is listed before and after, so what went is seen, not guessed.
std::vector<std::u16string> DeletionCandidates(const CD_CSysSystem_Data& info) {
  std::u16string appDir = info.Text5.empty() ? u"\\" : info.Text5;
  if (!appDir.ends_with(u'\\')) appDir += u'\\';
  std::vector<std::u16string> places;
  if (!info.Text2.empty()) places.push_back(info.Text2);
  places.push_back(appDir + u"Data");
  const std::u16string project = info.Text1.empty() ? u"GAR_NIX" : info.Text1;
  places.push_back(appDir + project);
  places.push_back(appDir + project + u".INI");
  return places;
}

// Every file and folder at and below the places, by device path; false when
// the panel cannot list them.
bool Snapshot(PanelLink& link, const StationContext& context,
              const std::vector<std::u16string>& places, std::set<std::u16string>& found) {
  for (const std::u16string& place : places) {
    DeviceListing listing = ListDevice(link, context.StationName(), place, 0, context.TimeoutMs());
    using Result = DeviceListing::Result;
    if (listing.result == Result::kUnsupported || listing.result == Result::kFailed) return false;
    if (listing.result == Result::kFile || listing.result == Result::kFolder) found.insert(place);
    if (listing.result != Result::kFolder) continue;
    for (const DeviceEntry& entry : listing.entries) {
      found.insert(place + (place.ends_with(u'\\') ? u"" : u"\\") + entry.path);
    }
  }
  return true;
}

int RuntimeStop(StationContext& context, const StopOptions& options) {
  CD_CSysSystem_Data request;
  request.Kind = kStopRuntime;
  if (options.deleteProject) {
    request.Number1 = 1;
  } else if (!options.deleteUnless.empty()) {
    request.Number1 = 3;
    request.Text1 = platform::Utf8ToWide(options.deleteUnless);
  }
  auto link = context.Open(Access::kProtected);
  if (!link) return context.exitCode;
  const bool deletes = request.Number1 != 0;
  std::set<std::u16string> before;
  bool known = false;
  std::vector<std::u16string> places;
  if (deletes) {
    CD_CSysSystem_Data infoRequest;
    infoRequest.Kind = kGetSystemInfo;
    auto info = context.Ask(*link, infoRequest);
    if (!info) return context.exitCode;
    places = DeletionCandidates(*info);
    known = Snapshot(*link, context, places, before);
  }
  auto reply = context.Ask(*link, request);
  if (!reply) return context.exitCode;
  bool asked = reply->Status == 2;
  std::vector<std::u16string> deleted;
  if (deletes && known) {
    std::set<std::u16string> after;
    known = Snapshot(*link, context, places, after);
    for (const std::u16string& path : before) {
      if (!after.contains(path)) deleted.push_back(path);
    }
  }
  json result{{"closeRequested", asked}};
  std::string text = asked ? "the runtime was asked to close" : "no runtime window was found";
  if (deletes) {
    json list = json::array();
    for (const std::u16string& path : deleted) {
      list.push_back(U8(path));
      text += "\ndeleted " + U8(path);
    }
    result["deleted"] = list;
    result["deletedKnown"] = known;
    if (known && deleted.empty()) text += "\nno project data was deleted";
    if (!known) {
      std::fprintf(stderr,
                   "station: this panel cannot list its folders: what the deletion took is not "
                   "known\n");
    }
  }
  Print(context, result, text);
  return kExitDone;
}

int RuntimeSend(StationContext& context, const std::string& text) {
  CD_CSysSystem_Data request;
  request.Kind = kSendRuntimeString;
  request.Text1 = platform::Utf8ToWide(text);
  auto reply = OpenAndAsk(context, Access::kProtected, request);
  if (!reply) return context.exitCode;
  bool passed = reply->Status == 1;
  // Printed before the check, so both outcomes give a JSON document; the plain success line
  // follows only after the check.
  if (context.options.json) Print(context, json{{"passed", passed}}, "");
  if (!passed) {
    std::fprintf(stderr, "station: no runtime window: the text was not passed\n");
    return kExitFailed;
  }
  if (!context.options.json) std::printf("passed to the runtime\n");
  return kExitDone;
}

// --- profile -------------------------------------------------------------------

// The panel answers a profile request alike whether it wrote the entry or not,
// and it writes none that would break the file's lines: say so before asking.
bool FitsProfile(const std::string& key, const std::string& value) {
  // Joining the two strings merely lets one search cover both; the joined text is not used
  // further.
  bool lineBreak = (key + value).find_first_of("\r\n") != std::string::npos;
  if (lineBreak || key.find('[') != std::string::npos || value.find('[') != std::string::npos) {
    std::fprintf(stderr, "station: a profile entry holds no line break and no \"[\"\n");
    return false;
  }
  return true;
}

int ProfileSet(StationContext& context, const std::string& section, const std::string& key,
               const std::string& value) {
  // The panel splits section and key off at the first two "$"; the value may hold more.
  if (section.empty() || key.empty() || section.find('$') != std::string::npos ||
      key.find('$') != std::string::npos) {
    std::fprintf(stderr, "station: section and key must be non-empty and hold no \"$\"\n");
    return kExitUsage;
  }
  // Section and key are joined so that one call checks all three parts. It runs before a link is
  // opened, so bad input fails even when the panel cannot be reached.
  if (!FitsProfile(section + key, value)) return kExitUsage;
  CD_CSysSystem_Data request;
  request.Kind = kWriteProfile;
  // This keyword in Text1 selects the form that writes any entry; with another text there, the
  // same kind sets the default project, as ProfileProject does.
  request.Text1 = kAnyEntry;
  // Section "Net", key "Port" and value "a$b" travel as "Net$Port$a$b", and the first two "$"
  // still separate them correctly.
  request.Text2 = platform::Utf8ToWide(section + "$" + key + "$" + value);
  auto reply = OpenAndAsk(context, Access::kProtected, request);
  if (!reply) return context.exitCode;
  // The reply holds the entry as written, after the panel's letter repair.
  std::string written = U8(reply->Text2);
  size_t first = written.find('$');
  // Without a first "$" there is no second either, and the entry is shown whole. For "Net$Port$5"
  // first is 3 and second is 8, so the key is the 4 characters from 4 and the value starts at 9.
  size_t second = first == std::string::npos ? first : written.find('$', first + 1);
  json result = {{"entry", written}};
  if (second != std::string::npos) {
    result = {{"section", written.substr(0, first)},
              {"key", written.substr(first + 1, second - first - 1)},
              {"value", written.substr(second + 1)}};
  }
  Print(context, result,
        second == std::string::npos
            ? "written: " + written
            : "[" + written.substr(0, first) + "] " +
                  written.substr(first + 1, second - first - 1) + "=" + written.substr(second + 1));
  return kExitDone;
}

int ProfileProject(StationContext& context, const std::string& name, const std::string& path) {
  // Such a name would turn the request into the any-entry form and the path would be taken for an
  // entry. The comparison is exact, including case.
  if (platform::Utf8ToWide(name) == kAnyEntry) {
    std::fprintf(stderr, "station: a project cannot be named EXTRADIENST\n");
    return kExitUsage;
  }
  if (!FitsProfile(name, path)) return kExitUsage;
  CD_CSysSystem_Data request;
  request.Kind = kWriteProfile;
  request.Text1 = platform::Utf8ToWide(name);
  request.Text2 = platform::Utf8ToWide(path);
  auto reply = OpenAndAsk(context, Access::kProtected, request);
  if (!reply) return context.exitCode;
  // What is printed comes from the reply, not from the arguments, so it shows the name and path as
  // the panel returned them.
  std::string project = U8(reply->Text1);
  std::string projectPath = U8(reply->Text2);
  Print(context, json{{"defaultProject", project}, {"projectPath", projectPath}},
        "default project " + project + " in " + projectPath);
  return kExitDone;
}

// --- update --------------------------------------------------------------------

int Update(StationContext& context) {
  // Does not use OpenAndAsk, because no reply will come and Ask would wait out the whole time-out.
  // Open has settled the password beforehand, which matters as no answer could report a refusal.
  auto link = context.Open();
  if (!link) return context.exitCode;
  CD_CSysSystem_Data request;
  request.Kind = kStartUpdater;
  // Ask normally fills in the station name; a request sent directly has to set it, and only after
  // Open has fixed the link's name.
  request.Station = context.StationName();
  // The panel starts its updater without an answer.
  if (!link->Send(kSystemDataServiceId, request)) {
    std::fprintf(stderr, "station: the link to the panel broke\n");
    return kExitFailed;
  }
  // "requested" means only that the message was sent; whether the updater started is not known
  // here.
  Print(context, json{{"requested", true}}, "the panel was asked to start its updater");
  return kExitDone;
}

// --- registration --------------------------------------------------------------

void AddRuntimeCommands(CLI::App& app, StationContext& context) {
  CLI::App* runtime = app.add_subcommand("runtime", "start, stop or talk to the panel's runtime");
  runtime->require_subcommand(1);
  runtime->add_subcommand("start", "start the visualisation runtime unless it runs")
      ->callback([&context] { context.exitCode = RuntimeStart(context); });

  // This function returns before the arguments are parsed, so the options cannot live on its
  // stack. The parser writes through a reference, and the callback's copy of the shared pointer
  // keeps the target alive.
  auto stop = std::make_shared<StopOptions>();
  CLI::App* stopCommand = runtime->add_subcommand(
      "stop", "ask the runtime to close (the panel does not wait for it to end)");
  // Kept so that --delete-unless can exclude it: giving both is a usage error, and RuntimeStop
  // never has to choose.
  auto* all = stopCommand->add_flag("--delete-project", stop->deleteProject,
                                    "then delete the project data of the panel");
  stopCommand
      ->add_option("--delete-unless", stop->deleteUnless,
                   "then delete the project data unless PROJECT is the panel's default project")
      ->option_text("PROJECT")
      ->excludes(all);
  stopCommand->callback([&context, stop] { context.exitCode = RuntimeStop(context, *stop); });

  auto text = std::make_shared<std::string>();
  CLI::App* send = runtime->add_subcommand("send", "pass a text to the running runtime");
  send->add_option("TEXT", *text, "the text")->required();
  send->callback([&context, text] { context.exitCode = RuntimeSend(context, *text); });
}

void AddProfileCommands(CLI::App& app, StationContext& context) {
  CLI::App* profile = app.add_subcommand("profile", "write entries of the panel's ORVELA6.INI");
  profile->require_subcommand(1);
  // The slots hold section, key and value, in the order ProfileSet takes them; the callback's copy
  // keeps them alive until parsing.
  auto entry = std::make_shared<std::array<std::string, 3>>();
  CLI::App* set = profile->add_subcommand("set", "write VALUE under KEY in SECTION");
  set->add_option("SECTION", (*entry)[0], "section name (no \"$\")")->required();
  set->add_option("KEY", (*entry)[1], "key name (no \"$\")")->required();
  set->add_option("VALUE", (*entry)[2], "the value")->required();
  set->callback([&context, entry] {
    context.exitCode = ProfileSet(context, (*entry)[0], (*entry)[1], (*entry)[2]);
  });
  auto project = std::make_shared<std::array<std::string, 2>>();
  CLI::App* named = profile->add_subcommand(
      "project", "make NAME the default project, with its data in the device directory PATH");
  named->add_option("NAME", (*project)[0], "project name")->required();
  named->add_option("PATH", (*project)[1], "the project's device directory")->required();
  named->callback([&context, project] {
    context.exitCode = ProfileProject(context, (*project)[0], (*project)[1]);
  });
}

}  // namespace

void AddSystemCommands(CLI::App& app, StationContext& context) {
  // Shared for the same reason as the other option values: parsing happens after this function has
  // returned.
  auto echo = std::make_shared<bool>(false);
  CLI::App* identify = app.add_subcommand("identify", "print the panel's station name");
  identify->add_flag("--echo", *echo, "ask with the echo form of the request");
  identify->callback([&context, echo] { context.exitCode = Identify(context, *echo); });

  app.add_subcommand("info", "the panel's version, system, memory, disk space, project, runtime")
      ->callback([&context] { context.exitCode = Info(context); });

  app.add_subcommand("passwd",
                     "change the transport password (asked twice on a terminal, else the first "
                     "line of standard input; an empty one removes it)")
      ->callback([&context] { context.exitCode = Passwd(context); });

  AddRuntimeCommands(app, context);
  AddProfileCommands(app, context);

  app.add_subcommand("update", "make the panel start its updater program")->callback([&context] {
    context.exitCode = Update(context);
  });
}
