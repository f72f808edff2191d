/*
 * Checks the component calls against a temporary device root: id text, the registration entry of a
 * library, the lookup from program name to class id, and type library headers and keys. Tests that
 * need files or registry keys run on the fixture, which puts host files under root_ and then names
 * them by device paths that begin with a backslash. One id and its text are shared by the id,
 * lookup, header and key tests, so a wrong byte order in any of these shows up as a mismatch.
 */
#include "platform/component.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/device_root.h"

using namespace platform;

namespace {

// The first three groups are stored low byte first: 78 56 34 12 reads as 12345678, 34 12 as 1234
// and 78 56 as 5678. The last eight bytes appear in the text in stored order.
const Guid kGuid = {0x78, 0x56, 0x34, 0x12, 0x34, 0x12, 0x78, 0x56,
                    0x9A, 0xBC, 0xDE, 0xF0, 0x01, 0x23, 0x45, 0x67};
const std::u16string kGuidText = u"{12345678-1234-5678-9ABC-DEF001234567}";

TEST(Guid, TextForm) {
  EXPECT_EQ(GuidToString(kGuid), kGuidText);
  EXPECT_EQ(GuidToString(Guid{}), u"{00000000-0000-0000-0000-000000000000}");
  Guid parsed{};
  // Lower-case digits are accepted on input, although the text form is written in upper case.
  ASSERT_TRUE(GuidFromString(u"{12345678-1234-5678-9abc-def001234567}", &parsed));
  EXPECT_EQ(parsed, kGuid);
  // Each text breaks one rule: empty, no braces, a digit short, a digit too many, a wrong
  // separator, a letter that is no hex digit.
  for (std::u16string bad :
       {u"", u"12345678-1234-5678-9ABC-DEF001234567", u"{12345678-1234-5678-9ABC-DEF00123456}",
        u"{12345678-1234-5678-9ABC-DEF0012345670}", u"{12345678_1234-5678-9ABC-DEF001234567}",
        u"{1234567G-1234-5678-9ABC-DEF001234567}"}) {
    EXPECT_FALSE(GuidFromString(bad, &parsed)) << WideToUtf8(bad);
  }
}

class ComponentTest : public DeviceRootTest {
 protected:
  void WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream out(root_ / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }

