// The digest form of the transport password and the record in the profile.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cd_tools/profile.h"
#include "core/logging.h"
#include "orvelaTamrixLog/LogSrv.h"
#include "orvelaTamrixLog/log_field.h"
#include "orvelaTamrixLog/log_rec.h"
#include "platform/crypto_module.h"
#include "platform/text.h"
#include "sysdata/transport_password.h"
#include "tests/support/device_root.h"
#include "tests/support/test_environment.h"

namespace {

TEST(PasswordDigest, FormFitsTheRecordAndMatchesOnlyItsPassword) {
  std::u16string digest = MakePasswordDigest(u"Secret1");
  EXPECT_LE(digest.size(), static_cast<size_t>(kPasswordChars));
  EXPECT_EQ(digest.substr(0, 7), u"\u0001P2$16$");
  EXPECT_EQ(digest.find(u"Secret1"), std::u16string::npos);
  EXPECT_NE(MakePasswordDigest(u"Secret1"), digest);  // a fresh salt each time

  struct Case {
    std::u16string_view stored;
    std::u16string_view offered;
    bool matches;
  };
  const std::u16string longPassword(200, u'x');
  const std::u16string longDigest = MakePasswordDigest(longPassword);
  // Computed elsewhere (PBKDF2-HMAC-SHA256, salt bytes 1..12, 18 bytes):
  // an earlier release's digest with 2000 iterations, and one of cost 12.
  const std::u16string olderDigest = u"\u0001P1$AQIDBAUGBwgJCgsM$kAjl5n+C7z7zP9FkaTEFuqKp";
  const std::u16string cost12 = u"\u0001P2$12$AQIDBAUGBwgJCgsM$T+MUzLkhX9PjeaxFzPWwrKHz";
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
      {olderDigest, u"Secret1", true},
      {olderDigest, u"Secret2", false},
      {cost12, u"Secret1", true},
      {cost12, u"Secret2", false},
      // A cost the form cannot have, or one that would stall every check.
      {u"\u0001P2$21$AQIDBAUGBwgJCgsM$T+MUzLkhX9PjeaxFzPWwrKHz", u"Secret1", false},
      {u"\u0001P2$0$AQIDBAUGBwgJCgsM$T+MUzLkhX9PjeaxFzPWwrKHz", u"Secret1", false},
      {u"\u0001P2$$AQIDBAUGBwgJCgsM$T+MUzLkhX9PjeaxFzPWwrKHz", u"Secret1", false},
      {u"\u0001P2$1x$AQIDBAUGBwgJCgsM$T+MUzLkhX9PjeaxFzPWwrKHz", u"Secret1", false},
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
  EXPECT_TRUE(record.IsDigest());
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

// A plain KEY of any length is read whole and replaced by its digest form at
// load: a long one once read as empty, which opened the panel to everyone.
TEST_F(PasswordRecordTest, APlainKeyOfAnyLengthIsReadWholeAndReplacedByItsDigest) {
  for (size_t length : {1, 49, 50, 60, 200}) {
    const std::string plain(length, 'k');
    WriteProfile("[TRANSPASS]\r\nKEY=" + plain + "\r\nALT=" + std::string(80, 'a') + "\r\n");
    TransportPassword record;
    record.Load();
    EXPECT_FALSE(record.IsEmpty()) << length;
    EXPECT_TRUE(record.Matches(std::u16string(length, u'k'))) << length;
    EXPECT_FALSE(record.Matches(std::u16string(length - 1, u'k'))) << length;
    EXPECT_FALSE(record.Matches(u"")) << length;
    std::string text = ProfileText();
    EXPECT_EQ(text.find("KEY=" + plain + "\r\n"), std::string::npos) << length;
    EXPECT_NE(text.find("KEY=\x01P2$16$"), std::string::npos) << length;
    EXPECT_NE(text.find("ALT=" + std::string(80, 'a') + "\r\n"), std::string::npos) << length;
    TransportPassword reread;
    reread.Load();
    EXPECT_TRUE(reread.Matches(std::u16string(length, u'k'))) << length;
  }
}

TEST_F(PasswordRecordTest, AnOlderDigestIsRenewedAtTodaysCost) {
  WriteProfile("[TRANSPASS]\r\nKEY=\x01P1$AQIDBAUGBwgJCgsM$kAjl5n+C7z7zP9FkaTEFuqKp\r\n");
  TransportPassword record;
  record.Load();
  EXPECT_FALSE(record.HasCurrentDigest());
  ASSERT_TRUE(record.Matches(u"Secret1"));
  ASSERT_TRUE(record.RenewDigest(u"Secret1"));
  TransportPassword reread;
  reread.Load();
  EXPECT_TRUE(reread.HasCurrentDigest());
  EXPECT_TRUE(reread.Matches(u"Secret1"));
}

TEST_F(PasswordRecordTest, WithoutProfileNothingIsSaved) {
  TransportPassword record;
  record.Load();
  EXPECT_TRUE(record.IsEmpty());
  EXPECT_FALSE(record.SetAndSave(u"x"));
}

// The process as it is when the crypto module cannot be loaded (a broken
// installation), and what the log was told meanwhile.
class WithoutCryptoModuleTest : public PasswordRecordTest {
 protected:
  void SetUp() override {
    PasswordRecordTest::SetUp();
    LogServer::Instance()->Params().SetModuleMask(kModuleTamrix, 0xFF);
    LogServer::Instance()->Buffer().RemoveAll();
    platform::UseCryptoModuleFile(root_.path() + "/no-such-folder/libtransport-service-crypto.so");
  }
  void TearDown() override { UseBuiltCryptoModule(); }

  static std::u16string LogText() {
    std::u16string text;
    LogServer::Instance()->Buffer().ForEach([&](const CLogRec& r) {
      if (const CLogField* f = r.FindField(kFieldIdDiagnostic)) text += f->GetText() + u"\n";
    });
    return text;
  }
};

// No password is taken and none is stored; only an empty KEY, which needs no
// digest, still lets the empty password in. The log says why.
TEST_F(WithoutCryptoModuleTest, ThePasswordCheckFailsClosedAndSaysWhy) {
  // The cost 12 digest of "Secret1" that matches in the test above.
  const std::u16string cost12 = u"\u0001P2$12$AQIDBAUGBwgJCgsM$T+MUzLkhX9PjeaxFzPWwrKHz";
  struct Case {
    std::u16string_view stored;
    std::u16string_view offered;
    bool matches;
  };
  const Case cases[] = {
      {cost12, u"Secret1", false}, {cost12, u"", false}, {u"plain", u"plain", false},
      {u"plain", u"", false},      {u"", u"", true},     {u"", u"Secret1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PasswordMatches(c.stored, c.offered), c.matches)
        << platform::WideToUtf8(c.stored) << " / " << platform::WideToUtf8(c.offered);
  }
  EXPECT_EQ(MakePasswordDigest(u"Secret1"), u"");
  const std::u16string log = LogText();
  EXPECT_NE(log.find(u"the crypto module cannot be loaded"), std::u16string::npos)
      << platform::WideToUtf8(log);
  EXPECT_NE(log.find(u"no-such-folder/libtransport-service-crypto.so"), std::u16string::npos);

  // A record with a plain KEY keeps it (no digest can be made), takes no
  // password and stores no new one.
  WriteProfile("[TRANSPASS]\r\nKEY=old\r\n");
  TransportPassword record;
  record.Load();
  EXPECT_FALSE(record.IsDigest());
  EXPECT_FALSE(record.Matches(u"old"));
  EXPECT_FALSE(record.SetAndSave(u"new"));
  EXPECT_NE(ProfileText().find("KEY=old\r\n"), std::string::npos);
}

}  // namespace
