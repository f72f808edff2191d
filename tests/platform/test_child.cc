// A program for tests to start as a child: it owns a window, or none, and ends
// when told. Its working directory is the device root.
//   test_child window TITLE   -- owns window TITLE; 16 (close) ends it after
//                                creating the file TITLE.closed; a sent
//                                0x401 answers wParam * 2 + lParam; a posted one
//                                is posted back as 0x402 to the window "reply"
//   test_child sleep SECONDS  -- no window
//   test_child exit CODE      -- ends at once with CODE
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/devicefs.h"
#include "platform/text.h"
#include "platform/window.h"

namespace {

int RunWindow(const std::string& title) {
  std::mutex mutex;
  std::condition_variable closed;
  bool done = false;
  auto handler = [&](const platform::WindowMessage& m) -> int64_t {
    if (m.message == platform::kWmClose) {
      if (FILE* f = std::fopen((title + ".closed").c_str(), "w")) std::fclose(f);
      std::lock_guard lock(mutex);
      done = true;
      closed.notify_all();
      return 0;
    }
    if (m.message == platform::kWmUser + 1) {
      if (auto reply = platform::FindWindowByTitle(u"reply")) {
        platform::CurrentWindows().Post(reply->handle, platform::kWmUser + 2, m.wParam, m.lParam);
      }
      return static_cast<int64_t>(m.wParam * 2 + m.lParam);
    }
    return -1;
  };
  auto window = platform::OwnedWindow::Create({platform::Utf8ToWide(title), 0, 0}, handler);
  if (!window) return 3;
  std::unique_lock lock(mutex);
  closed.wait(lock, [&] { return done; });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  platform::SetDeviceRoot(std::filesystem::current_path().string());
  std::string mode = argv[1];
  if (mode == "window") return RunWindow(argv[2]);
  if (mode == "sleep") {
    sleep(static_cast<unsigned>(std::atoi(argv[2])));
    return 0;
  }
  if (mode == "exit") return std::atoi(argv[2]);
  return 2;
}
