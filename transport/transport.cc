/*
 * Reads single settings out of a connection string by text search; the integer lookup builds on
 * the string lookup.
 */
#include "transport/transport.h"

#include "platform/text.h"

std::u16string GetConnectionValue(std::u16string_view connectionString, std::u16string_view key,
                                  std::u16string_view def) {
  std::u16string pattern(key);
  pattern += u'=';
  size_t at = connectionString.find(pattern);
  if (at == std::u16string_view::npos) return std::u16string(def);
  size_t begin = at + pattern.size();
  // For PORT in "DEVICE=TCP/IP;PORT=1101;", begin is 19 and end 23, giving "1101".
  size_t end = connectionString.find(u';', begin);
  if (end == std::u16string_view::npos || end == begin) return std::u16string(def);
  return std::u16string(connectionString.substr(begin, end - begin));
}

int GetConnectionInt(std::u16string_view connectionString, std::u16string_view key, int def) {
  // The default takes the same parse, while a present but non-numeric value gives 0, not def.
  std::u16string text =
      GetConnectionValue(connectionString, key, platform::AnsiToWide(std::to_string(def)));
  return platform::ParseDecimal(text);
}