  // Returns a marker text when a step fails, so a failed comparison tells a missing key from a
  // missing value, and both from a value that is really empty.
  std::u16string DefaultValue(const std::u16string& path) {
    auto reg = DeviceRegistry();
    HKey key = 0;
    if (reg->OpenKey(kHKeyClassesRoot, path, kKeyRead, &key) != kErrorSuccess) return u"<no key>";
    RegKeyCloser closer(*reg, key);
    RegValue v;
    if (reg->QueryValue(key, u"", &v) != kErrorSuccess) return u"<no value>";
    EXPECT_EQ(v.type, kRegSz);
    return StringFromValueBytes(v.data);
  }
};

// The type library header with a name, as the format comment gives it.
std::vector<uint8_t> TypeLibHeader(uint16_t format, std::u16string_view name) {
  // The fixed part takes 32 bytes and the name two per character, so "Panel Library" with 13
  // characters gives 58 bytes.
  std::vector<uint8_t> b = {'O', 'T', 'L', 'B', static_cast<uint8_t>(format), 0};
  b.insert(b.end(), kGuid.begin(), kGuid.end());
  // Low byte first again: major 2, minor 0x0A, language 0x409 in four bytes, then the name length
  // in characters. Only the low byte of the length is written, so a name must stay below 256
  // characters.
  b.insert(b.end(), {2, 0, 0x0A, 0, 0x09, 0x04, 0, 0, static_cast<uint8_t>(name.size()), 0});
  for (char16_t c : name) b.insert(b.end(), {static_cast<uint8_t>(c), 0});
  return b;
}

TEST_F(ComponentTest, SelfRegistrationOfLibraries) {
  Install(ORV_REG_ENTRY_OK, "ok.dll");
  Install(ORV_REG_ENTRY_FAILS, "fails.dll");
  Install(ORV_REG_ENTRY_NONE, "none.dll");
  WriteFile("text.dll", {'M', 'Z', 0, 0});
  std::string marker = root_ / "marker";
  setenv("ORV_TEST_MARKER", marker.c_str(), 1);
  // Starts at 1 so that the 0 expected below must have been written by the call.
  int32_t entryResult = 1;
  EXPECT_EQ(CallDllRegisterServer(u"\\OK.DLL", &entryResult), SelfRegistration::kCalled);
  EXPECT_EQ(entryResult, 0);
  // The file named by the variable proves that the entry ran, not merely that the library was
  // loaded.
  EXPECT_TRUE(std::filesystem::exists(marker));
  // An entry that reports failure still counts as called; its own code comes back separately.
  EXPECT_EQ(CallDllRegisterServer(u"\\fails.dll", &entryResult), SelfRegistration::kCalled);
  EXPECT_EQ(entryResult, kEFail);
  EXPECT_EQ(CallDllRegisterServer(u"\\none.dll"), SelfRegistration::kNoEntry);
  EXPECT_EQ(CallDllRegisterServer(u"\\missing.dll"), SelfRegistration::kNotLoaded);
  EXPECT_EQ(CallDllRegisterServer(u"\\text.dll"), SelfRegistration::kNotLoaded);
  // A path that climbs out of the root gets the same answer as a missing file.
  EXPECT_EQ(CallDllRegisterServer(u"\\..\\..\\lib\\libc.so.6"), SelfRegistration::kNotLoaded);
  // The environment belongs to the whole process, so later tests would otherwise inherit the
  // variable.
  unsetenv("ORV_TEST_MARKER");
}

TEST_F(ComponentTest, ClsidFromProgId) {
  auto reg = DeviceRegistry();
  ASSERT_NE(reg, nullptr);
  HKey key = 0;
  ASSERT_EQ(reg->CreateKey(kHKeyClassesRoot, u"my.drv.DriverServer\\CLSID", u"", kKeyAllAccess,
                           &key, nullptr),
            kErrorSuccess);
  ASSERT_EQ(reg->SetValue(key, u"", kRegSz, StringValueBytes(kGuidText, true)), kErrorSuccess);
  Guid found{};
  EXPECT_EQ(ClsidFromProgId(u"MY.DRV.DriverServer", &found), kSOk);
  EXPECT_EQ(found, kGuid);
  // The tail of a registered name does not match; the name must be whole.
  EXPECT_EQ(ClsidFromProgId(u"drv.DriverServer", &found), kCoEClassString);
  // A value that does not parse as an id gives the same answer as an unknown name.
  ASSERT_EQ(reg->SetValue(key, u"", kRegSz, StringValueBytes(u"not a class id", true)),
            kErrorSuccess);
  EXPECT_EQ(ClsidFromProgId(u"my.drv.DriverServer", &found), kCoEClassString);
  reg->CloseKey(key);
}

TEST_F(ComponentTest, TypeLibraryHeaders) {
  WriteFile("good.tlb", TypeLibHeader(1, u"Panel Library"));
  std::vector<uint8_t> shortName = TypeLibHeader(1, u"Panel Library");
  // Drops one byte, which splits the last character while the length field still promises 13.
  shortName.resize(shortName.size() - 1);
  WriteFile("short.tlb", shortName);
  WriteFile("format.tlb", TypeLibHeader(2, u"x"));
  WriteFile("magic.tlb", {'M', 'S', 'F', 'T', 1, 0, 0, 0});
  WriteFile("empty.tlb", {});
  struct Case {
    std::u16string path;
    int32_t result;
  } cases[] = {
      {u"\\good.tlb", kSOk},
      {u"\\short.tlb", kTypeEInvDataRead},
      {u"\\format.tlb", kTypeEUnsupFormat},
      {u"\\magic.tlb", kTypeEInvDataRead},
      {u"\\empty.tlb", kTypeEInvDataRead},
      {u"\\missing.tlb", kTypeECantLoadLibrary},
  };
  for (const auto& c : cases) {
    TypeLibInfo info;
    EXPECT_EQ(LoadTypeLib(c.path, &info), c.result) << WideToUtf8(c.path);
  }
  TypeLibInfo info;
  ASSERT_EQ(LoadTypeLib(u"\\good.tlb", &info), kSOk);
  EXPECT_EQ(info.guid, kGuid);
  EXPECT_EQ(info.major, 2);
  EXPECT_EQ(info.minor, 10);
  EXPECT_EQ(info.lcid, 0x409u);
  EXPECT_EQ(info.name, u"Panel Library");
}

TEST_F(ComponentTest, RegisterTypeLibWritesItsKeys) {
  TypeLibInfo info;
  info.guid = kGuid;
  info.major = 2;
  info.minor = 10;
  info.lcid = 0x409;
  info.name = u"Panel Library";
  ASSERT_EQ(RegisterTypeLib(info, u"\\lib\\panel.tlb", u""), kSOk);
  // Version numbers are hexadecimal in the key name, so 2 and 10 become 2.A. The language follows
  // the same rule as 409, without leading zeros.
  std::u16string base = u"TypeLib\\" + kGuidText + u"\\2.A";
  EXPECT_EQ(DefaultValue(base), u"Panel Library");
  EXPECT_EQ(DefaultValue(base + u"\\409\\win32"), u"\\lib\\panel.tlb");
  EXPECT_EQ(DefaultValue(base + u"\\FLAGS"), u"0");
  // An empty help directory still gets its key; a skipped one would read as the "<no key>" marker.
  EXPECT_EQ(DefaultValue(base + u"\\HELPDIR"), u"");
}

}  // namespace
