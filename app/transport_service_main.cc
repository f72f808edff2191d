// transport-service: the resident transport service. With --headless it
// serves stations on the given connection until SIGTERM or SIGINT, then stops
// in order (transport threads joined, log server stopped) and exits 0. With
// --set-password it stores the transport password read from its input and ends.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "cd_tools/Profile.h"
#include "core/service_host.h"
#include "orvelaTamrixLog/LogClasses.h"
#include "platform/devicefs.h"
#include "platform/serial_port.h"
#include "platform/text.h"
#include "sysdata/main_window.h"
#include "sysdata/sysdata_records.h"
#include "sysdata/transport_password.h"
#include "transport/serial_transport.h"
#include "transport/tcp_transport.h"
#include "transport/transport.h"

namespace {

struct Options {
  bool headless = false;
  bool setPassword = false;
  std::string root = ".";
  // Empty: CONFIG of section SYS_REMOTE in the profile.
  std::string connection;
};

void Usage() {
  std::fprintf(stderr,
               "usage: transport-service --headless [--root DIR] [--connection STRING]\n"
               "       transport-service --set-password [--root DIR] < PASSWORD-LINE\n"
               "  --root DIR           device root and program folder (default: .)\n"
               "  --connection STRING  connection string (default: CONFIG in section SYS_REMOTE\n"
               "                       of ORVELA6.INI in the root)\n"
               "  --set-password       store the first line of the input as the transport\n"
               "                       password (an empty line removes it) and end\n");
}

bool Parse(int argc, char** argv, Options& options) {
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
  return options.headless != options.setPassword;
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

void Describe(const ServiceHost& host, const Options& options) {
  std::fprintf(stderr, "transport-service: connection \"%s\", root %s\n",
               options.connection.c_str(), options.root.c_str());
  auto* tcp = dynamic_cast<TcpTransport*>(host.GetTransport());
  if (tcp != nullptr && tcp->ListeningPort() != 0) {
    std::fprintf(stderr, "transport-service: serving stations on TCP port %u\n",
                 tcp->ListeningPort());
  } else if (tcp != nullptr) {
    std::fprintf(stderr, "transport-service: TCP port %u could not be opened; not serving\n",
                 tcp->Port());
  } else if (auto* serial = dynamic_cast<SerialTransport*>(host.GetTransport())) {
    int number = serial->PortIndex() + 1;
    std::string device = platform::SerialDeviceNode(number);
    if (serial->IsWorking()) {
      std::fprintf(stderr, "transport-service: serving a station on COM%d (%s) at %u bit/s\n",
                   number, device.c_str(), serial->BaudRate());
    } else {
      std::fprintf(stderr, "transport-service: COM%d (%s) could not be opened; not serving\n",
                   number, device.c_str());
    }
  } else {
    std::fprintf(stderr, "transport-service: the connection names no device; not serving\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before anything else, so a stop request that arrives while the
  // service is still starting is taken by sigwait below. Every thread inherits the blocked signals;
  // only sigwait below takes them. A shell starts background programs with SIGINT ignored, which
  // would drop it.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  Options options;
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
  if (options.connection.empty()) {
    // The dialog reads CONFIG into 150 characters; a longer value reads as the default.
    options.connection = platform::WideToUtf8(
        ProfileGetText(u"SYS_REMOTE", u"CONFIG", u"INI-Fehler", 150, kProfileFileName));
  }
  RegisterSysdataClasses();
  RegisterLogClasses();
  UseProfileSerialDevices();

  // The window a station's updater request reaches, dialog or none.
  auto mainWindow = ApplicationMainWindow::Create(u"Transport Service");
  if (!mainWindow) {
    std::fprintf(stderr, "transport-service: no main window; updater requests are lost\n");
  }
  WarnWithoutPassword();
  auto host = std::make_unique<ServiceHost>(true, platform::Utf8ToWide(options.connection));
  Describe(*host, options);
  int received = 0;
  sigwait(&stopSignals, &received);
  std::fprintf(stderr, "transport-service: %s received, stopping\n", strsignal(received));
  host.reset();
  mainWindow.reset();
  std::fprintf(stderr, "transport-service: stopped\n");
  return 0;
}
