// The device file system browser's tree, navigation and deletion, against a
// small fixture root and without a display.
#include "browser/device_file_system_browser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orvelaTamrixLog/log_classes.h"
#include "platform/devicefile.h"
#include "platform/text.h"
#include "platform/window.h"
#include "sysdata/runtime_control.h"
#include "sysdata/sysdata_records.h"
#include "tests/browser/browser_fixture.h"

// Each test drives a browser through its buttons and tree calls, then compares three things: the
// item tree it keeps in memory, the files on disk, and what its hooks were asked to do. The hooks
// take the place of message boxes and the opener: they record every call and return answers the
// test has set. SetUp must put the files on disk before the browser initialises, because the tree
// is read then. The last tests leave the runtime check unhooked and start a runtime process state
// that blocks deletion.
void RegisterClassesForTests() {
  RegisterSysdataClasses();
  RegisterLogClasses();
}

namespace {

// Takes the direct children only, in their stored order, so comparing the result checks the
// sorting as well as the contents.
std::vector<std::u16string> Names(const DeviceTreeItem& parent) {
  std::vector<std::u16string> names;
  for (const auto& child : parent.children) names.push_back(child->name);
  return names;
}

class BrowserTest : public BrowserFixture {
 protected:
  // The hooks capture this and read answer_, openWorks_ and openCause_ when called, so a test can
  // still change these after SetUp has run.
  void SetUp() override {
    BrowserFixture::SetUp();
    DeviceFileSystemBrowser::Hooks hooks;
    // Left unset for BrowserRuntimeTest, so that the browser's own runtime check decides.
    if (!useRealRuntimeCheck_) hooks.runtimeWindowOpen = [] { return false; };
    hooks.inform = [this](std::u16string_view text) { informed_.emplace_back(text); };
    hooks.confirm = [this](std::u16string_view text, std::u16string_view title) {
      asked_.emplace_back(std::u16string(text) + u"|" + std::u16string(title));
      return answer_;
    };
    hooks.open = [this](const std::string& hostPath, std::u16string& why) {
      opened_.push_back(hostPath);
      why = openCause_;
      return openWorks_;
    };
    browser_ = std::make_unique<DeviceFileSystemBrowser>(hooks);
    browser_->Initialise();
  }

  // Searches the whole tree, collapsed folders included, and returns null when no item has the
  // path. The tree owns the item, so look it up again after a deletion instead of keeping the
  // pointer.
  DeviceTreeItem* Item(const std::u16string& path) {
    for (DeviceTreeItem* item : AllItems(browser_->root())) {
      if (DeviceFileSystemBrowser::PathOf(item) == path) return item;
    }
    return nullptr;
  }
  // Lists each item directly before everything below it, whether or not its folder is expanded.
  static std::vector<DeviceTreeItem*> AllItems(const DeviceTreeItem& parent) {
    std::vector<DeviceTreeItem*> all;
    for (const auto& child : parent.children) {
      all.push_back(child.get());
      for (DeviceTreeItem* below : AllItems(*child)) all.push_back(below);
    }
    return all;
  }
  // An unknown path fails the assertion and returns before the browser is told of a selection.
  void Select(const std::u16string& path) {
    DeviceTreeItem* item = Item(path);
    ASSERT_NE(item, nullptr) << platform::WideToUtf8(path);
    browser_->SelectionChanged(item);
  }
  std::u16string SelectedPath() { return DeviceFileSystemBrowser::PathOf(browser_->selected()); }

