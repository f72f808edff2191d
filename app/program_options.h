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
};

#endif  // APP_PROGRAM_OPTIONS_H_
