// The folder listing (service 0x101) on a running service host: what it
// names, what it leaves out, its limits, and who gets an answer at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "core/service_ids.h"
#include "sysdata/folder_listing.h"
#include "tests/sysdata/sysdata_fixture.h"

namespace {

// Tests that need files or settings put them in place before StartService, then ask over a station
// connection.
class FolderListingTest : public SysDataFixture {
 protected:
  void SetUp() override {
    SysDataFixture::SetUp();
    WriteProfile("[SYS_REMOTE]\r\nFILEPauseList=0\r\n");
  }
  // Makes the parent folders first, since an ofstream creates none. The length of bytes is the
  // size the listing should report.
  void File(const std::string& relative, const std::string& bytes = "x") {
    std::filesystem::create_directories(std::filesystem::path(root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << bytes;
  }
  // Depth 0 asks for the whole tree, 1 for the folder's direct entries only.
  static std::unique_ptr<CD_CSysSystem_Data> Listing(std::u16string_view path, uint32_t depth = 0) {
    auto request = Request(kListFolder);
    request->Text1 = path;
    request->Number1 = depth;
    request->Echo = 41;
    return request;
  }
  // The listing's answer, or null when an identify sent after it is answered
  // first (the listing got none).
  std::unique_ptr<CD_CSysSystem_Data> AskListing(StationClient& pc,
                                                 const std::unique_ptr<CD_CSysSystem_Data>& request,
                                                 uint32_t serviceId = kFolderListingServiceId) {
    if (!pc.SendObject(serviceId, *request)) return nullptr;
    // An unanswered listing shows as soon as the identify's answer arrives first, with no time-out
    // to sit through. This relies on answers coming in the order of the requests.
    auto identify = Request(kIdentify);
    if (!pc.SendObject(kSystemDataServiceId, *identify)) return nullptr;
    uint32_t id = 0;
    auto reply = pc.ReceiveObject(10000, &id);
    if (id != serviceId) return nullptr;
    // Left unread, it would be taken for the reply to the next call on the same connection.
    pc.ReceiveObject(10000);  // the identify's answer
    return std::unique_ptr<CD_CSysSystem_Data>(dynamic_cast<CD_CSysSystem_Data*>(reply.release()));
  }
  // Pairs each name with the value at its index and sorts them, so the order of the answer does
  // not matter. Capitals sort first, which puts RGM_FB before empty in the expected lists.
  static std::vector<std::pair<std::u16string, uint32_t>> Sorted(const CD_CSysSystem_Data& r) {
    std::vector<std::pair<std::u16string, uint32_t>> entries;
    for (size_t i = 0; i < r.Names.GetSize() && i < r.Values.GetSize(); ++i) {
      entries.emplace_back(r.Names.GetAt(i), r.Values.GetAt(i));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  }
};

using Entries = std::vector<std::pair<std::u16string, uint32_t>>;

// Folders carry a trailing backslash and the value 0, files their size in bytes. The temporary
// file and the symlink must be missing too, while the empty folder stays.
TEST_F(FolderListingTest, NamesTheTreeAsTheFileReadWouldServeIt) {
  File("Prj/A.ZPP", "12345");
  File("Prj/A.BLD", "built");  // left out, as the file read leaves it out
  File("Prj/RGM_FB/sub/fb.dat", "fb");
  File("Prj/.A.ZPP.orvela-temp.k3Jd9Q", "a write in progress");
  std::filesystem::create_directories(root_ / "Prj/empty");
  std::filesystem::create_symlink("/etc", root_ / "Prj/outside");
  StartService();
  auto pc = Station();

  auto tree = AskListing(*pc, Listing(u"\\prj"));  // any letter case
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->Kind, kListFolder);
  EXPECT_EQ(tree->Echo, 41u);
  EXPECT_EQ(tree->Status, uint32_t{kListingFolder});
  EXPECT_EQ(tree->Number1, 0u);
  EXPECT_EQ(Sorted(*tree), (Entries{{u"A.ZPP", 5},
                                    {u"RGM_FB\\", 0},
                                    {u"RGM_FB\\sub\\", 0},
                                    {u"RGM_FB\\sub\\fb.dat", 2},
                                    {u"empty\\", 0}}));

  // At depth 1 RGM_FB is named but not entered, so its sub folder drops out.
  auto top = AskListing(*pc, Listing(u"\\Prj\\", 1));
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(Sorted(*top), (Entries{{u"A.ZPP", 5}, {u"RGM_FB\\", 0}, {u"empty\\", 0}}));

  auto root = AskListing(*pc, Listing(u"\\", 1));
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->Status, uint32_t{kListingFolder});
  Entries rootEntries = Sorted(*root);
  // Looks for one entry instead of comparing the whole list, so other files in the root do no
  // harm.
  EXPECT_TRUE(
      std::count(rootEntries.begin(), rootEntries.end(), std::pair{std::u16string(u"Prj\\"), 0u}));
  EXPECT_FALSE(std::any_of(rootEntries.begin(), rootEntries.end(),
                           [](const auto& e) { return e.first.starts_with(u"Prj\\A"); }));

  // A path to a file gives one entry, spelled as on disk and without its folders, even when asked
  // with forward slashes.
  auto file = AskListing(*pc, Listing(u"/prj/rgm_fb/sub/FB.DAT"));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->Status, uint32_t{kListingFile});
  EXPECT_EQ(Sorted(*file), (Entries{{u"fb.dat", 2}}));
}

TEST_F(FolderListingTest, MissingAndRefusedPaths) {
  StartService();
  auto pc = Station();
  struct Case {
    std::u16string path;
    uint32_t status;
    std::u16string why;
  } cases[] = {
      {u"\\NoSuch", kListingMissing, u""},
      {u"C:\\Windows", kListingRefused, u"outside the device root"},
      {u"\\..\\..", kListingRefused, u"outside the device root"},
      {u"\\\\server\\share", kListingRefused, u"outside the device root"},
      {u"\\a?b", kListingRefused, u"not a valid device path"},
      {u"\\" + std::u16string(300, u'a'), kListingRefused, u"not a valid device path"},
  };
  for (const Case& c : cases) {
    auto reply = AskListing(*pc, Listing(c.path));
    // The path's length tells the cases apart in a failure message: 7 for \NoSuch, 301 for the
    // long name.
    ASSERT_NE(reply, nullptr) << c.path.size();
    EXPECT_EQ(reply->Status, c.status) << c.path.size();
    EXPECT_EQ(reply->Text3, c.why);
    EXPECT_EQ(reply->Names.GetSize(), 0u);
  }
}

TEST_F(FolderListingTest, StopsAtItsEntryLimitAndSaysSo) {
  // The <= makes one file more than the limit, so the list has to be cut.
  for (size_t i = 0; i <= kMaxListingEntries; ++i) {
    std::ofstream(root_ / ("f" + std::to_string(i)));
  }
  StartService();
  auto pc = Station();
  auto reply = AskListing(*pc, Listing(u"\\"));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Status, uint32_t{kListingFolder});
  // 1 marks a cut-off list, 0 a complete one; the status is the same for both.
  EXPECT_EQ(reply->Number1, 1u);
  EXPECT_EQ(reply->Names.GetSize(), kMaxListingEntries);
}

TEST_F(FolderListingTest, SilentToOtherKindsIdsAndConnectionsWithoutThePassword) {
  WriteProfile("[TRANSPASS]\r\nKEY=secret\r\n");
  File("Prj/A.ZPP");
  StartService();
  auto pc = Station();
  EXPECT_EQ(AskListing(*pc, Listing(u"\\Prj")), nullptr) << "no password passed yet";
  ASSERT_TRUE(Verify(*pc, u"secret"));
  // The same request on the same connection is now answered, which ties the earlier silence to the
  // password.
  auto passed = AskListing(*pc, Listing(u"\\Prj"));
  ASSERT_NE(passed, nullptr);
  EXPECT_EQ(passed->Status, uint32_t{kListingFolder});
  // The password has passed by now, so silence here comes from the kind.
  for (uint32_t kind : {0u, 3u, 0xFFFFFFFFu}) {
    auto other = Listing(u"\\Prj");
    other->Kind = kind;
    EXPECT_EQ(AskListing(*pc, other), nullptr) << kind;
  }
  EXPECT_EQ(AskListing(*pc, Listing(u"\\Prj"), kFolderListingServiceId + 1), nullptr);
}

}  // namespace
