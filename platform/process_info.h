// Identity of the running process and thread, as the panel reports them in
// log records: 32-bit ids and the program's own file path.
#ifndef PLATFORM_PROCESS_INFO_H_
#define PLATFORM_PROCESS_INFO_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

uint32_t CurrentProcessId();
// The kernel's id of the calling thread (cached per thread after the first call).
uint32_t CurrentThreadId();
// Full path of the running executable (UTF-8); empty when it cannot be read.
std::string ExecutablePath();
// Full path of the running executable or of a library loaded into this
// process, found by its file name without regard to case; empty when none is.
std::string LoadedModulePath(std::u16string_view fileName);

}  // namespace platform

#endif  // PLATFORM_PROCESS_INFO_H_
