// --exclude and --include as rsync users expect them: a table of rules, paths
// and verdicts written from rsync's documented behaviour.
#include <gtest/gtest.h>

#include "station/path_filter.h"

namespace {

struct Rule {
  bool include;
  const char* pattern;
};

struct Case {
  std::vector<Rule> rules;
  const char* path;
  bool folder;
  bool takesPart;
};

TEST(PathFilter, FirstMatchingRuleDecides) {
  const Case cases[] = {
      {{}, "anything/at/all", false, true},
      // No "/": the last name only, at any depth.
      {{{false, "*.tmp"}}, "a.tmp", false, false},
      {{{false, "*.tmp"}}, "deep/down/a.tmp", false, false},
      {{{false, "*.tmp"}}, "a.tmp.keep", false, true},
      {{{false, "*.tmp"}}, "dir.tmp/x", false, true},  // the folder itself is judged on its own
      // A trailing "/": folders only.
      {{{false, "cache/"}}, "cache", true, false},
      {{{false, "cache/"}}, "cache", false, true},
      {{{false, "cache/"}}, "a/cache", true, false},
      // A leading "/": from the top folder only.
      {{{false, "/RGM_FB"}}, "RGM_FB", true, false},
      {{{false, "/RGM_FB"}}, "sub/RGM_FB", true, true},
      // An inner "/": the whole path, or its last names.
      {{{false, "RGM_FB/*.dat"}}, "RGM_FB/x.dat", false, false},
      {{{false, "RGM_FB/*.dat"}}, "p/RGM_FB/x.dat", false, false},
      {{{false, "RGM_FB/*.dat"}}, "RGM_FB/sub/x.dat", false, true},  // "*" stops at "/"
      {{{false, "RGM_FB/**.dat"}}, "RGM_FB/sub/x.dat", false, false},
      {{{false, "/a/**/z"}}, "a/b/c/z", false, false},
      // "dir/***": the folder and everything below.
      {{{false, "logs/***"}}, "logs", true, false},
      {{{false, "logs/***"}}, "logs/2026/x.txt", false, false},
      {{{false, "logs/***"}}, "logsx", true, true},
      // Order: the first rule that matches wins.
      {{{true, "*.ZPP"}, {false, "*"}}, "A.ZPP", false, true},
      {{{true, "*.ZPP"}, {false, "*"}}, "B.txt", false, false},
      {{{false, "*"}, {true, "*.ZPP"}}, "A.ZPP", false, false},
      // "?" and sets; letter case counts, as in rsync.
      {{{false, "f?.dat"}}, "f1.dat", false, false},
      {{{false, "f?.dat"}}, "f10.dat", false, true},
      {{{false, "[ab]*.txt"}}, "b1.txt", false, false},
      {{{false, "[!ab]*.txt"}}, "b1.txt", false, true},
      {{{false, "[0-9].log"}}, "7.log", false, false},
      {{{false, "*.zpp"}}, "A.ZPP", false, true},
  };
  for (const Case& c : cases) {
    PathFilter filter;
    std::string shown;
    for (const Rule& r : c.rules) {
      r.include ? filter.Include(r.pattern) : filter.Exclude(r.pattern);
      shown += (r.include ? " +" : " -") + std::string(r.pattern);
    }
    EXPECT_EQ(filter.Includes(c.path, c.folder), c.takesPart)
        << shown << " on " << c.path << (c.folder ? "/" : "");
  }
}

}  // namespace
