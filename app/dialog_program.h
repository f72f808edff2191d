// The dialog lives in a program of its own, transport-service-dialog, so that
// the headless service never loads the window system's libraries. The service
// program hands its process over to it when the dialog is asked for.
#ifndef APP_DIALOG_PROGRAM_H_
#define APP_DIALOG_PROGRAM_H_

#include <string>
#include <vector>

// True when a window system can be reached (or Qt was told which platform to use).
bool DisplayAvailable();

// Where the dialog program is looked for, from the service program's folder:
// beside it (the build folder), then where the package installs it.
std::vector<std::string> DialogProgramPlaces();

// Hands the process to the dialog program with the same arguments. Returns
// only when it cannot, having said why on stderr: the program's exit code.
int ShowDialogProgram(char** argv);

#endif  // APP_DIALOG_PROGRAM_H_
