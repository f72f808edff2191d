// transport-service: the resident transport service. With a display (and Qt
// built) it hands its process to transport-service-dialog, this same source
// built with the dialog, which shows the "Transport Service" dialog; with
// --headless, or without a display, it serves stations on its connection
// until SIGTERM or SIGINT, then stops in order (transport threads joined, log
// server stopped), stores its connection as CONFIG and exits 0; ExitStatus
// (app/program_options.h) gives the others. With --set-password it stores the
// transport password read from its input and ends.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "app/dialog_program.h"
#include "app/headless_run.h"
#include "app/program_options.h"
#include "cd_tools/profile.h"
#include "cd_tools/version_info.h"
#include "orvelaTamrixLog/LogCliLib/LogCmd.h"
#include "orvelaTamrixLog/log_classes.h"
#include "platform/core_dump.h"
#include "platform/crypto_module.h"
#include "platform/devicefs.h"
#include "platform/memory.h"
#include "platform/socket.h"
#include "platform/temporary_file.h"
#include "platform/terminal.h"
#include "platform/text.h"
#include "sysdata/sysdata_records.h"
#include "sysdata/transport_password.h"
#include "sysdata/wipe_secret.h"
#include "transport/limits.h"
#include "transport/serial_transport.h"
#ifdef ORV_DIALOG_PROGRAM
#include "app/qt/dialog_run.h"
#endif

namespace {

constexpr char kUsage[] =
    "usage: transport-service [--headless] [--root DIR] [--connection STRING] [--listen ADDRESS]\n"
    "       transport-service --set-password [--root DIR]\n"
    "       transport-service --help | --version\n"
    "  --headless           serve without the dialog (also without a display)\n"
    "  --root DIR           device root and program folder (default: .)\n"
    "  --connection STRING  connection string (default: CONFIG in section SYS_REMOTE\n"
    "                       of ORVELA6.INI in the root); stored as CONFIG on exit\n"
    "  --listen ADDRESS     listen on this IPv4 address only (default: TCPListenAddress\n"
    "                       in section SYS_REMOTE; empty there: all addresses)\n"
    "  --set-password       store the transport password (asked twice on a terminal,\n"
    "                       else the first line of the input; empty removes it) and end\n"
    "  --help               show this and end\n"
    "  --version            show the program's version and end\n"
    "exit status: 0 stopped in order, 1 failure, 2 bad option or connection string,\n"
    "             3 the connection could not be served at start\n";

enum class ParseResult { kRun, kHelp, kVersion, kError };

ParseResult Fail(const std::string& message) {
  std::fprintf(stderr, "transport-service: %s\ntry 'transport-service --help'\n", message.c_str());
  return ParseResult::kError;
}

ParseResult Parse(int argc, char** argv, ProgramOptions& options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return ParseResult::kHelp;
    if (arg == "--version") return ParseResult::kVersion;
    if (arg == "--headless") {
      options.headless = true;
    } else if (arg == "--set-password") {
      options.setPassword = true;
    } else if (arg == "--root" || arg == "--connection" || arg == "--listen") {
      if (i + 1 >= argc) return Fail("option " + arg + " needs a value");
      std::string& target = arg == "--root"         ? options.root
                            : arg == "--connection" ? options.connection
                                                    : options.listenAddress;
      target = argv[++i];
    } else if (i > 1 && std::string_view(argv[i - 1]) == "--set-password" &&
               !arg.starts_with("-")) {
      // Surely the password itself: blanked in the process list, and not
      // repeated in the message, which may reach a journal.
      std::fill(argv[i], argv[i] + arg.size(), 'x');
      WipeSecret(arg);
      return Fail("--set-password takes no value: it reads the password from its input");
    } else {
      return Fail("unknown option '" + arg + "'");
    }
  }
  if (options.headless && options.setPassword) {
    return Fail("--set-password ends at once; it does not go with --headless");
  }
  return ParseResult::kRun;
}

