/*
 * Runs the registration commands on a test device and checks both their result codes and what they
 * leave in the registry. Tests install small binaries or write files under the device root, call a
 * command object and read the registry back, mostly through Default. RegisterProgId writes the
 * ProgID entry in advance where the started program does not register itself. Every case gets a
 * new command object, because a command keeps its result in a member and an old value could hide a
 * failure.
 */
#include "admin/component_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/registry.h"
#include "tests/support/device_root.h"

using namespace platform;

namespace {

const Guid kClsid = {0x01, 0x00, 0x00, 0xA0, 0x02, 0x00, 0x03, 0x00,
                     0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B};
// The first three fields are little-endian in the bytes and the rest stand in order: 01 00 00 A0
// reads A0000001, while 04 05 stays 0405.
const std::u16string kClsidText = u"{A0000001-0002-0003-0405-060708090A0B}";

class ComponentCommandTest : public DeviceRootTest {
 protected:
  std::optional<RegValue> Default(const std::u16string& path) {
    auto reg = DeviceRegistry();
    HKey key = 0;
    if (reg->OpenKey(kHKeyClassesRoot, path, kKeyRead, &key) != kErrorSuccess) return std::nullopt;
    RegKeyCloser closer(*reg, key);
    RegValue v;
    if (reg->QueryValue(key, u"", &v) != kErrorSuccess) return std::nullopt;
    return v;
  }
  // A failed ASSERT_EQ returns from this helper, not from the calling test, which then goes on
  // without the entry.
  void RegisterProgId(const std::u16string& progId, const std::u16string& clsidText) {
    auto reg = DeviceRegistry();
    HKey key = 0;
    ASSERT_EQ(
        reg->CreateKey(kHKeyClassesRoot, progId + u"\\CLSID", u"", kKeyAllAccess, &key, nullptr),
        kErrorSuccess);
    ASSERT_EQ(reg->SetValue(key, u"", kRegSz, StringValueBytes(clsidText, true)), kErrorSuccess);
    reg->CloseKey(key);
  }
};

TEST_F(ComponentCommandTest, RegSrvFindsAndCallsTheEntry) {
  Install(ORV_REG_ENTRY_OK, "ok.dll");
  Install(ORV_REG_ENTRY_FAILS, "fails.ocx");
  Install(ORV_REG_ENTRY_NONE, "none.dll");
  // Result 1 means that an entry was found and called; a library without the entry and a missing
  // file both give 0.
  struct Case {
    std::u16string path;
    int32_t result;
  } cases[] = {
      {u"\\ok.dll", 1},
      {u"\\fails.ocx", 1},  // the entry's own answer is not looked at
      {u"\\none.dll", 0},
      {u"\\missing.dll", 0},
  };
  for (const auto& c : cases) {
    CAF_RegSrv reg;
    EXPECT_EQ(reg.RegisterDll(c.path), c.result);
  }
}

TEST_F(ComponentCommandTest, RegisterAppWritesTheServerKeysTwice) {
  // The second run meets keys that exist already and must succeed as well.
  for (int run = 0; run < 2; ++run) {
    CAF_MvbRegisterApp app;
    EXPECT_EQ(app.RegisterApp(kClsid, u"Panel.Server", u"\\srv.exe /auto"), 0) << run;
  }
  struct Case {
    std::u16string path;
    std::u16string text;
    bool terminator;
  } cases[] = {
      {u"CLSID\\" + kClsidText, u"Panel.Server", false},
      {u"CLSID\\" + kClsidText + u"\\LocalServer32", u"\\srv.exe /auto", false},
      {u"CLSID\\" + kClsidText + u"\\InprocHandler32", u"ole32.dll", false},
      {u"CLSID\\" + kClsidText + u"\\ProgID", u"Panel.Server", false},
      {u"Panel.Server", u"Panel.Server", false},
      {u"Panel.Server\\CLSID", kClsidText, true},
  };
  for (const auto& c : cases) {
    auto v = Default(c.path);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->type, kRegSz);
    // Raw bytes are compared, so a trailing zero counts: in the table only the CLSID value under
    // the ProgID has one.
    EXPECT_EQ(v->data, StringValueBytes(c.text, c.terminator));
  }
  // And the lookup the servers rely on finds it.
  Guid found{};
  // Lower case here against Panel.Server as registered: the lookup must ignore case.
  EXPECT_EQ(ClsidFromProgId(u"panel.server", &found), kSOk);
  EXPECT_EQ(found, kClsid);
}

