// transport-service: the resident transport service. With a display (and Qt
// built in) it shows the "Transport Service" dialog; with --headless, or
// without a display, it serves stations on its connection until SIGTERM or
// SIGINT, then stops in order (transport threads joined, log server stopped),
// stores its connection as CONFIG and exits 0. With --set-password it stores
// the transport password read from its input and ends.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "app/headless_run.h"
#include "app/program_options.h"
#include "cd_tools/profile.h"
#include "orvelaTamrixLog/LogCliLib/LogCmd.h"
#include "orvelaTamrixLog/log_classes.h"
#include "platform/devicefs.h"
#include "platform/memory.h"
#include "platform/temporary_file.h"
#include "platform/text.h"
#include "sysdata/sysdata_records.h"
#include "sysdata/transport_password.h"
#include "transport/serial_transport.h"
#ifdef ORV_HAVE_QT
#include "app/qt/dialog_run.h"
#endif

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: transport-service [--headless] [--root DIR] [--connection STRING]\n"
               "       transport-service --set-password [--root DIR] < PASSWORD-LINE\n"
               "  --headless           serve without the dialog (also without a display)\n"
               "  --root DIR           device root and program folder (default: .)\n"
               "  --connection STRING  connection string (default: CONFIG in section SYS_REMOTE\n"
               "                       of ORVELA6.INI in the root); stored as CONFIG on exit\n"
               "  --set-password       store the first line of the input as the transport\n"
               "                       password (an empty line removes it) and end\n");
}

bool Parse(int argc, char** argv, ProgramOptions& options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--headless") {
      options.headless = true;
    } else if (arg == "--set-password") {
      options.setPassword = true;
    } else if ((arg == "--root" || arg == "--connection") && i + 1 < argc) {
      (arg == "--root" ? options.root : options.connection) = argv[++i];
    } else {
      return false;
    }
  }
  return !(options.headless && options.setPassword);
}

int SetPassword() {
  std::string line;
  std::getline(std::cin, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::u16string password = platform::Utf8ToWide(line);
  if (password.size() > kPasswordChars) {
    std::fprintf(stderr, "transport-service: a password has at most %d characters\n",
                 kPasswordChars);
    return 2;
  }
  TransportPassword record;
  record.Load();
  if (!record.SetAndSave(password)) {
    std::fprintf(stderr, "transport-service: the profile did not take the password\n");
    return 1;
  }
  std::fprintf(stderr, password.empty() ? "transport-service: transport password removed\n"
                                        : "transport-service: transport password stored\n");
  return 0;
}

// Said at every start, because an empty password leaves the device open.
void WarnWithoutPassword() {
  TransportPassword record;
  record.Load();
  if (!record.IsEmpty()) return;
  std::fprintf(stderr,
               "transport-service: WARNING: no transport password (TRANSPASS KEY is empty): "
               "every station may use every request.\n"
               "transport-service: set one with: transport-service --set-password --root DIR\n");
}

// A store killed between writing its temporary file and renaming it leaves
// the file behind, as large as the store. Only this program writes below the
// root, and nothing is served yet, so every temporary file found now is such a
// leftover and none belongs to a write in progress. --set-password does not
// sweep: it may run while the service serves.
void RemoveLeftoverTemporaryFiles() {
  platform::TemporarySweep sweep = platform::RemoveTemporaryFiles(platform::DeviceRoot());
  if (sweep.removed != 0) {
    std::fprintf(stderr, "transport-service: removed %zu temporary files of interrupted writes\n",
                 sweep.removed);
  }
  if (sweep.failed != 0 || sweep.unreadable != 0) {
    std::fprintf(stderr,
                 "transport-service: %zu temporary files could not be removed, %zu folders not "
                 "searched for them\n",
                 sweep.failed, sweep.unreadable);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before anything else, so a stop request that arrives while the
  // service is still starting waits for the face that takes it (sigwait when
  // headless, a signal descriptor in the dialog). Every thread inherits the
  // blocked signals. A shell starts background programs with SIGINT ignored,
  // which would drop it.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  platform::ReturnLargeBlocksWhenFreed();
  ProgramOptions options;
  if (!Parse(argc, argv, options)) {
    Usage();
    return 2;
  }
  struct stat st;
  if (::stat(options.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "transport-service: root %s is not a directory\n", options.root.c_str());
    return 2;
  }
  if (!platform::SetDeviceRoot(options.root)) {
    std::fprintf(stderr, "transport-service: root %s cannot be used\n", options.root.c_str());
    return 2;
  }
  if (EnsureDefaultProfile()) {
    std::fprintf(stderr, "transport-service: no profile in %s; wrote a first ORVELA6.INI\n",
                 options.root.c_str());
  }
  if (options.setPassword) return SetPassword();
  RemoveLeftoverTemporaryFiles();
  RegisterSysdataClasses();
  RegisterLogClasses();
  // Without the log commands every request to the log server would be dropped as unknown.
  RegisterLogCmdClasses();
  UseProfileSerialDevices();
  WarnWithoutPassword();

#ifdef ORV_HAVE_QT
  if (!options.headless && DisplayAvailable()) return RunDialog(argc, argv, options);
#endif
  if (!options.headless) {
#ifdef ORV_HAVE_QT
    std::fprintf(stderr, "transport-service: no display; serving without the dialog\n");
#else
    std::fprintf(stderr, "transport-service: built without Qt; serving without the dialog\n");
#endif
  }
  return RunHeadless(options);
}
