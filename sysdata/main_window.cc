/*
 * Creates the main window, handles the updater message itself and hands other messages to the
 * owner's handler. The window's handle is published in an atomic, so other threads can post to it
 * without touching the window object.
 */
#include "sysdata/main_window.h"

#include <atomic>

#include "platform/process.h"

namespace {

std::atomic<platform::WindowHandle> gMainWindow{0};

}  // namespace

std::unique_ptr<ApplicationMainWindow> ApplicationMainWindow::Create(std::u16string title,
                                                                     OtherMessages other) {
  std::unique_ptr<ApplicationMainWindow> main(new ApplicationMainWindow);
  auto handler = [other = std::move(other)](const platform::WindowMessage& m) -> int64_t {
    if (m.message == kStartUpdaterMessage) {
      StartUpdater();
      return 0;
    }
    return other ? other(m) : 0;
  };
  main->window_ = platform::OwnedWindow::Create({std::move(title), 0, 0}, std::move(handler));
  if (!main->window_) return nullptr;
  gMainWindow.store(main->window_->handle());
  return main;
}

ApplicationMainWindow::~ApplicationMainWindow() {
  // The handle is withdrawn only if it is still this window's, so a main window created later
  // stays published. This comes before the window goes, so later readers do not get its handle.
  platform::WindowHandle mine = window_->handle();
  gMainWindow.compare_exchange_strong(mine, 0);
  window_.reset();
}

platform::WindowHandle ApplicationMainWindow::handle() const { return window_->handle(); }

bool ApplicationMainWindow::StartUpdater() {
  int32_t error = 0;
  return platform::CurrentProcesses().Start(kUpdaterProgram, u"", platform::StartOptions{},
                                            &error) != nullptr;
}

platform::WindowHandle MainWindowHandle() { return gMainWindow.load(); }
