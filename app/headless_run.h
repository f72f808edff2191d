// The service without a dialog: the controller starts at once and runs until
// SIGTERM or SIGINT, then takes the dialog's Exit (stop, store CONFIG).
#ifndef APP_HEADLESS_RUN_H_
#define APP_HEADLESS_RUN_H_

#include "app/program_options.h"

// Returns the program's exit code.
int RunHeadless(const ProgramOptions& options);

#endif  // APP_HEADLESS_RUN_H_
