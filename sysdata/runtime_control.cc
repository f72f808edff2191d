#include "sysdata/runtime_control.h"

#include <string>
#include <vector>

#include "cd_tools/file_system.h"
#include "cd_tools/path_text.h"
#include "cd_tools/profile.h"
#include "platform/devicefs.h"
#include "platform/process.h"
#include "platform/text.h"
#include "sysdata/runtime_process_cache.h"

namespace {

// Profile reads take a buffer of the longest value plus its terminator.
constexpr int kProjectChars = 150;
constexpr int kExeChars = 260;

RuntimeProcessCache& RuntimeCache() {
  static RuntimeProcessCache cache;
  return cache;
}

std::u16string Number(uint32_t n) { return platform::Utf8ToWide(std::to_string(n)); }

// A path that names the device root itself (".", "\", "" and the like), or
// that the device refuses: no tree is deleted there.
bool IsRootOrRefused(std::u16string_view devicePath) {
  platform::HostPath host;
  if (platform::ResolveDevicePath(devicePath, host) != platform::PathVerdict::kOk) return true;
  return host.path == platform::DeviceRoot();
}

bool ProgramLiesInDevice(uint32_t processId) {
  std::vector<platform::ModuleEntry> modules;
  // A process whose modules cannot be read counts as not belonging to this device, so it is passed
  // over.
  if (!platform::CurrentProcesses().Modules(processId, &modules) || modules.empty()) return false;
  // A device path, not a host path, names a program file inside the root.
  return modules.front().exePath.starts_with(u'\\');
}

}  // namespace

bool FindRuntimeProcess(std::u16string_view programName, uint32_t* processId) {
  std::vector<platform::ProcessEntry> processes;
  if (!platform::CurrentProcesses().Snapshot(&processes)) return false;
  for (const auto& entry : processes) {
    if (!platform::EqualsNoCase(entry.exeFile, programName)) continue;
    // A process of the same name from elsewhere on the host does not end the search; a later entry
    // may be the device's own.
    if (!ProgramLiesInDevice(entry.processId)) continue;
    if (processId != nullptr) *processId = entry.processId;
    return true;
  }
  return false;
}

bool IsRuntimeRunning() { return RuntimeCache().IsRunning(); }

std::optional<platform::WindowInfo> FindRuntimeWindow() {
  uint32_t processId = 0;
  if (!FindRuntimeProcess(kRuntimeProgram, &processId)) return std::nullopt;
  for (const auto& window : platform::CurrentWindows().TopLevelWindows()) {
    if (window.processId == processId && window.parent == 0 &&
        (window.style & platform::kWsPopup) == 0) {
      return window;
    }
  }
  return std::nullopt;
}

// Goes by title alone and does not look at the owning process, unlike FindRuntimeWindow.
bool IsRuntimeWindowOpen() {
  for (std::u16string_view title : kRuntimeWindowTitles) {
    if (platform::FindWindowByTitle(title)) return true;
  }
  return false;
}

RuntimeStartResult StartRuntime() {
  RuntimeStartResult result;
  if (FindRuntimeProcess(kRuntimeProgram)) return result;
  std::u16string directory = ProfileGetText(u"PATH", u"EXE", u"", kExeChars, kProfileFileName);
  if (!directory.empty() && !directory.ends_with(u'\\')) directory += u'\\';
  result.programPath = directory + kRuntimeProgram;
  // The path comes from the profile, which stations may write: it names a
  // program of the device, never one elsewhere on the host.
  auto process = platform::CurrentProcesses().Start(result.programPath, u"",
                                                    platform::StartOptions{}, &result.error);
  result.status = process ? 1 : 2;
  // The program runs by now (the start returns after it was loaded): the
  // next question must not stand on a look from before.
  if (process) RuntimeCache().Forget();
  if (process) result.error = 0;
  return result;
}

bool CloseRuntime() {
  auto window = FindRuntimeWindow();
  if (!window) return false;
  platform::CurrentWindows().Post(window->handle, kRuntimeCloseMessage, 0, 0);
  return true;
}