  bool useRealRuntimeCheck_ = false;
  bool answer_ = true;
  bool openWorks_ = true;
  std::u16string openCause_;
  std::vector<std::u16string> informed_;
  std::vector<std::u16string> asked_;
  std::vector<std::string> opened_;
  // Declared last and so destroyed first, while the members its hooks write to still exist.
  std::unique_ptr<DeviceFileSystemBrowser> browser_;
};

TEST_F(BrowserTest, TopLevelShowsFoldersFirstThenNamesWithoutRegardToCase) {
  // .hidden sorts among the files, where the dot comes before the letters; ignoring case puts
  // aaa.txt before Beta.txt.
  EXPECT_EQ(Names(browser_->root()),
            (std::vector<std::u16string>{u"alpha", u"Zeta", u".hidden", u"aaa.txt", u"Beta.txt"}));
  EXPECT_EQ(browser_->current(), &browser_->root());
  // Below the top level the folders come first only once the folder is expanded.
  DeviceTreeItem* zeta = Item(u"\\Zeta");
  // Still plain name order without regard to case: a, b, then Inner, although Inner is a folder.
  EXPECT_EQ(Names(*zeta), (std::vector<std::u16string>{u"a.txt", u"b.txt", u"Inner"}));
  EXPECT_EQ(zeta->image, kClosedFolderImage);
  browser_->ItemExpanding(zeta, true);
  EXPECT_EQ(Names(*zeta), (std::vector<std::u16string>{u"Inner", u"a.txt", u"b.txt"}));
  EXPECT_EQ(zeta->image, kOpenFolderImage);
  EXPECT_EQ(browser_->current(), zeta);
  browser_->ItemExpanding(zeta, false);
  EXPECT_EQ(zeta->image, kClosedFolderImage);
  // The whole file system was read at opening.
  EXPECT_NE(Item(u"\\Zeta\\Inner\\deep.txt"), nullptr);
}

TEST_F(BrowserTest, HiddenFolderIsAFileThatCannotBeExpanded) {
  DeviceTreeItem* hidden = Item(u"\\.hidden");
  ASSERT_NE(hidden, nullptr);
  EXPECT_EQ(hidden->data, kFileItem);
  EXPECT_EQ(hidden->image, kFileImage);
  // secret.txt exists on disk inside this folder, yet no item is made for it.
  EXPECT_TRUE(hidden->children.empty());
  browser_->SelectionChanged(hidden);
  EXPECT_FALSE(browser_->expandEnabled());
  // Calling the button's handler directly shows that it ignores a file even when the disabled
  // state is bypassed.
  browser_->ExpandButton();
  EXPECT_FALSE(hidden->expanded);
  EXPECT_EQ(hidden->image, kFileImage);

  Select(u"\\alpha");
  EXPECT_TRUE(browser_->expandEnabled());
  EXPECT_EQ(Item(u"\\alpha")->data, kFolderItem);
}

TEST_F(BrowserTest, ExpandButtonTogglesTheSelectedFolder) {
  Select(u"\\Zeta");
  browser_->ExpandButton();
  DeviceTreeItem* zeta = Item(u"\\Zeta");
  EXPECT_TRUE(zeta->expanded);
  EXPECT_EQ(zeta->image, kOpenFolderImage);
  EXPECT_EQ(Names(*zeta).front(), u"Inner");
  browser_->ExpandButton();
  EXPECT_FALSE(zeta->expanded);
  EXPECT_EQ(zeta->image, kClosedFolderImage);
}

TEST_F(BrowserTest, PathOfAnItemJoinsTheNamesWithBackslashes) {
  EXPECT_EQ(DeviceFileSystemBrowser::PathOf(Item(u"\\Zeta\\Inner\\deep.txt")),
            u"\\Zeta\\Inner\\deep.txt");
  EXPECT_EQ(DeviceFileSystemBrowser::PathOf(nullptr), u"\\");
}

TEST_F(BrowserTest, UpAndDownWalkTheVisibleItemsAndStopAtTheEnds) {
  Select(u"\\alpha");
  browser_->UpButton();
  // alpha is the first item, so there is nothing above it to move to.
  EXPECT_EQ(SelectedPath(), u"\\alpha");
  browser_->DownButton();
  // alpha is collapsed, so its child x.txt is skipped.
  EXPECT_EQ(SelectedPath(), u"\\Zeta");
  // Into an expanded folder and out again.
  browser_->ExpandButton();
  browser_->DownButton();
  // Expanding moved Inner ahead of a.txt and b.txt, which makes it the first item below Zeta.
  EXPECT_EQ(SelectedPath(), u"\\Zeta\\Inner");
  EXPECT_EQ(browser_->current(), Item(u"\\Zeta\\Inner"));
  browser_->UpButton();
  EXPECT_EQ(SelectedPath(), u"\\Zeta");
  Select(u"\\Beta.txt");
  browser_->DownButton();
  EXPECT_EQ(SelectedPath(), u"\\Beta.txt");
  EXPECT_FALSE(browser_->expandEnabled());
}

TEST_F(BrowserTest, NoToTheConfirmationChangesNothing) {
  answer_ = false;
  Select(u"\\aaa.txt");
  auto before = Names(browser_->root());
  browser_->DeleteButton();
  // The hook joins text and title with a bar: the text is the device path, and the title starts
  // with a space.
  EXPECT_EQ(asked_, (std::vector<std::u16string>{u"\\aaa.txt| Wirklich löschen?"}));
  EXPECT_TRUE(Exists("aaa.txt"));
  EXPECT_EQ(Names(browser_->root()), before);
  EXPECT_EQ(SelectedPath(), u"\\aaa.txt");
}

TEST_F(BrowserTest, DeletingTheFirstItemSelectsTheNextOne) {
  // alpha is expanded: the next item is Zeta, not alpha's own child.
  Select(u"\\alpha");
  browser_->ExpandButton();
  browser_->DeleteButton();
  EXPECT_FALSE(Exists("alpha"));
  EXPECT_EQ(SelectedPath(), u"\\Zeta");
  EXPECT_EQ(browser_->current(), Item(u"\\Zeta"));
  EXPECT_EQ(Names(browser_->root()),
            (std::vector<std::u16string>{u"Zeta", u".hidden", u"aaa.txt", u"Beta.txt"}));
}

TEST_F(BrowserTest, DeletingAFileSelectsThePreviousItem) {
  Select(u"\\aaa.txt");
  browser_->DeleteButton();
  EXPECT_FALSE(Exists("aaa.txt"));
  // The order was alpha, Zeta, .hidden, aaa.txt, so the item just above the deleted one takes the
  // selection.
  EXPECT_EQ(SelectedPath(), u"\\.hidden");
  EXPECT_EQ(Item(u"\\aaa.txt"), nullptr);
}

TEST_F(BrowserTest, DeletingAFolderRemovesItsWholeTree) {
  Select(u"\\Zeta");
  browser_->DeleteButton();
  EXPECT_FALSE(Exists("Zeta"));
  EXPECT_EQ(Item(u"\\Zeta"), nullptr);
  EXPECT_EQ(SelectedPath(), u"\\alpha");
}

TEST_F(BrowserTest, DeletingAChildSelectsItsFolder) {
  Select(u"\\alpha");
  browser_->ExpandButton();
  browser_->DownButton();
  ASSERT_EQ(SelectedPath(), u"\\alpha\\x.txt");
  browser_->DeleteButton();
  EXPECT_FALSE(Exists("alpha/x.txt"));
  // x.txt was the first item in its folder, so the one above it is alpha itself.
  EXPECT_EQ(SelectedPath(), u"\\alpha");
}

TEST_F(BrowserTest, DeleteWithoutASelectionTouchesNothing) {
  browser_->DeleteButton();
  // With nothing selected the confirmation is not even reached, although current() is the root at
  // this point.
  EXPECT_TRUE(asked_.empty());
  EXPECT_EQ(Names(browser_->root()).size(), 5u);
}

TEST_F(BrowserTest, OpenHandsTheHostPathToTheOpener) {
  Select(u"\\Zeta");
  browser_->ExpandButton();
  browser_->DownButton();
  browser_->OpenButton();
  ASSERT_EQ(opened_.size(), 1u);
  // Both sides are host paths; canonical resolves any symbolic links in the path to the test root.
  EXPECT_EQ(std::filesystem::path(opened_[0]), std::filesystem::canonical(root_ / "Zeta/Inner"));
  EXPECT_TRUE(informed_.empty());
}

// A failed Open names the entry and the cause instead of doing nothing.
TEST_F(BrowserTest, FailedOpenSaysWhichEntryAndWhy) {
  struct Case {
    const char* name;
    std::u16string select;
    bool removeBehindTheTree;
    bool openerWorks;
    std::u16string openerCause;
    std::u16string said;
    // Zero means the missing entry was noticed before the opener was called; openerWorks is true
    // there, so the failure cannot come from the opener.
    size_t openerCalls;
  } cases[] = {
      {"gone since the tree was read", u"\\aaa.txt", true, true, u"",
       u"Cannot open \\aaa.txt: No such file or directory", 0},
      {"the opener gives its cause", u"\\Zeta", false, false, u"no program for folders",
       u"Cannot open \\Zeta: no program for folders", 1},
      {"the opener gives none", u"\\Beta.txt", false, false, u"",
       u"Cannot open \\Beta.txt: the opener failed", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    informed_.clear();
    opened_.clear();
    openWorks_ = c.openerWorks;
    openCause_ = c.openerCause;
    Select(c.select);
    if (c.removeBehindTheTree)
      std::filesystem::remove(root_ / platform::WideToUtf8(c.select.substr(1)));
    browser_->OpenButton();
    EXPECT_EQ(opened_.size(), c.openerCalls);
    ASSERT_EQ(informed_.size(), 1u);
    EXPECT_EQ(informed_[0], c.said);
  }
}

TEST_F(BrowserTest, FailedDeletionStillTakesTheItemOutOfTheTree) {
  // The read-only attribute makes the deletion fail, so the file stays while its item goes and the
  // selection moves as after a success.
  ASSERT_TRUE(platform::SetFileAttributes(u"\\aaa.txt", platform::kAttrReadOnly).ok());
  Select(u"\\aaa.txt");
  browser_->DeleteButton();
  EXPECT_TRUE(Exists("aaa.txt"));
  EXPECT_EQ(Item(u"\\aaa.txt"), nullptr);
  EXPECT_EQ(SelectedPath(), u"\\.hidden");
}

// The walk goes no deeper than the longest device path: a deeper folder shows
// no children, however deep the disk goes.
TEST_F(BrowserTest, FoldersBeyondTheLongestDevicePathShowNoChildren) {
  std::string deep = root_ / "d";
  // Makes 201 nested folders. Each level adds two characters to the device path, so the deepest
  // would be 402 long.
  for (int level = 0; level < 200; ++level) deep += "/d";
  std::filesystem::create_directories(deep);
  // A new browser is needed because the one from SetUp read the disk before these folders existed.
  // Empty hooks will do, as nothing is opened or deleted here.
  browser_ = std::make_unique<DeviceFileSystemBrowser>(DeviceFileSystemBrowser::Hooks{});
  browser_->Initialise();
  const DeviceTreeItem* item = Item(u"\\d");
  ASSERT_NE(item, nullptr);
  int depth = 1;
  while (!item->children.empty()) {
    item = item->children.front().get();
    ++depth;
  }
  EXPECT_LT(depth, 200);
  // The last folder read lies within the limit; its child was never searched.
  EXPECT_LE(DeviceFileSystemBrowser::PathOf(item->parent).size(), platform::kMaxDevicePath);
}

class BrowserRuntimeTest : public BrowserTest {
 protected:
  void SetUp() override {
    // Must come before BrowserTest::SetUp, which reads the flag while building the hooks.
    useRealRuntimeCheck_ = true;
    BrowserTest::SetUp();
  }
};

// Closes the stand-in runtime however the test ends.
struct RuntimeCloser {
  // Waits after the close request until the window is reported gone, so that code after the scope
  // does not meet a runtime still shutting down.
  ~RuntimeCloser() {
    CloseRuntime();
    WaitUntil([] { return !IsRuntimeWindowOpen(); });
  }
};

TEST_F(BrowserRuntimeTest, DeleteIsRefusedWhileTheRuntimeShowsItsWindow) {
  Install(ORV_RUNTIME_STANDIN, "ORVELARCE.exe");
  Select(u"\\aaa.txt");
  {
    // Declared before the first assertion, since a failing ASSERT returns from the test and this
    // destructor still has to run.
    RuntimeCloser closer;
    ASSERT_EQ(StartRuntime().status, 1u);
    ASSERT_TRUE(WaitUntil([] { return IsRuntimeWindowOpen(); }));
    browser_->DeleteButton();
    EXPECT_EQ(informed_, (std::vector<std::u16string>{u"Beenden Sie bitte zuerst Runtime!"}));
    // The refusal comes before the confirmation, so the user is told but never asked.
    EXPECT_TRUE(asked_.empty());
    EXPECT_TRUE(Exists("aaa.txt"));
    EXPECT_EQ(SelectedPath(), u"\\aaa.txt");
  }
  // The runtime has ended: deleting works again.
  ASSERT_FALSE(IsRuntimeWindowOpen());
  // Needs no new Select, because the refused attempt left aaa.txt selected.
  browser_->DeleteButton();
  EXPECT_FALSE(Exists("aaa.txt"));
}

}  // namespace
