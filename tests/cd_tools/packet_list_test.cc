/*
 * Exercises lists of CD_CBackupFile packets: gathering them from directories, passing them through
 * an archive, cleaning a project directory by them and comparing them with the files on disk.
 * CollectFiles turns files into packets that carry a source and a target path.
 * RemoveStaleProjectFiles reads a list the other way round, as the set of files that may stay, and
 * deletes certain others. RefreshDiffers updates the differs mark of packets in place, so those
 * tests keep pointers to the objects they put into the list.
 */
#include <algorithm>
#include <set>

#include "core/archive.h"
#include "tests/cd_tools/packet_fixture.h"

namespace {

// Casts without a check, so the list may hold nothing but packets; a null entry would be
// dereferenced.
std::set<std::string> TargetsOf(const CObList& list, bool source = false) {
  std::set<std::string> names;
  for (CObject* object : list) {
    auto* packet = static_cast<CD_CBackupFile*>(object);
    names.insert(U8(source ? packet->sourcePath : packet->targetPath));
  }
  return names;
}

// Fills in path and action alone; time, size and content keep what the constructor gave them, so a
// test that needs a match must set time and size itself.
CD_CBackupFile* Packet(std::u16string target, uint16_t action = kActionNone) {
  auto* packet = new CD_CBackupFile;
  packet->targetPath = std::move(target);
  packet->action = action;
  return packet;
}

using PacketListTest = PacketTest;

TEST_F(PacketListTest, SingleFileKeepsActionAndArguments) {
  root_.MakeFile("src/setup.exe", "program");
  root_.MakeFile("src/readme.txt", "text");
  CD_CObList list;
  // The target is a directory, to which the file's own name is added. Action and arguments apply
  // because the source names one file; for the directory below, each packet gets kActionNone and
  // no arguments. The true flag loads the content, here the 7 bytes of "program".
  ASSERT_TRUE(CollectFiles(u"\\src\\setup.exe", u"\\Temp", list, true, kActionExecute, u"/s",
                           u"*.*", false));
  ASSERT_EQ(list.GetCount(), 1u);
  auto* single = static_cast<CD_CBackupFile*>(list.GetHead());
  EXPECT_EQ(single->targetPath, u"\\Temp\\setup.exe");
  EXPECT_EQ(single->action, kActionExecute);
  EXPECT_EQ(single->arguments, u"/s");
  EXPECT_EQ(single->content.GetLength(), 7u);

  CD_CObList fromDirectory;
  ASSERT_TRUE(
      CollectFiles(u"\\src", u"\\Temp", fromDirectory, true, kActionExecute, u"/s", u"*.*", false));
  ASSERT_EQ(fromDirectory.GetCount(), 2u);
  for (CObject* object : fromDirectory) {
    auto* packet = static_cast<CD_CBackupFile*>(object);
    EXPECT_EQ(packet->action, kActionNone) << U8(packet->sourcePath);
    EXPECT_EQ(packet->arguments, u"") << U8(packet->sourcePath);
  }
  EXPECT_EQ(TargetsOf(fromDirectory),
            (std::set<std::string>{"\\Temp\\readme.txt", "\\Temp\\setup.exe"}));
}

TEST_F(PacketListTest, DirectoryLeavesOutUpperCaseBldFiles) {
  root_.MakeFile("prj/A.ZPP", "a");
  root_.MakeFile("prj/A.BLD", "build");
  root_.MakeFile("prj/B.TXT", "b");
  root_.MakeFile("prj/c.bld", "lower case");
  root_.MakeDir("prj/sub");
  root_.MakeFile("prj/sub/D.TXT", "d");
  CD_CObList list;
  ASSERT_TRUE(CollectFiles(u"\\prj", std::nullopt, list, false, 0, std::nullopt, u"*.*", false));
  // No target was given, so the source paths are compared. The .BLD exclusion depends on case:
  // A.BLD is left out and c.bld stays. With the load flag false, the packets carry no content.
  EXPECT_EQ(TargetsOf(list, true),
            (std::set<std::string>{"\\prj\\A.ZPP", "\\prj\\B.TXT", "\\prj\\c.bld"}));
  for (CObject* object : list) {
    EXPECT_EQ(static_cast<CD_CBackupFile*>(object)->content.GetLength(), 0u);
  }

  CD_CObList recursive;
  // Recursion repeats the layout below the target, so prj\sub\D.TXT becomes dst\sub\D.TXT.
  ASSERT_TRUE(CollectFiles(u"\\prj", u"\\dst", recursive, false, 0, std::nullopt, u"*.*", true));
  EXPECT_EQ(TargetsOf(recursive), (std::set<std::string>{"\\dst\\A.ZPP", "\\dst\\B.TXT",
                                                         "\\dst\\c.bld", "\\dst\\sub\\D.TXT"}));
}

// What a station reads of a directory (system data kind 5) never holds a
// store in progress or the leftover of a killed one, nor can it name one.
TEST_F(PacketListTest, TemporaryFilesOfStoresAreNeitherListedNorRead) {
  root_.MakeFile("prj/A.ZPP", "a");
  root_.MakeFile("prj/.A.ZPP.orvela-temp.k3Jd9Q", "half of a store");
  CD_CObList list;
  ASSERT_TRUE(CollectFiles(u"\\prj", u"\\dst", list, true, 0, std::nullopt, u"*.*", false));
  EXPECT_EQ(TargetsOf(list), (std::set<std::string>{"\\dst\\A.ZPP"}));
  CD_CObList single;
  EXPECT_FALSE(CollectFiles(u"\\prj\\.A.ZPP.orvela-temp.k3Jd9Q", u"\\dst", single, true, 0,
                            std::nullopt, u"*.*", false));
  EXPECT_TRUE(single.IsEmpty());
}

TEST_F(PacketListTest, NothingFoundAppendsNothing) {
  root_.MakeFile("logs/other.txt");
  // One list serves three failures: a mask that matches no name, a directory that does not exist
  // and a path that leaves the root. None may leave a packet behind.
  CD_CObList list;
  EXPECT_FALSE(
      CollectFiles(u"\\logs", std::nullopt, list, false, 0, std::nullopt, u"LOG*.TXT", false));
  EXPECT_FALSE(
      CollectFiles(u"\\missing", std::nullopt, list, false, 0, std::nullopt, u"*.*", false));
  EXPECT_FALSE(CollectFiles(u"\\..\\x", std::nullopt, list, false, 0, std::nullopt, u"*.*", false));
  EXPECT_TRUE(list.IsEmpty());
}

TEST_F(PacketListTest, CollectedPacketsTravelAndLandInAnotherDirectory) {
  root_.MakeFile("src/one.bin", std::string(5000, '1'));
  root_.MakeFile("src/two.bin", "2");
  CD_CObList list;
  ASSERT_TRUE(CollectFiles(u"\\src", u"\\dst", list, true, 0, std::nullopt, u"*.*", false));
  CMemFile stream;
  {
    // The storing archive is closed and destroyed before the stream is rewound, so loading starts
    // from a finished stream.
    Archive ar(stream, Archive::kStore);
    ar.WriteObject(&list);
    ar.Close();
  }
  stream.SeekToBegin();
  Archive ar(stream, Archive::kLoad);
  auto back = ar.ReadObjectAs<CD_CObList>();
  ASSERT_NE(back, nullptr);
  // Nothing in the test creates dst, so SaveToFile has to make the directory on its own.
  for (CObject* object : *back) EXPECT_TRUE(static_cast<CD_CBackupFile*>(object)->SaveToFile());
  EXPECT_EQ(root_.Read("dst/one.bin"), std::string(5000, '1'));
  EXPECT_EQ(root_.Read("dst/two.bin"), "2");
}

// A project directory holding A and B, and the files of RGM_FB.
class ProjectCleanUpTest : public PacketTest {
 protected:
  ProjectCleanUpTest() {
    for (const char* name :
         {"PRJ/A.ZPP", "PRJ/A.BLD", "PRJ/B.ZPP", "PRJ/B.BLD", "PRJ/NOTES.TXT",
          "PRJ/RGM_FB/KEEP.DAT", "PRJ/RGM_FB/GONE.DAT", "PRJ/RGM_FB/SUB/GONE2.DAT",
          "PRJ/RGM_FB/SUB2/KEEP2.DAT", "PRJ/RGM_FB/SUB2/GONE3.DAT"}) {
      root_.MakeFile(name, "x");
    }
  }
};

TEST_F(ProjectCleanUpTest, UnlistedProjectFilesGo) {
  CD_CObList list;
  list.AddTail(Packet(u"\\Prj\\A.ZPP"));
  list.AddTail(Packet(u"\\PRJ\\RGM_FB\\KEEP.DAT"));
  list.AddTail(Packet(u"\\PRJ\\RGM_FB\\SUB2\\KEEP2.DAT"));
  EXPECT_FALSE(RemoveStaleProjectFiles(list));
  // A.BLD stays because A.ZPP is listed, though it is not listed itself, and B loses both files.
  // NOTES.TXT is of neither kind and is left alone. Below RGM_FB each unlisted file goes, at any
  // depth tested here; SUB is then empty and goes too, while SUB2 stays for KEEP2.DAT.
  const std::pair<const char*, bool> expected[] = {
      {"PRJ/A.ZPP", true},
      {"PRJ/A.BLD", true},
      {"PRJ/B.ZPP", false},
      {"PRJ/B.BLD", false},
      {"PRJ/NOTES.TXT", true},
      {"PRJ/RGM_FB/KEEP.DAT", true},
      {"PRJ/RGM_FB/GONE.DAT", false},
      {"PRJ/RGM_FB/SUB/GONE2.DAT", false},
      {"PRJ/RGM_FB/SUB", false},
      {"PRJ/RGM_FB/SUB2/KEEP2.DAT", true},
      {"PRJ/RGM_FB/SUB2/GONE3.DAT", false},
      {"PRJ/RGM_FB/SUB2", true},
  };
  for (const auto& [path, kept] : expected) EXPECT_EQ(root_.Exists(path), kept) << path;
}

TEST_F(ProjectCleanUpTest, CleanUpOnlyIsReportedAfterTheCleanUp) {
  CD_CObList list;
  // The action changes the result to true but not the work: A and the unlisted RGM_FB file are
  // still removed, and B.ZPP stays because this same packet lists it.
  list.AddTail(Packet(u"\\Prj\\B.ZPP", kActionCleanUpOnly));
  EXPECT_TRUE(RemoveStaleProjectFiles(list));
  EXPECT_FALSE(root_.Exists("PRJ/A.ZPP"));
  EXPECT_FALSE(root_.Exists("PRJ/A.BLD"));
  EXPECT_TRUE(root_.Exists("PRJ/B.ZPP"));
  EXPECT_FALSE(root_.Exists("PRJ/RGM_FB/KEEP.DAT"));
}

TEST_F(ProjectCleanUpTest, NamesCompareByContainmentAndListedPathsByExactCase) {
  root_.MakeFile("PRJ/XA.ZPP", "x");
  CD_CObList list;
  list.AddTail(Packet(u"\\prj\\XB.ZPP"));            // keeps B.ZPP too: "B.ZPP" lies inside it
  list.AddTail(Packet(u"\\Prj\\RGM_FB\\KEEP.DAT"));  // differs in case: does not keep it
  EXPECT_FALSE(RemoveStaleProjectFiles(list));
  EXPECT_TRUE(root_.Exists("PRJ/B.ZPP"));
  // Neither A.ZPP nor XA.ZPP lies inside the listed name XB.ZPP, so both go.
  EXPECT_FALSE(root_.Exists("PRJ/A.ZPP"));
  EXPECT_FALSE(root_.Exists("PRJ/XA.ZPP"));
  EXPECT_FALSE(root_.Exists("PRJ/RGM_FB/KEEP.DAT"));
}

TEST_F(ProjectCleanUpTest, EmptyOrForeignListsTouchNothing) {
  CD_CObList empty;
  EXPECT_FALSE(RemoveStaleProjectFiles(empty));
  CD_CObList foreign;
  // The first entry is not a packet, which stops the clean-up altogether: B.ZPP survives although
  // the packet after it lists only A.ZPP.
  foreign.AddTail(new CStringList);
  foreign.AddTail(Packet(u"\\Prj\\A.ZPP"));
  EXPECT_FALSE(RemoveStaleProjectFiles(foreign));
  EXPECT_TRUE(root_.Exists("PRJ/B.ZPP"));
  RefreshDiffers(foreign, 6221);  // the foreign entry is passed over, the packet compared
  EXPECT_EQ(static_cast<CD_CBackupFile*>(*std::next(foreign.begin()))->differs, 1);
}

TEST_F(PacketListTest, RefreshDiffersLeavesMarkedPacketsAlone) {
  root_.MakeFile("f.txt", "abc");
  SetModified(u"\\f.txt", 1'000'000'000);
  CD_CObList list;
  CD_CBackupFile* same = Packet(u"\\f.txt");
  same->modificationTime = 1'000'000'000;
  same->size = 3;
  // Matches the file in time and size just as the first packet does, so a new comparison would
  // give 0. Keeping the value 1 shows that a marked packet is skipped.
  CD_CBackupFile* flagged = Packet(u"\\f.txt");
  flagged->modificationTime = 1'000'000'000;
  flagged->size = 3;
  flagged->differs = 1;
  CD_CBackupFile* missing = Packet(u"\\gone.txt");
  std::u16string umlaut = u"\\\xFFE4.txt";  // a sign-extended 8-bit umlaut
  // The path has to be repaired to U+00E4 before the comparison. Otherwise the file, stored on the
  // host under the UTF-8 bytes C3 A4, would not be found and the packet would be marked like the
  // missing one.
  CD_CBackupFile* repaired = Packet(umlaut);
  repaired->modificationTime = 1'000'000'000;
  repaired->size = 3;
  list.AddTail(same);
  list.AddTail(flagged);
  // A null entry must be passed over without ending the walk; the packets after it are checked
  // too.
  list.AddTail(nullptr);
  list.AddTail(missing);
  list.AddTail(repaired);
  root_.MakeFile("\xC3\xA4.txt", "abc");
  SetModified(u"\\\u00E4.txt", 1'000'000'000);
  RefreshDiffers(list, 6221);
  EXPECT_EQ(same->differs, 0);
  EXPECT_EQ(flagged->differs, 1);
  EXPECT_EQ(flagged->targetPath, u"\\f.txt");
  EXPECT_EQ(missing->differs, 1);
  EXPECT_EQ(repaired->targetPath, u"\\\u00E4.txt");
  EXPECT_EQ(repaired->differs, 0);
}

TEST_F(PacketListTest, PausesComeFromTheProfile) {
  PacketPauses pauses = ReadPacketPauses();
  EXPECT_EQ(pauses.contentsMs, 0);
  EXPECT_EQ(pauses.listMs, 0);
  EXPECT_EQ(pauses.compareMs, 0);
  // Replaces the fixture's profile, so two keys are now absent and fall back to 10, while the
  // negative value -3 is raised to 0.
  root_.MakeFile("ORVELA6.INI", "[SYS_REMOTE]\r\nFILEPauseList=-3\r\n");
  pauses = ReadPacketPauses();
  EXPECT_EQ(pauses.contentsMs, 10);
  EXPECT_EQ(pauses.listMs, 0);
  EXPECT_EQ(pauses.compareMs, 10);
}

}  // namespace
