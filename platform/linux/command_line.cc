/*
 * Splits command lines into arguments under the Windows quoting rules. SplitCommandLine takes the
 * program name by a simpler rule of its own, then hands the rest to SplitArguments, which calls
 * NextArgument until only blanks remain.
 */
#include "platform/process.h"

namespace platform {
namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// Reads one argument token from `s` at `pos`; false when only blanks remain.
bool NextArgument(std::u16string_view s, size_t& pos, std::u16string& token) {
  while (pos < s.size() && IsBlank(s[pos])) ++pos;
  if (pos >= s.size()) return false;
  // A token may stay empty: a bare pair of quotes still counts as an argument.
  token.clear();
  bool quoted = false;
  while (pos < s.size() && (quoted || !IsBlank(s[pos]))) {
    size_t slashes = 0;
    while (pos < s.size() && s[pos] == u'\\') {
      ++slashes;
      ++pos;
    }
    // Backslashes are special only before a quote: three and a quote give one backslash and a
    // literal quote, two give one backslash and a quote that opens or closes.
    if (pos < s.size() && s[pos] == u'"') {
      token.append(slashes / 2, u'\\');
      if (slashes % 2 == 1) {
        // Inside quotes a doubled quote is a literal one, and quoting goes on.
        token.push_back(u'"');
      } else if (quoted && pos + 1 < s.size() && s[pos + 1] == u'"') {
        token.push_back(u'"');
        ++pos;
      } else {
        quoted = !quoted;
      }
      ++pos;
    } else {
      token.append(slashes, u'\\');
      if (pos < s.size() && (quoted || !IsBlank(s[pos]))) token.push_back(s[pos++]);
    }
  }
  return true;
}

}  // namespace

std::vector<std::u16string> SplitArguments(std::u16string_view arguments) {
  std::vector<std::u16string> tokens;
  size_t pos = 0;
  std::u16string token;
  while (NextArgument(arguments, pos, token)) tokens.push_back(token);
  return tokens;
}

std::vector<std::u16string> SplitCommandLine(std::u16string_view commandLine) {
  size_t pos = 0;
  while (pos < commandLine.size() && IsBlank(commandLine[pos])) ++pos;
  if (pos >= commandLine.size()) return {};
  std::u16string program;
  // Backslashes in the program name never escape a quote, as it is a path.
  if (commandLine[pos] == u'"') {
    size_t close = commandLine.find(u'"', pos + 1);
    size_t end = close == std::u16string_view::npos ? commandLine.size() : close;
    program = std::u16string(commandLine.substr(pos + 1, end - pos - 1));
    pos = close == std::u16string_view::npos ? end : close + 1;
  } else {
    size_t end = pos;
    while (end < commandLine.size() && !IsBlank(commandLine[end])) ++end;
    program = std::u16string(commandLine.substr(pos, end - pos));
    pos = end;
  }
  std::vector<std::u16string> tokens{program};
  for (auto& a : SplitArguments(commandLine.substr(pos))) tokens.push_back(std::move(a));
  return tokens;
}

}  // namespace platform
