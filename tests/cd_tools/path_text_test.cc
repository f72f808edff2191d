/*
 * Runs the path helpers over tables of literal paths and compares each result with the text
 * expected for it. Each loop prints the failing input as UTF-8, so a new case is one more row. No
 * test creates a file, so the results rest on the text of the paths alone.
 */
#include <string>

#include <gtest/gtest.h>

#include "cd_tools/path_text.h"
#include "platform/text.h"

namespace {

std::string U8(std::u16string_view text) { return platform::WideToUtf8(text); }

struct Pair {
  std::u16string_view first, second, expected;
};

TEST(PathTextTest, JoinPathPutsOneBackslashBetween) {
  // When both sides bring a backslash just one is dropped, so "\Prj\" joined with "\\x" keeps the
  // second and gives "\Prj\\x". An empty first part adds no separator, while an empty second part
  // still leaves "\Prj\".
  const Pair cases[] = {
      {u"\\Prj\\", u"\\A.ZPP", u"\\Prj\\A.ZPP"},
      {u"\\Prj\\", u"A.ZPP", u"\\Prj\\A.ZPP"},
      {u"\\Prj", u"\\A.ZPP", u"\\Prj\\A.ZPP"},
      {u"\\Prj", u"A.ZPP", u"\\Prj\\A.ZPP"},
      {u"\\Prj", u"", u"\\Prj\\"},
      {u"\\Prj\\", u"", u"\\Prj\\"},
      {u"", u"A.ZPP", u"A.ZPP"},
      {u"", u"", u""},
      {u"\\", u"\\x", u"\\x"},
      {u"\\Prj\\", u"\\\\x", u"\\Prj\\\\x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinPath(c.first, c.second), c.expected) << U8(c.first) << " + " << U8(c.second);
  }
}

TEST(PathTextTest, PartsOfAPath) {
  struct Case {
    // The extension is cut at the last dot of the whole path, hence "d\name" for "\Prj.d\name",
    // and a dot at index 0 does not count. The title looks at the file name alone, so ".profile"
    // stays whole with or without a directory.
    std::u16string_view path, name, dirKeep, dirNoDrive, extension, title;
  } cases[] = {
      {u"\\Prj\\A.ZPP", u"A.ZPP", u"\\Prj\\", u"\\Prj\\", u"ZPP", u"A"},
      {u"A.ZPP", u"A.ZPP", u"", u"", u"ZPP", u"A"},
      {u"C:\\Prj\\A.ZPP", u"A.ZPP", u"C:\\Prj\\", u"\\Prj\\", u"ZPP", u"A"},
      {u"\\Prj\\", u"", u"\\Prj\\", u"\\Prj\\", u"", u""},
      {u"\\Prj\\a.b.c", u"a.b.c", u"\\Prj\\", u"\\Prj\\", u"c", u"a.b"},
      {u"\\Prj\\.profile", u".profile", u"\\Prj\\", u"\\Prj\\", u"profile", u".profile"},
      {u".profile", u".profile", u"", u"", u"", u".profile"},
      {u"\\Prj\\name.", u"name.", u"\\Prj\\", u"\\Prj\\", u"", u"name"},
      {u"\\Prj.d\\name", u"name", u"\\Prj.d\\", u"\\Prj.d\\", u"d\\name", u"name"},
      {u"", u"", u"", u"", u"", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileNameOf(c.path), c.name) << U8(c.path);
    EXPECT_EQ(DirectoryOf(c.path, true), c.dirKeep) << U8(c.path);
    EXPECT_EQ(DirectoryOf(c.path, false), c.dirNoDrive) << U8(c.path);
    EXPECT_EQ(ExtensionOf(c.path), c.extension) << U8(c.path);
    EXPECT_EQ(FileTitleOf(c.path), c.title) << U8(c.path);
  }
}

TEST(PathTextTest, AbsolutePathAppliesDotSegments) {
  // The first text is the base, the second the path applied to it. From "\Prj\Sub" two ".." steps
  // reach the root and a third has no effect, which gives "\a.txt".
  const Pair cases[] = {
      {u"", u"x", u""},
      {u"\\Prj\\Sub", u"", u"\\Prj\\Sub"},
      {u"\\Prj\\Sub\\", u"a.txt", u"\\Prj\\Sub\\a.txt"},
      {u"\\Prj\\Sub", u".\\a.txt", u"\\Prj\\Sub\\a.txt"},
      {u"\\Prj\\Sub", u"..\\a.txt", u"\\Prj\\a.txt"},
      {u"\\Prj\\Sub", u"x\\..\\a.txt", u"\\Prj\\Sub\\a.txt"},
      {u"\\Prj\\Sub", u"..\\..\\..\\a.txt", u"\\a.txt"},
      {u"\\Prj\\Sub", u"dir\\", u"\\Prj\\Sub\\dir\\"},
      {u"\\Prj\\Sub", u"dir\\.", u"\\Prj\\Sub\\dir\\"},
      {u"\\Prj\\Sub", u"..", u"\\Prj\\"},
      {u"\\Prj\\Sub", u".hidden", u"\\Prj\\Sub\\.hidden"},
      {u"\\Prj\\Sub", u"..x", u"\\Prj\\Sub\\..x"},
      // Returned unchanged: begins with the base, has a drive, or is an absolute
      // path below the application directory "\".
      {u"\\Prj\\Sub", u"\\Prj\\Sub\\..\\x", u"\\Prj\\Sub\\..\\x"},
      {u"Rel", u"Rel\\x", u"Rel\\x"},
      {u"\\Prj", u"C:\\x", u"C:\\x"},
      {u"\\Prj", u"\\Other\\..\\x", u"\\Other\\..\\x"},
      {u"\\Prj", u"\\Storage Card\\x", u"\\Storage Card\\x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AbsolutePath(c.first, c.second), c.expected) << U8(c.first) << " + " << U8(c.second);
  }
}

}  // namespace
