/*
 * Exercises the registry through its status codes and handles, on a registry file in a temporary
 * directory made anew for each fixture test. The fixture opens one Registry object; tests make
 * keys with its Create helper, then set, query and delete values through the handles they get
 * back. The reopen and concurrency tests open further Registry objects on the same path, so what
 * they read was written through another connection. WriteMany and ExpectAllWritten form a pair:
 * both derive the same key and value names from a writer number and an index.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/text.h"
#include "tests/support/temp_dir.h"

using namespace platform;

namespace {

using Bytes = std::vector<uint8_t>;

class RegistryTest : public testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests use reg_ without a null
  // check.
  void SetUp() override {
    reg_ = OpenRegistryFile(file_);
    ASSERT_NE(reg_, nullptr);
  }

  // Checks with EXPECT because ASSERT_* cannot be used in a function that returns a value. After a
  // failure the test goes on with whatever key holds, which starts as 0.
  HKey Create(HKey root, std::u16string_view path, uint32_t* disposition = nullptr) {
    HKey key = 0;
    EXPECT_EQ(reg_->CreateKey(root, path, u"", kKeyAllAccess, &key, disposition), kErrorSuccess)
        << WideToUtf8(path);
    return key;
  }

  // The order of these members matters: file_ is built from dir_, and destruction runs in reverse,
  // so reg_ goes before the directory does.
  TempDir dir_;
  std::string file_ = dir_ / kRegistryFileName;
  std::unique_ptr<Registry> reg_;
};

TEST_F(RegistryTest, CreateReportsNewThenExistingIgnoringCase) {
  uint32_t disposition = 0;
  HKey a = Create(kHKeyLocalMachine, u"Software\\Orvela\\Panel", &disposition);
  EXPECT_EQ(disposition, kRegCreatedNewKey);
  // Differs from the first path in letter case and by a trailing backslash; neither may lead to a
  // second key.
  HKey b = Create(kHKeyLocalMachine, u"SOFTWARE\\orvela\\PANEL\\", &disposition);
  EXPECT_EQ(disposition, kRegOpenedExistingKey);
  EXPECT_NE(a, b);
  // The same path under another root is another key.
  Create(kHKeyCurrentUser, u"Software\\Orvela\\Panel", &disposition);
  EXPECT_EQ(disposition, kRegCreatedNewKey);
  // Both handles reach the same key.
  Bytes data{1, 2, 3};
  EXPECT_EQ(reg_->SetValue(a, u"Mode", kRegBinary, data), kErrorSuccess);
  RegValue v;
  EXPECT_EQ(reg_->QueryValue(b, u"MODE", &v), kErrorSuccess);
  EXPECT_EQ(v.data, data);
  EXPECT_EQ(reg_->CloseKey(a), kErrorSuccess);
  // A closed handle is refused on its second close, while b, a handle of its own to the same key,
  // still closes normally.
  EXPECT_EQ(reg_->CloseKey(a), kErrorInvalidHandle);
  EXPECT_EQ(reg_->CloseKey(b), kErrorSuccess);
}

TEST_F(RegistryTest, OpenOfMissingKeyCreatesNothing) {
  HKey key = 0;
  EXPECT_EQ(reg_->OpenKey(kHKeyLocalMachine, u"Missing\\Deeper", kKeyWrite, &key),
            kErrorFileNotFound);
  uint32_t disposition = 0;
  // Had the failed open left the parent key behind, this would report kRegOpenedExistingKey.
  Create(kHKeyLocalMachine, u"Missing", &disposition);
  EXPECT_EQ(disposition, kRegCreatedNewKey);
}

TEST_F(RegistryTest, ValuesRoundTripEveryType) {
  HKey key = Create(kHKeyClassesRoot, u"Types");
  // Data is raw bytes, with strings as little-endian UTF-16: {'a', 0, 0, 0} is "a" and its
  // terminating zero. The rows include an empty name, empty data, embedded zeros and a type number
  // outside the named ones, all of which must come back unchanged.
  struct Case {
    std::u16string name;
    uint32_t type;
    Bytes data;
  } cases[] = {
      {u"", kRegSz, {'a', 0, 0, 0}},
      {u"expand", kRegExpandSz, {'%', 0, 'x', 0, '%', 0, 0, 0}},
      {u"binary", kRegBinary, {0, 0xFF, 0x80, 0}},
      {u"empty", kRegBinary, {}},
      {u"number", kRegDword, {0x78, 0x56, 0x34, 0x12}},
      {u"multi", kRegMultiSz, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
      {u"unknown type", 0x1234, {9}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(reg_->SetValue(key, c.name, c.type, c.data), kErrorSuccess) << c.type;
  }
  // Reads only after all rows are written, so a write that disturbed another value would show.
  for (const auto& c : cases) {
    RegValue v;
    ASSERT_EQ(reg_->QueryValue(key, c.name, &v), kErrorSuccess) << c.type;
    EXPECT_EQ(v.type, c.type);
    EXPECT_EQ(v.data, c.data) << c.type;
  }
  // A second write replaces type and data.
  EXPECT_EQ(reg_->SetValue(key, u"NUMBER", kRegSz, Bytes{'x', 0}), kErrorSuccess);
  RegValue v;
  EXPECT_EQ(reg_->QueryValue(key, u"number", &v), kErrorSuccess);
  EXPECT_EQ(v.type, kRegSz);
  // The string was written without a terminating zero and comes back as the same two bytes;
  // nothing is appended.
  EXPECT_EQ(v.data, (Bytes{'x', 0}));
}

TEST_F(RegistryTest, DeleteValue) {
  HKey key = Create(kHKeyLocalMachine, u"Del");
  EXPECT_EQ(reg_->DeleteValue(key, u"none"), kErrorFileNotFound);
  ASSERT_EQ(reg_->SetValue(key, u"v", kRegDword, Bytes{1, 0, 0, 0}), kErrorSuccess);
  // Written as "v" and deleted as "V": names match without regard to case here too. The later
  // delete finds nothing and reports the same code as for a name never written.
  EXPECT_EQ(reg_->DeleteValue(key, u"V"), kErrorSuccess);
  RegValue v;
  EXPECT_EQ(reg_->QueryValue(key, u"v", &v), kErrorFileNotFound);
  EXPECT_EQ(reg_->DeleteValue(key, u"v"), kErrorFileNotFound);
}

// Rights belong to the handle, not the key: the key was created with full access, yet handles
// opened with a narrower mask are held to that mask.
TEST_F(RegistryTest, AccessMaskIsEnforced) {
  Create(kHKeyLocalMachine, u"Acc");
  HKey readOnly = 0;
  ASSERT_EQ(reg_->OpenKey(kHKeyLocalMachine, u"Acc", kKeyRead, &readOnly), kErrorSuccess);
  EXPECT_EQ(reg_->SetValue(readOnly, u"v", kRegDword, Bytes{1, 0, 0, 0}), kErrorAccessDenied);
  // No value "v" exists yet, so kErrorAccessDenied instead of kErrorFileNotFound shows that the
  // mask is checked before the name is looked up.
  EXPECT_EQ(reg_->DeleteValue(readOnly, u"v"), kErrorAccessDenied);
  HKey setOnly = 0;
  ASSERT_EQ(reg_->OpenKey(kHKeyLocalMachine, u"Acc", kKeySetValue, &setOnly), kErrorSuccess);
  EXPECT_EQ(reg_->SetValue(setOnly, u"v", kRegDword, Bytes{1, 0, 0, 0}), kErrorSuccess);
  RegValue v;
  EXPECT_EQ(reg_->QueryValue(setOnly, u"v", &v), kErrorAccessDenied);
  HKey child = 0;
  // The right to set values does not include making subkeys, whatever access is asked for the new
  // key.
  EXPECT_EQ(reg_->CreateKey(setOnly, u"Sub", u"", kKeyAllAccess, &child, nullptr),
            kErrorAccessDenied);
}

TEST_F(RegistryTest, BadHandlesAndNames) {
  HKey key = 0;
  // Neither number is a root the registry accepts or a handle it gave out.
  EXPECT_EQ(reg_->OpenKey(0x80000004u, u"x", kKeyRead, &key), kErrorInvalidHandle);
  EXPECT_EQ(reg_->OpenKey(0x1234, u"x", kKeyRead, &key), kErrorInvalidHandle);
  EXPECT_EQ(reg_->SetValue(0x1234, u"x", kRegSz, Bytes{}), kErrorInvalidHandle);
  // The limit is inclusive: one character more is refused, and a name of exactly kMaxKeyNameLength
  // is accepted below.
  std::u16string longName(kMaxKeyNameLength + 1, u'k');
  EXPECT_EQ(reg_->CreateKey(kHKeyLocalMachine, longName, u"", kKeyAllAccess, &key, nullptr),
            kErrorInvalidParameter);
  std::u16string maxName(kMaxKeyNameLength, u'k');
  EXPECT_EQ(reg_->CreateKey(kHKeyLocalMachine, maxName, u"", kKeyAllAccess, &key, nullptr),
            kErrorSuccess);
}

TEST_F(RegistryTest, NamesFromPeersAreDataNotSql) {
  // The quote would end a string literal if names were pasted into the statement text. Used as
  // both key and value name, it must be stored and found like any other name.
  std::u16string hostile = u"a'); DROP TABLE reg_value; --";
  HKey key = Create(kHKeyLocalMachine, hostile);
  ASSERT_EQ(reg_->SetValue(key, hostile, kRegSz, Bytes{'q', 0}), kErrorSuccess);
  RegValue v;
  EXPECT_EQ(reg_->QueryValue(key, hostile, &v), kErrorSuccess);
  HKey again = 0;
  EXPECT_EQ(reg_->OpenKey(kHKeyLocalMachine, hostile, kKeyRead, &again), kErrorSuccess);
}

TEST_F(RegistryTest, CommittedValueSurvivesReopen) {
  HKey key = Create(kHKeyLocalMachine, u"Keep");
  // No flush or commit call follows, so a successful SetValue must by itself make the value
  // visible to another connection.
  ASSERT_EQ(reg_->SetValue(key, u"v", kRegDword, Bytes{7, 0, 0, 0}), kErrorSuccess);
  // No orderly close: the connection of a crashed service is simply gone.
  auto other = OpenRegistryFile(file_);
  ASSERT_NE(other, nullptr);
  HKey reopened = 0;
  ASSERT_EQ(other->OpenKey(kHKeyLocalMachine, u"keep", kKeyRead, &reopened), kErrorSuccess);
  RegValue v;
  EXPECT_EQ(other->QueryValue(reopened, u"v", &v), kErrorSuccess);
  EXPECT_EQ(v.data, (Bytes{7, 0, 0, 0}));
}

// The parent directory does not exist, so no file can be created; the caller gets both a null
// pointer and the error code.
TEST(RegistryFile, UnopenableFileFails) {
  int32_t error = 0;
  EXPECT_EQ(OpenRegistryFile("/nonexistent-dir/x/registry.db", &error), nullptr);
  EXPECT_EQ(error, kErrorRegistryIoFailed);
}

// Writers on separate connections, as two services or two threads of one would be.
void WriteMany(const std::string& file, int writer, int count) {
  auto reg = OpenRegistryFile(file);
  ASSERT_NE(reg, nullptr);
  for (int i = 0; i < count; ++i) {
    HKey key = 0;
    // All writers share the ten keys K0 to K9, so they compete to create them. With i = 13, writer
    // 1 uses K3 and the value name w1_N.
    std::u16string path = u"Shared\\K" + std::u16string(1, static_cast<char16_t>(u'0' + i % 10));
    ASSERT_EQ(reg->CreateKey(kHKeyLocalMachine, path, u"", kKeyAllAccess, &key, nullptr),
              kErrorSuccess);
    // Names ignore case and the letters turn lower case from i = 32, yet no write replaces
    // another: w0_A (i = 0) lies in K0, w0_a (i = 32) in K2. Indexes 32 apart never share a key.
    std::u16string name = u"w" + std::u16string(1, static_cast<char16_t>(u'0' + writer)) + u"_" +
                          std::u16string(1, static_cast<char16_t>(u'A' + i));
    ASSERT_EQ(reg->SetValue(key, name, kRegDword, Bytes{static_cast<uint8_t>(i), 0, 0, 0}),
              kErrorSuccess);
    reg->CloseKey(key);
  }
}

// Has to build paths and names exactly as WriteMany does. It checks that each value is there, not
// its data, and does not wait, so the writers must have ended before the call.
void ExpectAllWritten(Registry& reg, int writers, int count) {
  for (int w = 0; w < writers; ++w) {
    for (int i = 0; i < count; ++i) {
      HKey key = 0;
      std::u16string path = u"Shared\\K" + std::u16string(1, static_cast<char16_t>(u'0' + i % 10));
      ASSERT_EQ(reg.OpenKey(kHKeyLocalMachine, path, kKeyRead, &key), kErrorSuccess);
      std::u16string name = u"w" + std::u16string(1, static_cast<char16_t>(u'0' + w)) + u"_" +
                            std::u16string(1, static_cast<char16_t>(u'A' + i));
      RegValue v;
      EXPECT_EQ(reg.QueryValue(key, name, &v), kErrorSuccess) << w << " " << i;
      reg.CloseKey(key);
    }
  }
}

TEST_F(RegistryTest, ConcurrentWritersInThreads) {
  constexpr int kCount = 40;
  std::thread a(WriteMany, file_, 0, kCount);
  std::thread b(WriteMany, file_, 1, kCount);
  // And one more on the fixture's own connection, shared with nobody.
  WriteMany(file_, 2, kCount);
  // reg_ takes no part in the writing, as each WriteMany call opens its own connection; it only
  // reads, once both threads have ended.
  a.join();
  b.join();
  ExpectAllWritten(*reg_, 3, kCount);
}

TEST_F(RegistryTest, ConcurrentWritersInProcesses) {
  constexpr int kCount = 40;
  pid_t children[2];
  for (int w = 0; w < 2; ++w) {
    children[w] = fork();
    ASSERT_GE(children[w], 0);
    if (children[w] == 0) {
      WriteMany(file_, w, kCount);
      // A failed assertion in the child is recorded only in the child's memory, so the exit code
      // carries it to the parent. _exit skips the destructors, which would otherwise run on the
      // fixture the parent still uses.
      _exit(testing::Test::HasFailure() ? 1 : 0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal counts as a failure too, not just a nonzero exit code.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ExpectAllWritten(*reg_, 2, kCount);
}

}  // namespace

void RegisterClassesForTests() {}
