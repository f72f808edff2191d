// Asks the person at the terminal for a secret without showing it.
#ifndef STATION_CLI_PASSWORD_PROMPT_H_
#define STATION_CLI_PASSWORD_PROMPT_H_

#include <optional>
#include <string>

// True when standard input is a terminal (someone can be asked).
bool StdinIsTerminal();

// Writes prompt to the controlling terminal and reads one line from it with
// echo off (echo comes back also when the read is interrupted by a signal).
// Nullopt when there is no terminal or the read fails.
std::optional<std::string> PromptSecret(const std::string& prompt);

#endif  // STATION_CLI_PASSWORD_PROMPT_H_
