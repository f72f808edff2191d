// The digest form of the transport password and the record in the profile.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cd_tools/Profile.h"
#include "sysdata/transport_password.h"
#include "tests/support/device_root.h"

namespace {

TEST(PasswordDigest, FormFitsTheRecordAndMatchesOnlyItsPassword) {
  std::u16string digest = MakePasswordDigest(u"Secret1");
  EXPECT_LE(digest.size(), static_cast<size_t>(kPasswordChars));
  EXPECT_EQ(digest.substr(0, 4), u"\u0001P1$");
  EXPECT_EQ(digest.find(u"Secret1"), std::u16string::npos);
  EXPECT_NE(MakePasswordDigest(u"Secret1"), digest);  // a fresh salt each time

  struct Case {
    std::u16string_view stored;
    std::u16string_view offered;
    bool matches;
  };
  const std::u16string longPassword(49, u'x');
  const std::u16string longDigest = MakePasswordDigest(longPassword);
  const Case cases[] = {
      {digest, u"Secret1", true},
      {digest, u"secret1", false},  // letter case counts
      {digest, u"Secret", false},
      {digest, u"", false},
      {digest, digest, false},  // the stored form is no password
      {u"plain", u"plain", true},
      {u"plain", u"Plain", false},
      {u"plain", u"plain ", false},
      {u"", u"", true},
      {u"", u"x", false},
      {longDigest, longPassword, true},
      {u"\u0001P1$broken", u"", false},  // a damaged digest form accepts nothing
      {u"\u0001P1$AAAA$AAAA", u"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PasswordMatches(c.stored, c.offered), c.matches)
        << std::string(c.stored.begin(), c.stored.end()) << " / "
        << std::string(c.offered.begin(), c.offered.end());
  }
}

class PasswordRecordTest : public DeviceRootTest {
 protected:
  void WriteProfile(const std::string& text) {
    std::ofstream(root_ / "ORVELA6.INI", std::ios::binary) << text;
  }
  std::string ProfileText() {
    std::ifstream in(root_ / "ORVELA6.INI", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(PasswordRecordTest, SaveKeepsTheOtherEntriesAndStoresOnlyTheDigest) {
  WriteProfile("[TRANSPASS]\r\nKEY=old\r\nALT=alt\r\nSET=3\r\nFIX=4\r\nSER=5\r\n");
  TransportPassword record;
  record.Load();
  EXPECT_FALSE(record.IsDigest());
  EXPECT_TRUE(record.Matches(u"old"));
  ASSERT_TRUE(record.SetAndSave(u"n\u00e4w"));
  std::string text = ProfileText();
  EXPECT_EQ(text.find("old"), std::string::npos);
  EXPECT_EQ(text.find("n\xe4w"), std::string::npos);
  EXPECT_NE(text.find("ALT=alt\r\n"), std::string::npos);
  EXPECT_NE(text.find("SET=3\r\n"), std::string::npos);
  EXPECT_NE(text.find("FIX=4\r\n"), std::string::npos);
  EXPECT_NE(text.find("SER=5\r\n"), std::string::npos);

  TransportPassword reread;
  reread.Load();
  EXPECT_TRUE(reread.IsDigest());
  EXPECT_TRUE(reread.Matches(u"n\u00e4w"));
  EXPECT_FALSE(reread.Matches(u"old"));

  ASSERT_TRUE(reread.SetAndSave(u""));  // an empty password opens the device again
  reread.Load();
  EXPECT_TRUE(reread.IsEmpty());
}

TEST_F(PasswordRecordTest, WithoutProfileNothingIsSaved) {
  TransportPassword record;
  record.Load();
  EXPECT_TRUE(record.IsEmpty());
  EXPECT_FALSE(record.SetAndSave(u"x"));
}

}  // namespace
