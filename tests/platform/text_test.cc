#include <gtest/gtest.h>

#include <string>

#include "platform/text.h"

namespace {

// How the panel reads a number from a profile entry or a connection string;
// the expected values follow the conversion rules, worked out by hand.
TEST(ParseDecimalTest, ReadsAsThePanelDoes) {
  struct Case {
    std::u16string text;
    int expected;
  };
  const Case cases[] = {
      {u"", 0},
      {u"abc", 0},
      {u"-", 0},
      {u"42", 42},
      {u"+42", 42},
      {u"-42", -42},
      {u"  \t\n\v\f\r17", 17},
      {u"12abc", 12},
      {u"12 34", 12},
      {u"+-5", 0},
      {u"- 5", 0},
      {u"0x1F", 0},
      {u"007", 7},
      {u"2147483647", 2147483647},
      {u"2147483648", 2147483647},
      {u"-2147483648", -2147483647 - 1},
      {u"-2147483649", -2147483647 - 1},
      {u"99999999999999999999999999", 2147483647},
      {u"-99999999999999999999999999", -2147483647 - 1},
      {u"4294967297", 2147483647},
      {std::u16string(u"5\0"
                      u"5",
                      3),
       5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::ParseDecimal(c.text), c.expected) << platform::WideToUtf8(c.text);
  }
}

}  // namespace

void RegisterClassesForTests() {}
