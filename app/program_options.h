// Command line of transport-service.
#ifndef APP_PROGRAM_OPTIONS_H_
#define APP_PROGRAM_OPTIONS_H_

#include <string>

struct ProgramOptions {
  bool headless = false;
  bool setPassword = false;
  std::string root = ".";
  // Empty: CONFIG of section SYS_REMOTE in the profile. Otherwise taken as if
  // typed into the dialog's combo box.
  std::string connection;
  // Empty: TCPListenAddress of section SYS_REMOTE (empty there: all addresses).
  std::string listenAddress;
};

// Exit statuses of transport-service, as the service manager reads them.
enum ExitStatus : int {
  kExitStopped = 0,      // stopped in order, or a request done
  kExitFailure = 1,      // a failure while running or storing
  kExitUsage = 2,        // a bad option, connection string or address: restarting cannot help
  kExitCannotServe = 3,  // the connection could not be served at start: it may pass
};

#endif  // APP_PROGRAM_OPTIONS_H_
