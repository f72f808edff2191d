// Handing this process over to another program of the same installation, so
// that a face with heavy libraries (the dialog) costs nothing to a start that
// does not show it.
//
// Threads: only while the process has one thread (before any is started).
#ifndef PLATFORM_PROGRAM_IMAGE_H_
#define PLATFORM_PROGRAM_IMAGE_H_

#include <string>
#include <vector>

namespace platform {

// The first of `relativePaths` (each taken from the folder of the running
// program) that names an executable file, as a full path; empty when none does.
std::string FindProgramBesideThisOne(const std::vector<std::string>& relativePaths);

// Runs `path` in this process with `argv` (ending in a null pointer): the
// process keeps its id, descriptors, environment and blocked signals, so a
// stop signal sent meanwhile waits for the new program. Returns only when that
// failed, with the reason.
std::string ReplaceThisProgram(const std::string& path, char* const* argv);

}  // namespace platform

#endif  // PLATFORM_PROGRAM_IMAGE_H_
