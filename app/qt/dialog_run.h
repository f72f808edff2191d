// The service with its "Transport Service" dialog on the desktop.
#ifndef APP_QT_DIALOG_RUN_H_
#define APP_QT_DIALOG_RUN_H_

#include "app/program_options.h"

// Shows the dialog modally; returns the program's exit code when it closes.
// SIGTERM and SIGINT close it as its Exit does.
int RunDialog(int argc, char** argv, const ProgramOptions& options);

#endif  // APP_QT_DIALOG_RUN_H_