TEST_F(ComponentCommandTest, RegisterAppWithoutProgIdWritesNothing) {
  CAF_MvbRegisterApp app;
  EXPECT_EQ(app.RegisterApp(kClsid, nullptr, u"\\srv.exe"), kAdminEFail);
  EXPECT_EQ(app.result, kAdminEFail);
  EXPECT_FALSE(Default(u"CLSID").has_value());
  HKey key = 0;
  // Default gives nullopt for a key without a default value too, so it takes this attempt to open
  // the key to show that it was not created.
  EXPECT_EQ(DeviceRegistry()->OpenKey(kHKeyClassesRoot, u"CLSID", kKeyRead, &key),
            kErrorFileNotFound);
}

TEST_F(ComponentCommandTest, RegisterServerLooksUpTheFileTitlesProgId) {
  Install(ORV_TEST_CHILD, "drv.exe");
  Install(ORV_TEST_CHILD, "my.drv.exe");
  const std::u16string otherText = u"{B0000001-0002-0003-0405-060708090A0B}";
  RegisterProgId(u"drv.DriverServer", kClsidText);
  RegisterProgId(u"my.drv.DriverServer", otherText);
  // Only the last extension is cut: my.drv.exe gives my.drv.DriverServer, not my.DriverServer.
  struct Case {
    std::u16string program;
    std::u16string clsid;
  } cases[] = {{u"drv.exe", kClsidText}, {u"my.drv.exe", otherText}};
  for (const auto& c : cases) {
    CAF_RegisterLokalRemoteServer server;
    Guid found{};
    EXPECT_EQ(server.RegisterServer(c.program, u"exit 0", &found, true), 1);
    EXPECT_EQ(GuidToString(found), c.clsid);
    EXPECT_EQ(server.executablePath, u"\\" + c.program);
    EXPECT_EQ(server.arguments, u" exit 0");
  }
  // The dot in dir.x belongs to the directory and must not be taken for the start of an extension.
  EXPECT_EQ(DriverServerProgId(u"\\dir.x\\drv"), u"drv.DriverServer");
}

TEST_F(ComponentCommandTest, RegisterServerOutcomes) {
  Install(ORV_TEST_CHILD, "drv.exe");
  Guid found{};
  // Started, not waited for: a fresh command keeps result 0.
  CAF_RegisterLokalRemoteServer noWait;
  EXPECT_EQ(noWait.RegisterServer(u"drv.exe", u"exit 0", &found, false), 0);
  // Ran, but registered nothing.
  CAF_RegisterLokalRemoteServer unregistered;
  EXPECT_EQ(unregistered.RegisterServer(u"drv.exe", u"exit 0", &found, true), 0);
  // Cannot start.
  CAF_RegisterLokalRemoteServer missing;
  // Preset to 1, so that the 0 expected below must come from this call and not from the initial
  // value.
  missing.result = 1;
  EXPECT_EQ(missing.RegisterServer(u"none.exe", u"", &found, true), 0);
  // Too long for the command line: refused, not cut.
  CAF_RegisterLokalRemoteServer tooLong;
  tooLong.result = 1;
  EXPECT_EQ(tooLong.RegisterServer(u"drv.exe", std::u16string(260, u'x'), &found, false), 0);
}

TEST_F(ComponentCommandTest, RegisterTypeLib) {
  std::vector<uint8_t> header = {'O', 'T', 'L', 'B', 1, 0};
  header.insert(header.end(), kClsid.begin(), kClsid.end());
  header.insert(header.end(), {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 'L', 0});
  {
    // Each temporary stream is closed at the end of its statement, so both files are complete
    // before RegisterTypeLib reads them.
    std::ofstream(root_ / "lib.tlb", std::ios::binary)
        .write(reinterpret_cast<const char*>(header.data()),
               static_cast<std::streamsize>(header.size()));
    std::ofstream(root_ / "bad.tlb") << "not a type library";
  }
  // A file that is present but no type library and a file that is absent must give different
  // errors.
  struct Case {
    std::u16string path;
    int32_t result;
  } cases[] = {
      {u"\\lib.tlb", kSOk},
      {u"\\bad.tlb", kTypeEInvDataRead},
      {u"\\missing.tlb", kTypeECantLoadLibrary},
  };
  for (const auto& c : cases) {
    CAF_MvbRegisterTypeLib lib;
    EXPECT_EQ(lib.RegisterTypeLib(c.path), c.result);
  }
  auto v = Default(u"TypeLib\\" + kClsidText + u"\\1.0\\0\\win32");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(StringFromValueBytes(v->data), u"\\lib.tlb");
}

}  // namespace
