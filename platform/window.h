// Top-level windows and their messages between the programs of one device root.
//
// A window is owned by one process and has a title, a parent window (0 for
// none) and style bits. Other processes find it by title or by owner and post
// it messages (asynchronous) or send them (the caller waits for the answer of
// the window's handler, bounded by a time-out). A window whose owner has ended
// is never found; what it left behind is removed by whoever looks next.
//
// On Linux each window is a listening Unix-domain socket "<handle>.sock" beside
// a description "<handle>.meta" in the folder "windows" of the device root's
// private folder (platform/runtime_directory.h): programs of one device root
// meet there, and stations, which see only the device root, never do.
//
// Threads: any thread may find windows, post and send. An OwnedWindow runs its
// handler on a thread of its own; a GUI forwards from there to its own thread.
#ifndef PLATFORM_WINDOW_H_
#define PLATFORM_WINDOW_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using WindowHandle = uint32_t;

// Message numbers the device's programs share.
constexpr uint32_t kWmClose = 0x0010;
constexpr uint32_t kWmUser = 0x0400;
// Style bit of a pop-up window (never a program's main window).
constexpr uint32_t kWsPopup = 0x80000000u;

// Folder of the device root's private folder that holds the windows.
constexpr const char* kWindowFolder = "windows";

struct WindowInfo {
  WindowHandle handle = 0;
  uint32_t processId = 0;
  WindowHandle parent = 0;
  uint32_t style = 0;
  std::u16string title;
};

struct WindowMessage {
  uint32_t message = 0;
  uint64_t wParam = 0;
  uint64_t lParam = 0;
  uint32_t senderProcessId = 0;  // as the system reports the sender, not as it claims
};

class Windows {
 public:
  virtual ~Windows() = default;
  // The live top-level windows, oldest first.
  virtual std::vector<WindowInfo> TopLevelWindows() = 0;
  // Queues a message; false when the window does not exist or takes no more.
  virtual bool Post(WindowHandle window, uint32_t message, uint64_t wParam, uint64_t lParam) = 0;
  // The handler's answer; nullopt when the window does not exist or did not
  // answer within timeoutMs.
  virtual std::optional<int64_t> Send(WindowHandle window, uint32_t message, uint64_t wParam,
                                      uint64_t lParam, uint32_t timeoutMs) = 0;
};

// The windows facility in force: the real one unless a test installed another.
Windows& CurrentWindows();
// Installs `windows` (not owned); nullptr restores the real one.
void SetWindowsForTesting(Windows* windows);

// The first live window with exactly this title.
std::optional<WindowInfo> FindWindowByTitle(std::u16string_view title);
// The live windows of a process, oldest first.
std::vector<WindowInfo> WindowsOfProcess(uint32_t processId);

// A window this process owns. Messages reach `handler` on the window's own
// thread, one at a time; its return value answers a sent message.
class OwnedWindow {
 public:
  using Handler = std::function<int64_t(const WindowMessage&)>;

  struct Spec {
    std::u16string title;
    uint32_t style = 0;
    WindowHandle parent = 0;
  };

  // Null when there is no device root, no runtime directory for it
  // (PrivateStateFolderOfRoot says why) or its window folder cannot be used.
  static std::unique_ptr<OwnedWindow> Create(const Spec& spec, Handler handler);
  // Stops the message thread (a handler running finishes first) and removes the window.
  virtual ~OwnedWindow() = default;

  virtual WindowHandle handle() const = 0;
  virtual bool SetTitle(std::u16string_view title) = 0;
};

}  // namespace platform

#endif  // PLATFORM_WINDOW_H_
