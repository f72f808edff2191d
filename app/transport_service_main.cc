// transport-service: the resident transport service. With a display (and Qt
// built in) it shows the "Transport Service" dialog; with --headless, or
// without a display, it serves stations on its connection until SIGTERM or
// SIGINT, then stops in order (transport threads joined, log server stopped),
// stores its connection as CONFIG and exits 0.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "app/headless_run.h"
#include "app/program_options.h"
#include "cd_tools/Profile.h"
#include "cd_tools/tools_classes.h"
#include "orvelaTamrixLog/LogClasses.h"
#include "platform/devicefs.h"
#include "transport/serial_transport.h"
#ifdef ORV_HAVE_QT
#include "app/qt/dialog_run.h"
#endif

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: transport-service [--headless] [--root DIR] [--connection STRING]\n"
               "  --headless           serve without the dialog (also without a display)\n"
               "  --root DIR           device root and program folder (default: .)\n"
               "  --connection STRING  connection string (default: CONFIG in section SYS_REMOTE\n"
               "                       of ORVELA6.INI in the root); stored as CONFIG on exit\n");
}

bool Parse(int argc, char** argv, ProgramOptions& options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--headless") {
      options.headless = true;
    } else if ((arg == "--root" || arg == "--connection") && i + 1 < argc) {
      (arg == "--root" ? options.root : options.connection) = argv[++i];
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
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
  RegisterToolsClasses();
  RegisterLogClasses();
  UseProfileSerialDevices();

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
