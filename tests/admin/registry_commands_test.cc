/*
 * Runs the registry commands that create keys and write and delete values, and reads keys and
 * values back through DeviceRegistry instead of relying on the command's own answer. The commands
 * answer 1 for success and 0 for failure. Writing does not create a missing key, so the tests that
 * write with success create their key first. One test also sends each write command through an
 * archive and runs the loaded copy, so that storing, loading and executing are covered together.
 */
#include "admin/registry_commands.h"

#include <gtest/gtest.h>

#include "core/archive.h"
#include "platform/registry.h"
#include "tests/support/device_root.h"

using namespace platform;

namespace {

using Bytes = std::vector<uint8_t>;

class RegistryCommandTest : public DeviceRootTest {
 protected:
  bool KeyExists(HKey root, const std::u16string& path) {
    HKey key = 0;
    if (DeviceRegistry()->OpenKey(root, path, kKeyRead, &key) != kErrorSuccess) return false;
    DeviceRegistry()->CloseKey(key);
    return true;
  }
  // Gives nullopt both when the key cannot be opened and when the value is missing, so a caller
  // cannot tell the two apart.
  std::optional<RegValue> Value(HKey root, const std::u16string& path, const std::u16string& name) {
    auto reg = DeviceRegistry();
    HKey key = 0;
    if (reg->OpenKey(root, path, kKeyRead, &key) != kErrorSuccess) return std::nullopt;
    // Closes the key on both returns below.
    RegKeyCloser closer(*reg, key);
    RegValue v;
    if (reg->QueryValue(key, name, &v) != kErrorSuccess) return std::nullopt;
    return v;
  }
};

TEST_F(RegistryCommandTest, CreateKeyReportsDisposition) {
  CAF_RegCreateKey create;
  std::u16string cls = u"MyClass";
  uint32_t disposition = 0;
  EXPECT_EQ(create.CreateKey(kHKeyLocalMachine, u"Software\\Panel", cls, 0, kKeyAllAccess, nullptr,
                             &disposition),
            1);
  EXPECT_EQ(disposition, kRegCreatedNewKey);
  EXPECT_EQ(cls, u"MyClass");
  // A security block with length 0 is not passed, whatever follows it; one with
  // a length is accepted and has no effect here.
  SecurityAttributesBlock noSecurity = {0, 0, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF, 1, 0, 0, 0};
  CAF_RegCreateKey again;
  // The path differs from the first one only in letter case, and the existing key is opened: key
  // names ignore case.
  EXPECT_EQ(again.CreateKey(kHKeyLocalMachine, u"SOFTWARE\\panel", cls, 0, kKeyAllAccess,
                            &noSecurity, &disposition),
            1);
  EXPECT_EQ(disposition, kRegOpenedExistingKey);
  EXPECT_EQ(again.security, noSecurity);
  // The first four bytes hold the length, lowest byte first: 12, the size of the whole block.
  SecurityAttributesBlock withSecurity = {12, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(again.CreateKey(kHKeyLocalMachine, u"Software\\Other", cls, 0, kKeyAllAccess,
                            &withSecurity, &disposition),
            1);
  EXPECT_EQ(disposition, kRegCreatedNewKey);
}

TEST_F(RegistryCommandTest, FailedCreateKeepsDisposition) {
  CAF_RegCreateKey create;
  // A value set beforehand, so that a failed call which touched the field would show.
  create.disposition = 7;
  std::u16string cls;
  // 0x1234 is neither a root key nor an opened one, so the call fails. With no pointer given for
  // the disposition, the field itself is checked.
  EXPECT_EQ(create.CreateKey(0x1234, u"x", cls, 0, kKeyAllAccess, nullptr, nullptr), 0);
  EXPECT_EQ(create.disposition, 7u);
}

TEST_F(RegistryCommandTest, WriteIntoMissingKeyFailsAndCreatesNothing) {
  CAF_RegWriteValue write;
  EXPECT_EQ(
      write.WriteValue(kHKeyLocalMachine, u"Missing\\Key", u"v", kRegDword, Bytes{1, 0, 0, 0}), 0);
  EXPECT_FALSE(KeyExists(kHKeyLocalMachine, u"Missing"));
}

TEST_F(RegistryCommandTest, DataBlocksRoundTrip) {
  CAF_RegCreateKey create;
  std::u16string cls;
  ASSERT_EQ(create.CreateKey(kHKeyCurrentUser, u"Data", cls, 0, kKeyAllAccess, nullptr, nullptr),
            1);
  // Numbers are stored lowest byte first, so 78 56 34 12 is 0x12345678. The "multi" data is one
  // UTF-16 letter, the end of its string and the end of the list: 2 + 2 + 2 = 6 bytes. The "empty"
  // case checks that a block of no bytes survives as a value that exists.
  struct Case {
    std::u16string name;
    uint32_t type;
    Bytes data;
  } cases[] = {
      {u"", kRegSz, StringValueBytes(u"default", true)}, {u"bin", kRegBinary, {0, 1, 0xFE, 0xFF}},
      {u"dword", kRegDword, {0x78, 0x56, 0x34, 0x12}},   {u"empty", kRegBinary, {}},
      {u"multi", kRegMultiSz, {'a', 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // Through an archive first, as a command that arrived would be.
    CAF_RegWriteValue write;
    write.rootKey = kHKeyCurrentUser;
    write.subKey = u"Data";
    write.valueName = c.name;
    write.valueType = c.type;
    write.SetData(c.data);
    CMemFile f;
    {
      Archive ar(f, Archive::kStore);
      ar.WriteObject(&write);
      // The storing archive is closed before the file is rewound, so that the whole command is in
      // the file when loading begins.
      ar.Close();
    }
    f.SeekToBegin();
    Archive in(f, Archive::kLoad);
    auto loaded = in.ReadObjectAs<CAF_RegWriteValue>();
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->data(), c.data);
    // The loaded copy is run and the one built above never is, so what reaches the registry has
    // passed through the archive. Execute's return and the result field are checked separately.
    EXPECT_TRUE(loaded->Execute(0));
    EXPECT_EQ(loaded->result, 1);
    auto v = Value(kHKeyCurrentUser, u"Data", c.name);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->type, c.type);
    EXPECT_EQ(v->data, c.data);
  }
}

TEST_F(RegistryCommandTest, DeleteValue) {
  CAF_RegCreateKey create;
  std::u16string cls;
  ASSERT_EQ(create.CreateKey(kHKeyLocalMachine, u"Del", cls, 0, kKeyAllAccess, nullptr, nullptr),
            1);
  CAF_RegDeleteValue del;
  // A missing value and, on the next line, a missing key both answer 0.
  EXPECT_EQ(del.DeleteValue(kHKeyLocalMachine, u"Del", u"none"), 0);
  EXPECT_EQ(del.DeleteValue(kHKeyLocalMachine, u"NoKey", u"none"), 0);
  CAF_RegWriteValue write;
  ASSERT_EQ(write.WriteValue(kHKeyLocalMachine, u"Del", u"v", kRegDword, Bytes{1, 0, 0, 0}), 1);
  // Key and value are named in other letter case than they were written in, and the value is still
  // found and deleted.
  EXPECT_EQ(del.DeleteValue(kHKeyLocalMachine, u"del", u"V"), 1);
  EXPECT_FALSE(Value(kHKeyLocalMachine, u"Del", u"v").has_value());
  // The result is reset by every run.
  EXPECT_EQ(del.DeleteValue(kHKeyLocalMachine, u"Del", u"v"), 0);
}

}  // namespace
