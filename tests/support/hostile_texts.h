// Texts a hostile station sends to make a profile entry start lines or
// sections of its own, with the bytes the profile must hold for each: empty
// when the entry must be refused as a whole. Characters above U+00FF whose low
// byte is a line break, NUL or bracket are the subtle ones: the file holds one
// byte per character, and they must become "?", never their low byte.
#ifndef TESTS_SUPPORT_HOSTILE_TEXTS_H_
#define TESTS_SUPPORT_HOSTILE_TEXTS_H_

#include <string>
#include <vector>

struct HostileText {
  const char* name;
  std::u16string text;
  std::string stored;  // bytes written for it; empty: refused
};

inline const std::vector<HostileText>& HostileTexts() {
  static const std::vector<HostileText> texts = {
      {"CR LF", u"a\r\n[TRANSPASS]\r\nKEY=x", ""},
      {"LF", u"a\n[TRANSPASS]\nKEY=x", ""},
      {"CR", u"a\rKEY=x", ""},
      {"NUL", std::u16string(u"a\0b", 3), ""},
      {"bracket", u"a[TRANSPASS]", ""},
      {"wide CR LF bracket", u"a\u010D\u010A\u015BTRANSPASS]\u010D\u010AKEY=x",
       "a???TRANSPASS]??KEY=x"},
      {"wide NUL", u"a\u0100b", "a?b"},
      {"surrogate pair", u"a\U0001F600b", "a?b"},
      {"Latin-1 stays", u"\u00C4pfel\u00FF", "\xC4pfel\xFF"},
  };
  return texts;
}

#endif  // TESTS_SUPPORT_HOSTILE_TEXTS_H_
