/*
 * Decides by glob rules whether a path takes part. Add breaks a pattern once into its bare text
 * and flags; Includes walks the rules in order, and Matches chooses what to hold against the text:
 * the last name, the whole path, its tails or its parent folders. GlobMatches does the comparing
 * and calls itself for what follows a star. Includes judges just the path it is given, so a caller
 * walking a tree has to drop what lies below an excluded folder.
 */
#include "station/path_filter.h"

namespace {

// The end of a "[...]" set starting at pattern[i] == '[', or npos when it is
// not closed (the "[" is then an ordinary character).
size_t SetEnd(std::string_view pattern, size_t i) {
  size_t j = i + 1;
  if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
  // A "]" right after the opening or the negation is a member, not the end: "[]a]" is the set of
  // "]" and "a".
  if (j < pattern.size() && pattern[j] == ']') ++j;
  while (j < pattern.size() && pattern[j] != ']') ++j;
  return j < pattern.size() ? j : std::string_view::npos;
}

bool InSet(std::string_view set, char c) {
  bool negate = !set.empty() && (set[0] == '!' || set[0] == '^');
  if (negate) set.remove_prefix(1);
  bool found = false;
  for (size_t k = 0; k < set.size(); ++k) {
    // A "-" makes a range only with a character on both sides: "a-c" takes b, while in "a-" both
    // characters stand for themselves.
    if (k + 2 < set.size() && set[k + 1] == '-') {
      found = found || (set[k] <= c && c <= set[k + 2]);
      k += 2;
    } else {
      found = found || set[k] == c;
    }
  }
  return found != negate && c != '/';
}

}  // namespace

bool GlobMatches(std::string_view pattern, std::string_view text) {
  size_t p = 0;
  size_t t = 0;
  while (p < pattern.size()) {
    char c = pattern[p];
    if (c == '*') {
      bool any = p + 1 < pattern.size() && pattern[p + 1] == '*';
      while (p < pattern.size() && pattern[p] == '*') ++p;
      std::string_view rest = pattern.substr(p);
      for (size_t k = t; k <= text.size(); ++k) {
        if (GlobMatches(rest, text.substr(k))) return true;
        // Checked after the rest was tried here, so a single star may stop in front of a "/" but
        // not pass it: "a*c" fails on "a/c".
        if (k < text.size() && text[k] == '/' && !any) return false;
      }
      return false;
    }
    if (t >= text.size()) return false;
    if (c == '?') {
      if (text[t] == '/') return false;
    } else if (c == '[' && SetEnd(pattern, p) != std::string_view::npos) {
      size_t end = SetEnd(pattern, p);
      if (!InSet(pattern.substr(p + 1, end - p - 1), text[t])) return false;
      p = end;
    } else if (c == '\\' && p + 1 < pattern.size()) {
      if (pattern[++p] != text[t]) return false;
    } else if (c != text[t]) {
      return false;
    }
    ++p;
    ++t;
  }
  return t == text.size();
}

void PathFilter::Add(std::string_view pattern, bool include) {
  Rule rule;
  rule.include = include;
  if (pattern.ends_with("/***")) {
    rule.andBelow = true;
    pattern.remove_suffix(4);
  }
  while (pattern.size() > 1 && pattern.ends_with('/')) {
    rule.foldersOnly = true;
    pattern.remove_suffix(1);
  }
  if (pattern.starts_with('/')) {
    rule.anchored = true;
    pattern.remove_prefix(1);
  }
  // Judged after the slashes at both ends are gone, so "b/" still goes by the last name, while
  // "/b" needs the anchored flag to be held against the whole path.
  rule.whole = rule.anchored || rule.andBelow || pattern.find('/') != std::string_view::npos ||
               pattern.find("**") != std::string_view::npos;
  rule.pattern = pattern;
  rules_.push_back(std::move(rule));
}

bool PathFilter::Matches(const Rule& rule, std::string_view path, bool folder) {
  if (rule.andBelow) {
    // "dir/***": dir itself or anything below it.
    Rule plain = rule;
    plain.andBelow = false;
    plain.whole = rule.anchored || rule.pattern.find('/') != std::string::npos;
    if (Matches(plain, path, folder)) return true;
    for (size_t slash = path.find('/'); slash != path.npos; slash = path.find('/', slash + 1)) {
      if (Matches(plain, path.substr(0, slash), true)) return true;
    }
    return false;
  }
  if (rule.foldersOnly && !folder) return false;
  if (!rule.whole) {
    size_t slash = path.rfind('/');
    return GlobMatches(rule.pattern, slash == path.npos ? path : path.substr(slash + 1));
  }
  if (GlobMatches(rule.pattern, path)) return true;
  if (rule.anchored) return false;
  // Unanchored: the pattern may match the path's last names.
  for (size_t slash = path.find('/'); slash != path.npos; slash = path.find('/', slash + 1)) {
    if (GlobMatches(rule.pattern, path.substr(slash + 1))) return true;
  }
  return false;
}

bool PathFilter::Includes(std::string_view path, bool folder) const {
  for (const Rule& rule : rules_) {
    if (Matches(rule, path, folder)) return rule.include;
  }
  return true;
}
