// Which paths of a transfer take part, by --exclude and --include patterns as
// rsync users know them:
//
//   - the rules are tried in the order given; the first that matches decides,
//     and a path that none matches takes part;
//   - "*" matches within one name, "**" across folders, "?" one character but
//     "/", "[...]" one character of a set ("[!...]" or "[^...]" outside it);
//   - a pattern with a "/" (a trailing one aside) is matched against the whole
//     path relative to the transfer's top folder; with a leading "/" it must
//     start there, else it may match its last names ("b/*.c" matches "a/b/x.c");
//     a pattern without one is matched against the last name only;
//   - a trailing "/" matches folders only; "dir/***" matches dir and all below;
//   - an excluded folder is not entered: nothing below it takes part.
//
// Paths are relative, "/" between names, no leading or trailing "/".
#ifndef STATION_PATH_FILTER_H_
#define STATION_PATH_FILTER_H_

#include <string>
#include <string_view>
#include <vector>

class PathFilter {
 public:
  void Exclude(std::string_view pattern) { Add(pattern, false); }
  void Include(std::string_view pattern) { Add(pattern, true); }
  bool Empty() const { return rules_.empty(); }
  // Whether the entry at `path` takes part (its folders assumed to).
  bool Includes(std::string_view path, bool folder) const;

 private:
  struct Rule {
    std::string pattern;  // without the leading and trailing "/"
    bool include = false;
    bool anchored = false;
    bool whole = false;        // matched against the whole path
    bool foldersOnly = false;  // trailing "/"
    bool andBelow = false;     // "dir/***"
  };
  void Add(std::string_view pattern, bool include);
  static bool Matches(const Rule& rule, std::string_view path, bool folder);

  std::vector<Rule> rules_;
};

// Glob matching as above, "**" crossing "/"; exposed for tests.
bool GlobMatches(std::string_view pattern, std::string_view text);

#endif  // STATION_PATH_FILTER_H_