int ShowVersion() {
  VersionInfo version;
  if (!version.Load(std::nullopt, false)) {
    std::fprintf(stderr, "transport-service: the program carries no readable version\n");
    return kExitFailure;
  }
  const auto& fixed = version.FixedInfo();
  // The file version: two words in each of the record's third and fourth entries.
  std::printf("transport-service %u.%u.%u.%u\n", fixed[2] >> 16, fixed[2] & 0xFFFF, fixed[3] >> 16,
              fixed[3] & 0xFFFF);
  return kExitStopped;
}

// Nothing when the person gave up or the two entries differed.
std::optional<std::string> AskPassword() {
  std::optional<std::string> first = platform::ReadHiddenLine("New transport password: ");
  if (!first) return std::nullopt;
  std::optional<std::string> second = platform::ReadHiddenLine("Repeat it: ");
  bool same = second && *first == *second;
  WipeSecret(second);
  if (!same) {
    if (second) std::fprintf(stderr, "transport-service: the two entries differ; nothing stored\n");
    WipeSecret(first);
    return std::nullopt;
  }
  return first;
}

std::optional<std::string> ReadPasswordLine() {
  if (platform::InputIsTerminal()) return AskPassword();
  std::string line;
  // Room for any password at once, so that growing leaves no copies behind.
  line.reserve(4096);
  std::getline(std::cin, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int SetPassword() {
  std::optional<std::string> line = ReadPasswordLine();
  if (!line) return kExitUsage;
  std::u16string password = platform::Utf8ToWide(*line);
  WipeSecret(line);
  const bool removed = password.empty();
  int status = kExitStopped;
  if (password.size() > kPasswordChars) {
    std::fprintf(stderr, "transport-service: a password has at most %d characters\n",
                 kPasswordChars);
    status = kExitUsage;
  } else if (std::string why; !removed && platform::CryptoModuleOrError(&why) == nullptr) {
    // No digest can be made: said as it is, not blamed on the profile.
    std::fprintf(stderr, "transport-service: the password cannot be stored: %s\n", why.c_str());
    status = kExitFailure;
  } else {
    TransportPassword record;
    record.Load();
    if (!record.SetAndSave(password)) {
      std::fprintf(stderr, "transport-service: the profile did not take the password\n");
      status = kExitFailure;
    }
  }
  WipeSecret(password);
  if (status != kExitStopped) return status;
  std::fprintf(stderr, removed ? "transport-service: transport password removed\n"
                               : "transport-service: transport password stored\n");
  return kExitStopped;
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
  // Before anything reads a password (--set-password) or a station sends one.
  if (!platform::ForbidCoreDumps()) {
    std::fprintf(stderr,
                 "transport-service: WARNING: core dumps could not be turned off; a crash may "
                 "leave the transport password in a core file\n");
  }
  ProgramOptions options;
  switch (Parse(argc, argv, options)) {
    case ParseResult::kHelp:
      std::fputs(kUsage, stdout);
      return kExitStopped;
    case ParseResult::kVersion:
      return ShowVersion();
    case ParseResult::kError:
      return kExitUsage;
    case ParseResult::kRun:
      break;
  }
#if defined(ORV_HAVE_QT) && !defined(ORV_DIALOG_PROGRAM)
  // Before anything is read or written: the dialog program does all of it itself.
  if (!options.headless && !options.setPassword && DisplayAvailable()) {
    return ShowDialogProgram(argv);
  }
#endif
  if (!options.listenAddress.empty() && !platform::ParseIPv4(options.listenAddress)) {
    std::fprintf(stderr, "transport-service: --listen %s is not a dotted IPv4 address\n",
                 options.listenAddress.c_str());
    return kExitUsage;
  }
  if (!options.listenAddress.empty()) SetListenAddressOverride(options.listenAddress);
  struct stat st;
  if (::stat(options.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "transport-service: root %s is not a directory\n", options.root.c_str());
    return kExitUsage;
  }
  if (!platform::SetDeviceRoot(options.root)) {
    std::fprintf(stderr, "transport-service: root %s cannot be used\n", options.root.c_str());
    return kExitUsage;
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

#ifdef ORV_DIALOG_PROGRAM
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
