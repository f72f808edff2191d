// The service's private state lives in the runtime directory, in a folder of
// its device root, and never below the root itself.
#include "platform/runtime_directory.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/devicefs.h"
#include "platform/window.h"
#include "tests/support/device_root.h"

using namespace platform;

namespace {

// FNV-1a 64, written from its published definition.
std::string Fnv1a64Hex(const std::string& text) {
  uint64_t h = 14695981039346656037ull;
  for (char c : text) {
    h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::string FileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(RuntimeDirectoryTest, ChoiceFollowsTheEnvironment) {
  struct Case {
    const char* runtimeDirectory;
    bool superuser;
    const char* xdg;
    std::string expected;
  } cases[] = {
      {"/run/transport-service", false, "/run/user/1000", "/run/transport-service"},
      // systemd lists one path per RuntimeDirectory= entry.
      {"/run/a:/run/b", true, nullptr, "/run/a"},
      {nullptr, true, "/run/user/0", "/run/transport-service"},
      {"", true, nullptr, "/run/transport-service"},
      {nullptr, false, "/run/user/1000", "/run/user/1000/transport-service"},
      {"relative", false, "/run/user/1000", "/run/user/1000/transport-service"},
      {nullptr, false, "relative", ""},
      {nullptr, false, "", ""},
      {nullptr, false, nullptr, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseRuntimeDirectory(c.runtimeDirectory, c.superuser, c.xdg), c.expected)
        << (c.runtimeDirectory ? c.runtimeDirectory : "(unset)") << " " << c.superuser << " "
        << (c.xdg ? c.xdg : "(unset)");
  }
}

TEST(RuntimeDirectoryTest, TheHashIsFnv1a64) {
  // Published test vectors of the function the folder names use.
  EXPECT_EQ(Fnv1a64Hex("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(Fnv1a64Hex("foobar"), "85944171f73967e8");
}

// A device root and a runtime directory of the test's own; the program's
// runtime directory comes back afterwards.
class PrivateStateTest : public DeviceRootTest {
 protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    const char* old = getenv("RUNTIME_DIRECTORY");
    if (old != nullptr) saved_ = old;
    UseRuntimeDirectory(runtime_.path());
  }
  void TearDown() override {
    if (saved_) {
      setenv("RUNTIME_DIRECTORY", saved_->c_str(), 1);
    } else {
      unsetenv("RUNTIME_DIRECTORY");
    }
  }
  void UseRuntimeDirectory(const std::string& path) {
    setenv("RUNTIME_DIRECTORY", path.c_str(), 1);
  }
  std::filesystem::path FolderOf(const std::string& name) {
    return std::filesystem::path(runtime_.path()) / name;
  }
  static std::unique_ptr<OwnedWindow> MakeWindow(const std::u16string& title) {
    return OwnedWindow::Create({title, 0, 0}, [](const WindowMessage&) -> int64_t { return 9; });
  }

  TempDir runtime_;
  std::optional<std::string> saved_;
};

TEST_F(PrivateStateTest, WindowsLiveInTheRootsFolderOfTheRuntimeDirectory) {
  auto window = MakeWindow(u"Private");
  ASSERT_NE(window, nullptr);
  auto folder = FolderOf(Fnv1a64Hex(DeviceRoot()));
  char handle[9];
  std::snprintf(handle, sizeof handle, "%08X", window->handle());
  EXPECT_TRUE(std::filesystem::is_socket(folder / "windows" / (std::string(handle) + ".sock")));
  EXPECT_EQ(FileText(folder / "root"), DeviceRoot() + "\n");
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(CurrentWindows().Send(window->handle(), 1, 0, 0, 10000), 9);
  // Nothing at all below the device root: a station sees no trace of it.
  EXPECT_TRUE(std::filesystem::is_empty(root_.path()));
  window.reset();
  EXPECT_TRUE(std::filesystem::is_empty(folder / "windows"));
}

TEST_F(PrivateStateTest, TwoRootsKeepTheirWindowsApart) {
  TempDir other;
  auto mine = MakeWindow(u"Same title");
  ASSERT_NE(mine, nullptr);
  ASSERT_TRUE(SetDeviceRoot(other.path()));
  EXPECT_FALSE(FindWindowByTitle(u"Same title").has_value());
  auto theirs = MakeWindow(u"Same title");
  ASSERT_NE(theirs, nullptr);
  auto found = FindWindowByTitle(u"Same title");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->handle, theirs->handle());
  EXPECT_EQ(FileText(FolderOf(Fnv1a64Hex(DeviceRoot())) / "root"), DeviceRoot() + "\n");
  theirs.reset();
  ASSERT_TRUE(SetDeviceRoot(root_.path()));
  found = FindWindowByTitle(u"Same title");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->handle, mine->handle());
}

// A folder of the same name that belongs to another root (a hash collision,
// made by hand here) is left alone; the root takes the next name.
TEST_F(PrivateStateTest, AFolderOfAnotherRootIsNotShared) {
  auto taken = FolderOf(Fnv1a64Hex(DeviceRoot()));
  std::filesystem::create_directory(taken);
  std::ofstream(taken / "root") << "/some/other/root\n";
  PrivateStateFolder state = PrivateStateFolderOfRoot();
  ASSERT_TRUE(state.ok()) << state.problem;
  EXPECT_EQ(state.path, FolderOf(Fnv1a64Hex(DeviceRoot()) + "-1").string());
  EXPECT_EQ(FileText(taken / "root"), "/some/other/root\n");
  // The same root finds its folder again.
  EXPECT_EQ(PrivateStateFolderOfRoot().path, state.path);
}

TEST_F(PrivateStateTest, WithoutAUsableRuntimeDirectoryThereIsNoWindowAndNoFallback) {
  std::ofstream(runtime_ / "a-file") << "x";
  std::string openToOthers = runtime_ / "open";
  std::filesystem::create_directory(openToOthers);
  chmod(openToOthers.c_str(), 0777);
  for (const std::string& path : {runtime_ / "a-file", openToOthers}) {
    SCOPED_TRACE(path);
    UseRuntimeDirectory(path);
    PrivateStateFolder state = PrivateStateFolderOfRoot();
    EXPECT_FALSE(state.ok());
    EXPECT_NE(state.problem.find(path), std::string::npos) << state.problem;
    EXPECT_EQ(MakeWindow(u"Nowhere"), nullptr);
    EXPECT_FALSE(FindWindowByTitle(u"Nowhere").has_value());
  }
  EXPECT_TRUE(std::filesystem::is_empty(root_.path()));
  EXPECT_TRUE(std::filesystem::is_empty(openToOthers));
}

}  // namespace
