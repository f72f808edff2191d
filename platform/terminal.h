// The program's standard input when a person types at it.
#ifndef PLATFORM_TERMINAL_H_
#define PLATFORM_TERMINAL_H_

#include <optional>
#include <string>
#include <string_view>

namespace platform {

bool InputIsTerminal();
// Shows prompt on the standard error and reads one line from the terminal on
// the standard input without echoing it; the line end is not part of it.
// Nothing at the end of input or when the terminal cannot be read.
std::optional<std::string> ReadHiddenLine(std::string_view prompt);

}  // namespace platform

#endif  // PLATFORM_TERMINAL_H_