bool PassRuntimeString(std::u16string_view text) {
  auto window = FindRuntimeWindow();
  if (!window) return false;
  // The text must be in the profile before the message is posted, because the message carries no
  // text and only tells the runtime to read it there.
  if (!ProfileWriteString(u"DEFAULT", u"STRING", text, kProfileFileName)) return false;
  platform::CurrentWindows().Post(window->handle, kRuntimeStringMessage, 0, 0);
  return true;
}

void DeleteProjectData() {
  const std::u16string& appDir = platform::ApplicationDirectory();
  std::u16string data =
      ProfileGetText(u"PATH", u"VBF30", appDir + u"Data", kProjectChars, kProfileFileName);
  // A data path equal to the program's folder, to the device root or refused by the device is not
  // deleted; the project's own folder is taken instead.
  if (!platform::EqualsNoCase(data, appDir) && !IsRootOrRefused(data)) {
    DeleteTree(data);
    return;
  }
  std::u16string project =
      ProfileGetText(u"DEFAULT", u"DEFANWENDUNG30", u"GAR_NIX", kProjectChars, kProfileFileName);
  // With the project "Plant1", the folder "Plant1" in the program's folder goes, and then
  // "Plant1.INI" beside it.
  std::u16string projectPath = JoinPath(appDir, project);
  if (IsRootOrRefused(projectPath)) return;
  DeleteTree(projectPath);
  platform::DeleteFile(projectPath + u".INI");
}

// Modes other than 1 and 3 only ask the runtime to close. The result speaks of the close request
// alone, so data may have been deleted although it is false.
bool StopRuntime(uint32_t mode, std::u16string_view projectName) {
  bool closed = CloseRuntime();
  if (mode == 1) {
    DeleteProjectData();
  } else if (mode == 3) {
    std::u16string configured =
        ProfileGetText(u"DEFAULT", u"DEFANWENDUNG30", u"GAR_NIX", kProjectChars, kProfileFileName);
    RepairUmlauts(configured);
    // Mode 3 keeps the data when the station names the configured project in whatever letter case,
    // and deletes it when the names differ.
    if (!platform::EqualsNoCase(projectName, configured)) DeleteProjectData();
  }
  return closed;
}

std::u16string ShortSystemTextOf(const platform::OsVersionRecord& record,
                                 const std::optional<std::u16string>& platformType) {
  // Platforms numbered below NT give the service pack text alone. Otherwise major 6, minor 0 and
  // service pack "Linux" give "Version 6.0 Linux".
  std::u16string text = record.platformId < platform::kPlatformNt
                            ? record.servicePack
                            : u"Version " + Number(record.major) + u"." + Number(record.minor) +
                                  u" " + record.servicePack;
  // An absent platform type compares unequal to the text, so it needs no test of its own.
  if (record.major >= 3 && platformType == u"PocketPC") text += u", PocketPC";
  return text;
}

std::u16string LongSystemTextOf(const platform::OsVersionRecord& record,
                                const std::optional<std::u16string>& platformType) {
  std::u16string name;
  switch (record.platformId) {
    case platform::kPlatformWin32s:
    case platform::kPlatformWindows:
      name = u"MS Windows 32 Ver. ";
      break;
    case platform::kPlatformNt:
      name = u"MS Windows NT Ver. ";
      break;
    case platform::kPlatformCe:
      name = u"MS Windows CE Ver. ";
      break;
    default:
      // An unknown platform gives an empty text, without even the version numbers.
      return u"";
  }
  std::u16string text = name + Number(record.major) + u"." + Number(record.minor);
  if (record.major >= 3 && platformType == u"PocketPC") text += u", PocketPC";
  return text;
}

std::u16string ShortSystemText() {
  return ShortSystemTextOf(platform::OsVersion(), platform::PlatformType());
}

std::u16string LongSystemText() {
  return LongSystemTextOf(platform::OsVersion(), platform::PlatformType());
}
