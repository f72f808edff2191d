// Control of the visualisation runtime "ORVELARCE.exe" that runs beside this
// service on the device: finding it, starting it, asking it to close, passing
// it a text and deleting its project data; and the texts that describe the
// operating system to a station.
//
// A process belongs to this device when its program file lies in the device
// root: one host may carry several device roots (tests do), and each device
// sees only its own runtime.
//
// Threads: any thread. Nothing here keeps state but where the runtime process
// was found (sysdata/runtime_process_cache.h, with its own lock); profile
// access takes the profile lock.
#ifndef SYSDATA_RUNTIME_CONTROL_H_
#define SYSDATA_RUNTIME_CONTROL_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system_info.h"
#include "platform/window.h"

inline constexpr char16_t kRuntimeProgram[] = u"ORVELARCE.exe";

// Messages the runtime's main window takes: the close request, and the
// notice that a text waits in "DEFAULT"/"STRING" of the profile.
constexpr uint32_t kRuntimeCloseMessage = platform::kWmClose;
constexpr uint32_t kRuntimeStringMessage = 0x4F2;

// Main-window titles of the runtime's editions, searched in this order: the
// product's own title first.
inline constexpr std::array<std::u16string_view, 11> kRuntimeWindowTitles = {
    u"ORVELA Runtime",      u"ORVELA Runtime Advanced", u"ORVELA Runtime OEM1",
    u"ORVELA Runtime OEM2", u"ORVELA Runtime OEM3",     u"ORVELA Runtime OEM4",
    u"ORVELA Runtime OEM5", u"ORVELA Runtime OEM6",     u"ORVELA Runtime OEM7",
    u"ORVELA Runtime OEM8", u"ORVELA Runtime OEM9",
};

// True when a process of this device runs a program of that file name
// (letter case ignored); its id goes to *processId when given.
bool FindRuntimeProcess(std::u16string_view programName, uint32_t* processId = nullptr);
// FindRuntimeProcess for the runtime program, answered from the last look
// while that still holds (sysdata/runtime_process_cache.h): the question of
// every system information request.
bool IsRuntimeRunning();
// The main window of the running runtime: its first top-level window without
// parent and without the pop-up style bit.
std::optional<platform::WindowInfo> FindRuntimeWindow();
// True when a window with one of the runtime titles exists.
bool IsRuntimeWindowOpen();

struct RuntimeStartResult {
  uint32_t status = 0;  // 0 already running, 1 started, 2 start failed
  std::u16string programPath;
  int32_t error = 0;  // the platform's error code when the start failed
};
// Starts the runtime from "PATH"/"EXE" (a directory of the device) unless it runs.
RuntimeStartResult StartRuntime();
// Posts the close request to the runtime's main window; false without one.
bool CloseRuntime();
// Writes the text as "DEFAULT"/"STRING" and tells the runtime's main window.
// False without a runtime window, and when the profile does not take the text
// (a line break in it, no profile file): the runtime would read an older text.
bool PassRuntimeString(std::u16string_view text);
// Deletes the data of the configured project. Never deletes the device root.
void DeleteProjectData();
// The close request of a station (kind 3): close, then by mode 1 delete the
// project data, 3 delete it when projectName is not the configured default
// project. True when a runtime window was asked to close.
bool StopRuntime(uint32_t mode, std::u16string_view projectName);

// "Version 6.0 Linux ..." and "MS Windows CE Ver. 6.0", from the device's
// version record; the ...Of forms take the record and platform type given.
std::u16string ShortSystemText();
std::u16string LongSystemText();
std::u16string ShortSystemTextOf(const platform::OsVersionRecord& record,
                                 const std::optional<std::u16string>& platformType);
std::u16string LongSystemTextOf(const platform::OsVersionRecord& record,
                                const std::optional<std::u16string>& platformType);

#endif  // SYSDATA_RUNTIME_CONTROL_H_
