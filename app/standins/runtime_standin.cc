// ORVELARCE.exe as the project builds it: a stand-in for the visualisation
// runtime, for demonstrations and tests. It owns a main window titled as the
// product, ends on the close request (16), and on message 0x4F2 reads
// "DEFAULT"/"STRING" from the profile and appends it, as UTF-8 and one line
// per text, to "RuntimeStrings.txt" in the device root and to stderr.
//
//   ORVELARCE.exe [--root DIR]   -- device root; default: the working directory
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "cd_tools/profile.h"
#include "platform/devicefs.h"
#include "platform/text.h"
#include "platform/window.h"
#include "sysdata/runtime_control.h"

namespace {

void RecordString() {
  std::u16string text = ProfileGetText(u"DEFAULT", u"STRING", u"", 4096, kProfileFileName);
  std::string line = platform::WideToUtf8(text) + "\n";
  std::fprintf(stderr, "ORVELARCE.exe: string \"%s\"\n", platform::WideToUtf8(text).c_str());
  std::string path = platform::DeviceRoot() + "/RuntimeStrings.txt";
  if (FILE* f = std::fopen(path.c_str(), "ab")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string root = std::filesystem::current_path().string();
  if (argc == 3 && std::string(argv[1]) == "--root") root = argv[2];
  if (!platform::SetDeviceRoot(root)) {
    std::fprintf(stderr, "ORVELARCE.exe: root %s cannot be used\n", root.c_str());
    return 2;
  }
  std::mutex mutex;
  std::condition_variable closed;
  bool done = false;
  auto handler = [&](const platform::WindowMessage& m) -> int64_t {
    if (m.message == kRuntimeCloseMessage) {
      std::lock_guard lock(mutex);
      done = true;
      closed.notify_all();
    } else if (m.message == kRuntimeStringMessage) {
      RecordString();
    }
    return 0;
  };
  auto window =
      platform::OwnedWindow::Create({std::u16string(kRuntimeWindowTitles.front()), 0, 0}, handler);
  if (!window) {
    std::fprintf(stderr, "ORVELARCE.exe: no main window in %s\n", root.c_str());
    return 3;
  }
  std::unique_lock lock(mutex);
  closed.wait(lock, [&] { return done; });
  return 0;
}
