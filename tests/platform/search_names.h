// The names a device directory search gives for a pattern ("\dir\*.*").
#ifndef TESTS_PLATFORM_SEARCH_NAMES_H_
#define TESTS_PLATFORM_SEARCH_NAMES_H_

#include <set>
#include <string>
#include <string_view>

#include "platform/devicefile.h"
#include "platform/text.h"

inline std::set<std::string> SearchNames(std::u16string_view pattern) {
  std::set<std::string> names;
  platform::DirectorySearch search;
  platform::FindData data;
  if (!search.First(pattern, data).ok()) return names;
  do {
    names.insert(platform::WideToUtf8(data.fileName));
  } while (search.Next(data));
  return names;
}

#endif  // TESTS_PLATFORM_SEARCH_NAMES_H_
