// The program's main window in the window layer. Every form of the program
// owns one, with or without a dialog on screen: the system data service posts
// it message 0x401 when a station asks for the updater, and the window then
// starts "\UpdateCE.exe" from the program's folder (the device root), with no
// command line and without waiting for it.
//
// Threads: create and destroy on the owner's thread; messages are handled on
// the window's own thread. MainWindowHandle on any thread.
#ifndef SYSDATA_MAIN_WINDOW_H_
#define SYSDATA_MAIN_WINDOW_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/window.h"

constexpr uint32_t kStartUpdaterMessage = platform::kWmUser + 1;
inline constexpr char16_t kUpdaterProgram[] = u"\\UpdateCE.exe";

class ApplicationMainWindow {
 public:
  // Handles the messages the updater message leaves; its answer goes back to a sender.
  using OtherMessages = std::function<int64_t(const platform::WindowMessage&)>;

  // Null when the window layer has no place for windows (no device root).
  // The new window becomes the process's main window.
  static std::unique_ptr<ApplicationMainWindow> Create(std::u16string title,
                                                       OtherMessages other = nullptr);
  // Removes the window; the process has no main window afterwards.
  ~ApplicationMainWindow();
  ApplicationMainWindow(const ApplicationMainWindow&) = delete;
  ApplicationMainWindow& operator=(const ApplicationMainWindow&) = delete;

  platform::WindowHandle handle() const;

  // Starts the updater as the updater message does; false when it did not start.
  static bool StartUpdater();

 private:
  ApplicationMainWindow() = default;

  std::unique_ptr<platform::OwnedWindow> window_;
};

// The process's main window, 0 while there is none.
platform::WindowHandle MainWindowHandle();

#endif  // SYSDATA_MAIN_WINDOW_H_
