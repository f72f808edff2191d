/*
 * Checks how a CD_CBackupFile packet and its CD_CMemFile content are archived, loaded from a
 * device file, compared with one and saved, and what a save does when the packet carries an
 * install action. The layout tests send packets through Store, LoadFields and LoadObject and hold
 * them against bytes built by hand, so a change on the storing or the loading side shows up. The
 * file tests work on device paths such as \prj\A.ZPP and look at the result through the host
 * directory behind root_. InstallActionTest swaps the process-wide process starter and component
 * registrar for the life of a test, while the last two tests run real scripts.
 */
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "admin/component_commands.h"
#include "core/archive.h"
#include "orvelaTamrixLog/LogSrv.h"
#include "orvelaTamrixLog/log_field.h"
#include "orvelaTamrixLog/log_rec.h"
#include "platform/diskfile.h"
#include "platform/host_services.h"
#include "platform/process.h"
#include "platform/text.h"
#include "tests/cd_tools/packet_fixture.h"

// Fontconfig keeps allocations of the fonts it scanned for the life of the
// process and loses some on its failure paths; they are the library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

using Bytes = std::vector<uint8_t>;

// With asObject the archive puts a class header before the fields, the form LoadObject expects.
// Without it the bytes are the bare fields, the form LoadFields reads; the two must not be mixed.
Bytes Store(CObject& object, bool asObject) {
  CMemFile file;
  Archive ar(file, Archive::kStore);
  if (asObject) {
    ar.WriteObject(&object);
  } else {
    object.Serialize(ar);
  }
  // Closed before the buffer is read, so that whatever the archive may still hold has reached the
  // file.
  ar.Close();
  return Bytes(file.GetBuffer(), file.GetBuffer() + file.GetLength());
}

// Reads the fields of a packet (no class tag) from `bytes`.
void LoadFields(const Bytes& bytes, CObject& into) {
  CMemFile file;
  file.Write(bytes.data(), bytes.size());
  // Writing left the position at the end; without the rewind the archive would find no bytes to
  // load.
  file.SeekToBegin();
  Archive ar(file, Archive::kLoad);
  into.Serialize(ar);
}

// The archive creates the packet from the class header and the caller owns it. Input that ends too
// early throws ArchiveError, which EveryPrefixFails relies on.
std::unique_ptr<CD_CBackupFile> LoadObject(const Bytes& bytes) {
  CMemFile file;
  file.Write(bytes.data(), bytes.size());
  file.SeekToBegin();
  Archive ar(file, Archive::kLoad);
  return ar.ReadObjectAs<CD_CBackupFile>();
}

void Append(Bytes& bytes, std::initializer_list<uint8_t> more) {
  bytes.insert(bytes.end(), more.begin(), more.end());
}

// Replaces the content but leaves packet.size as it was, so a test can announce one size and carry
// another.
void SetContent(CD_CBackupFile& packet, std::string_view bytes) {
  packet.content.Clear();
  packet.content.Write(bytes.data(), bytes.size());
}

// Goes by the file's length, not by a terminator, so content with zero bytes in it is compared
// whole.
std::string ContentOf(CD_CMemFile& content) {
  return std::string(reinterpret_cast<const char*>(content.GetBuffer()), content.GetLength());
}

// Takes a host path, not a device path. A file that cannot be opened gives an empty string, so the
// callers assert that the result is not empty before they use it.
std::string HostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- CD_CMemFile ----

TEST(MemFileTest, ArchivedBytes) {
  CD_CMemFile empty;
  EXPECT_EQ(Store(empty, false), (Bytes{0x00, 0x00, 0x00, 0x00}));
  CD_CMemFile three;
  three.Write("abc", 3);
  EXPECT_EQ(Store(three, false), (Bytes{0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c'}));

  CD_CMemFile back;
  LoadFields(Bytes{0x03, 0x00, 0x00, 0x00, 'x', 'y', 'z'}, back);
  EXPECT_EQ(ContentOf(back), "xyz");
  // Loading leaves the position at the start, so the content can be read next without a seek.
  EXPECT_EQ(back.GetPosition(), 0u);
}

TEST(MemFileTest, HostileLengthFailsBeforeAllocating) {
  // In turn: 0xFFFFFFFF bytes announced with one present, 4 announced with three present,
  // 0x80000000 announced with none, and a length field that ends after two of its four bytes.
  const Bytes cases[] = {
      {0xFF, 0xFF, 0xFF, 0xFF, 'a'},
      {0x04, 0x00, 0x00, 0x00, 'a', 'b', 'c'},
      {0x00, 0x00, 0x00, 0x80},
      {0x01, 0x00},
  };
  for (const Bytes& bytes : cases) {
    CD_CMemFile file;
    EXPECT_THROW(LoadFields(bytes, file), ArchiveError) << bytes.size();
    // An exception alone would not show that the order is right. A buffer sized from the announced
    // length would be 2 or 4 GiB in two of the cases, far over this bound.
    EXPECT_LE(file.GetBufferSize(), 4096u);
  }
}

TEST(MemFileTest, GrowthStepDoublesAtEveryGrowth) {
  CD_CMemFile file;
  file.Write("a", 1);
  EXPECT_EQ(file.GetGrowBytes(), 2048u);
  EXPECT_EQ(file.GetBufferSize(), 2048u);
  // One byte more than the 2048 allocated forces a growth. The step doubles to 4096 first and is
  // then added, which gives 6144 rather than 4096.
  file.SetLength(2049);
  EXPECT_EQ(file.GetGrowBytes(), 4096u);
  EXPECT_EQ(file.GetBufferSize(), 2048u + 4096u);
  // The new length is 20000 over the 6144 allocated. Two steps of 8192 add 16384, which is too
  // little, so three are added at once; the step itself doubles once for the whole growth, not
  // once per step added.
  file.SetLength(6144 + 20000);  // three steps of 8192
  EXPECT_EQ(file.GetGrowBytes(), 8192u);
  EXPECT_EQ(file.GetBufferSize(), 6144u + 3 * 8192u);
  file.SetLength(10);  // shrinking does not grow
  EXPECT_EQ(file.GetGrowBytes(), 8192u);
}

// ---- CD_CBackupFile layout ----

CD_CBackupFile& SamplePacket(CD_CBackupFile& p, std::u16string mark) {
  // These values and the bytes in SampleFields describe the same packet; a change to one needs the
  // same change in the other.
  p.sourcePath = u"S";
  p.targetPath = u"T";
  p.arguments = u"";
  p.formatMark = std::move(mark);
  p.differs = 1;
  p.action = 2;
  // More than 16 bits can hold, so that the two layouts give different results, and unrelated to
  // the two bytes of content below.
  p.size = 70000;
  p.creationTime = 1;
  p.modificationTime = 2;
  p.accessTime = 3;
  p.attributes = 0x21;
  SetContent(p, "hi");
  return p;
}

// The expected bytes of SamplePacket, in field order. A string is FF FE FF, a count of characters
// and then two bytes for each, low byte first; an empty string stops after a count of 0.
Bytes SampleFields(bool wideSize) {
  Bytes b;
  Append(b, {0xFF, 0xFE, 0xFF, 0x01, 'S', 0x00});
  Append(b, {0xFF, 0xFE, 0xFF, 0x01, 'T', 0x00});
  Append(b, {0xFF, 0xFE, 0xFF, 0x00});
  // The format mark comes before the size and decides its width: "1" means four bytes, an empty
  // mark means two. A reader must therefore have the mark before it reaches the size.
  if (wideSize) {
    Append(b, {0xFF, 0xFE, 0xFF, 0x01, '1', 0x00});
  } else {
    Append(b, {0xFF, 0xFE, 0xFF, 0x00});
  }
  // The fields differs = 1 and action = 2, two bytes each.
  Append(b, {0x01, 0x00, 0x02, 0x00});
  if (wideSize) {
    Append(b, {0x70, 0x11, 0x01, 0x00});  // 70000
  } else {
    Append(b, {0x70, 0x11});  // 70000 mod 65536 = 4464
  }
  // Creation, modification and access time take four bytes each, the attributes a single one.
  Append(b, {0x01, 0, 0, 0, 0x02, 0, 0, 0, 0x03, 0, 0, 0, 0x21});
  // The content brings its own four-byte length, whatever the size field above says.
  Append(b, {0x02, 0, 0, 0, 'h', 'i'});
  return b;
}

TEST(BackupFileLayoutTest, FieldsAgainstHandBuiltBytes) {
  for (bool wide : {true, false}) {
    CD_CBackupFile packet;
    EXPECT_EQ(Store(SamplePacket(packet, wide ? u"1" : u""), false), SampleFields(wide)) << wide;
    CD_CBackupFile back;
    LoadFields(SampleFields(wide), back);
    EXPECT_EQ(back.size, wide ? 70000u : 4464u);
    EXPECT_EQ(back.formatMark, wide ? u"1" : u"");
    EXPECT_EQ(back.sourcePath, u"S");
    EXPECT_EQ(back.targetPath, u"T");
    EXPECT_EQ(back.differs, 1);
    EXPECT_EQ(back.action, 2);
    EXPECT_EQ(back.modificationTime, 2u);
    EXPECT_EQ(back.attributes, 0x21);
    EXPECT_EQ(ContentOf(back.content), "hi");
    // Storing the loaded packet again must give the same bytes: the mark was loaded with it and
    // picks the same width, and the shortened 4464 fits into two bytes.
    EXPECT_EQ(Store(back, false), SampleFields(wide)) << wide;
  }
}

TEST(BackupFileLayoutTest, ObjectCarriesItsClassName) {
  CD_CBackupFile packet;
  Bytes bytes = Store(SamplePacket(packet, u"1"), true);
  // FF FF announces a class that is new to this archive, the next two bytes are its schema 0, and
  // 0E 00 is the length of the name, 14 characters.
  Bytes head{0xFF, 0xFF, 0x00, 0x00, 0x0E, 0x00};
  for (char c : std::string_view("CD_CBackupFile")) head.push_back(static_cast<uint8_t>(c));
  // An assertion, because the comparison below would run past the end of a shorter buffer.
  ASSERT_GE(bytes.size(), head.size());
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + head.size()), head);
  auto back = LoadObject(bytes);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(ContentOf(back->content), "hi");
}

TEST(BackupFileLayoutTest, EveryPrefixFails) {
  CD_CBackupFile packet;
  Bytes bytes = Store(SamplePacket(packet, u""), true);
  // From the empty input up to one byte short of the whole, so each field is cut at each of its
  // bytes. The full length is left out because it loads.
  for (size_t n = 0; n < bytes.size(); ++n) {
    Bytes prefix(bytes.begin(), bytes.begin() + n);
    EXPECT_THROW(LoadObject(prefix), ArchiveError) << n;
  }
}

TEST(BackupFileLayoutTest, HostileContentLengthIsRefused) {
  Bytes bytes = SampleFields(true);
  // Takes off the last six bytes, the four of the content length and "hi", to put a false length
  // in their place.
  bytes.resize(bytes.size() - 6);
  // The length becomes 0xFFFFFFF0, 16 below 2^32. Arithmetic in 32 bits that rounded it up to a
  // growth step would wrap round to a small number.
  Append(bytes, {0xF0, 0xFF, 0xFF, 0xFF, 'h', 'i'});
  CD_CBackupFile back;
  EXPECT_THROW(LoadFields(bytes, back), ArchiveError);
  EXPECT_LE(back.content.GetBufferSize(), 4096u);
}

TEST(BackupFileLayoutTest, TwoByteSizeKeepsTheWholeContent) {
  CD_CBackupFile packet;
  packet.formatMark = u"";
  std::string bytes(70000, '\0');
  // The pattern repeats after 256 bytes, so content that was cut or shifted by a few bytes would
  // not compare equal.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  SetContent(packet, bytes);
  packet.size = 70000;
  auto back = LoadObject(Store(packet, true));
  ASSERT_NE(back, nullptr);
  // The size field loses its upper half (70000 - 65536 = 4464), but the content is read by its own
  // length. Code that trusted size here would drop 65536 bytes.
  EXPECT_EQ(back->size, 4464u);
  EXPECT_EQ(ContentOf(back->content), bytes);
}

TEST(BackupFileLayoutTest, ResetGivesTheStartValues) {
  CD_CBackupFile packet;
  SamplePacket(packet, u"");
  packet.Reset();
  CD_CBackupFile fresh;
  // Comparing the archived bytes covers all stored fields at once, with no list of defaults to
  // keep up to date here.
  EXPECT_EQ(Store(packet, false), Store(fresh, false));
  // The start value is "1", so a packet that nobody has marked is stored with the four-byte size.
  EXPECT_EQ(packet.formatMark, u"1");
  EXPECT_EQ(packet.content.GetBuffer(), nullptr);
}

// ---- Files ----

using BackupFileTest = PacketTest;

TEST_F(BackupFileTest, LoadFromFileReadsStatusAndContent) {
  root_.MakeFile("src/Plant.zpp", "project bytes");
  SetModified(u"\\src\\Plant.zpp", 1'000'000'000);
  // No target directory leaves the target path empty, while an empty one gives the bare file name.
  // A directory that already ends in a backslash gets no second one.
  struct Case {
    std::optional<std::u16string_view> targetDir;
    std::u16string target;
  } cases[] = {{std::nullopt, u""},
               {u"\\dst", u"\\dst\\Plant.zpp"},
               {u"\\dst\\", u"\\dst\\Plant.zpp"},
               {u"", u"Plant.zpp"}};
  for (const Case& c : cases) {
    CD_CBackupFile packet;
    ASSERT_TRUE(packet.LoadFromFile(u"\\src\\Plant.zpp", c.targetDir, true, 2, u"/s"));
    EXPECT_EQ(packet.sourcePath, u"\\src\\Plant.zpp");
    EXPECT_EQ(packet.targetPath, c.target);
    EXPECT_EQ(packet.size, 13u);
    EXPECT_EQ(packet.modificationTime, 1'000'000'000u);
    EXPECT_EQ(packet.action, 2);
    EXPECT_EQ(packet.arguments, u"/s");
    EXPECT_EQ(ContentOf(packet.content), "project bytes");
  }
  // With the third argument false the status is still read, so size is 13, but the content stays
  // empty.
  CD_CBackupFile without;
  ASSERT_TRUE(without.LoadFromFile(u"\\src\\Plant.zpp", std::nullopt, false, 0, std::nullopt));
  EXPECT_EQ(without.size, 13u);
  EXPECT_EQ(without.content.GetLength(), 0u);
  EXPECT_FALSE(without.LoadFromFile(u"\\src\\missing", std::nullopt, true, 0, std::nullopt));
}

TEST_F(BackupFileTest, HostNameReplacesTheFirstMarkOnly) {
  std::u16string host = platform::LocalHostName();
  ASSERT_FALSE(host.empty());
  // The mark is matched in upper case only, and a second one in the same path stays as text.
  EXPECT_EQ(SubstituteHostName(u"\\%COMPUTERNAME%\\%COMPUTERNAME%.txt"),
            u"\\" + host + u"\\%COMPUTERNAME%.txt");
  EXPECT_EQ(SubstituteHostName(u"\\%computername%\\a"), u"\\%computername%\\a");

  CD_CBackupFile packet;
  packet.targetPath = u"\\%COMPUTERNAME%\\a.txt";
  SetContent(packet, "x");
  // Without an argument the packet's own targetPath is used, and the host name is put in on the
  // way to the disk.
  ASSERT_TRUE(packet.SaveToFile());
  EXPECT_EQ(root_.Read(U8(host) + "/a.txt"), "x");
}

TEST_F(BackupFileTest, SaveWritesContentNotTheAnnouncedSize) {
  CD_CBackupFile packet;
  SetContent(packet, "four");
  // Announces nearly 4 GiB while the content holds four bytes; the content decides what is
  // written.
  packet.size = 0xFFFFFFFF;
  packet.modificationTime = 1'200'000'000;
  packet.attributes = platform::kAttrReadOnly;
  ASSERT_TRUE(packet.SaveToFile(u"\\new\\deep\\f.txt"));
  EXPECT_EQ(packet.targetPath, u"\\new\\deep\\f.txt");
  EXPECT_EQ(packet.content.GetLength(), 0u);  // consumed
  EXPECT_EQ(root_.Read("new/deep/f.txt"), "four");
  CFileStatus status;
  ASSERT_TRUE(GetFileStatus(u"\\new\\deep\\f.txt", status));
  EXPECT_EQ(status.modificationTime, 1'200'000'000u);
  // The mask cuts off 0x20 and the bits above it, so an archive bit on the new file does not
  // matter here.
  EXPECT_EQ(status.attribute & 0x1F, platform::kAttrReadOnly);

  // A read-only target is replaced all the same.
  CD_CBackupFile again;
  SetContent(again, "five!");
  again.attributes = 0;
  ASSERT_TRUE(again.SaveToFile(u"\\new\\deep\\f.txt"));
  EXPECT_EQ(root_.Read("new/deep/f.txt"), "five!");
  // A single entry shows that the second save replaced the file and left no temporary one beside
  // it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_.Host("new/deep")), {}), 1);
}

TEST_F(BackupFileTest, ZppDeletesItsBldCompanion) {
  // Upper case on the host, while the save below names plant.zpp in lower case: the companion is
  // found whatever its case. OTHER.BLD shows that the base name has to match too.
  root_.MakeFile("prj/PLANT.BLD", "old build");
  root_.MakeFile("prj/OTHER.BLD", "other build");
  CD_CBackupFile packet;
  SetContent(packet, "new plant");
  ASSERT_TRUE(packet.SaveToFile(u"\\prj\\plant.zpp"));
  EXPECT_FALSE(root_.Exists("prj/PLANT.BLD"));
  EXPECT_TRUE(root_.Exists("prj/OTHER.BLD"));
  EXPECT_EQ(root_.Read("prj/plant.zpp"), "new plant");

  // The base name matches here, but a .txt target deletes nothing.
  root_.MakeFile("prj/X.BLD", "keep");
  CD_CBackupFile text;
  SetContent(text, "t");
  ASSERT_TRUE(text.SaveToFile(u"\\prj\\X.txt"));
  EXPECT_TRUE(root_.Exists("prj/X.BLD"));
}

// The service stores a message's files inside one batch, which puts them in
// place at its end: the outcome must be that of storing them one by one, in
// the message's order, however many there are.
TEST_F(BackupFileTest, AMessageStoredInABatchEndsAsStoredOneByOne) {
  root_.MakeFile("msg/PLANT.BLD", "old build");
  root_.MakeFile("msg/kept.txt", "old");
  struct Step {
    std::u16string target;
    std::string content;
  };
  std::vector<Step> steps;
  // Forty files are more than the 32 that may be staged at one time, so some have to be put in
  // place while the message is still being stored.
  for (int i = 0; i < 40; ++i) {
    steps.push_back({u"\\msg\\f" + platform::Utf8ToWide(std::to_string(i)) + u".dat",
                     "file " + std::to_string(i)});
  }
  steps.push_back({u"\\msg\\Same.txt", "first"});
  steps.push_back({u"\\MSG\\SAME.TXT", "second"});  // the same file, spelled otherwise
  steps.push_back({u"\\msg\\KEPT.TXT", "replaced"});
  steps.push_back({u"\\msg\\plant.bld", "new build"});
  steps.push_back({u"\\msg\\plant.zpp", "plant"});  // deletes the build stored just before
  {
    // The batch is not passed to SaveToFile; saves made while it exists join it by themselves. It
    // has to be declared before the first save.
    platform::DirectorySyncBatch batch;
    for (const Step& step : steps) {
      CD_CBackupFile packet;
      SetContent(packet, step.content);
      packet.modificationTime = 1'300'000'000;
      ASSERT_TRUE(packet.SaveToFile(step.target)) << platform::WideToUtf8(step.target);
      EXPECT_LE(batch.Staged(), 32u);
    }
    // Called explicitly so that its result can be checked. The files are read only after the batch
    // has ended.
    ASSERT_TRUE(batch.SyncAll().ok());
  }
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(root_.Read("msg/f" + std::to_string(i) + ".dat"), "file " + std::to_string(i));
  }
  // The later content wins under the name the first save gave the file. A second entry SAME.TXT
  // would also upset the count below.
  EXPECT_EQ(root_.Read("msg/Same.txt"), "second");
  EXPECT_EQ(root_.Read("msg/kept.txt"), "replaced");
  EXPECT_EQ(root_.Read("msg/plant.zpp"), "plant");
  EXPECT_FALSE(root_.Exists("msg/PLANT.BLD"));
  // 40 + Same.txt + kept.txt + plant.zpp, and no temporary file left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_.Host("msg")), {}), 43);
  CFileStatus status;
  // The last of the numbered files, to show that the packet's time survives being staged.
  ASSERT_TRUE(GetFileStatus(u"\\msg\\f39.dat", status));
  EXPECT_EQ(status.modificationTime, 1'300'000'000u);
}

TEST_F(BackupFileTest, InterruptedWriteLeavesTheOldFile) {
  root_.MakeFile("prj/A.ZPP", "previous project");
  CD_CBackupFile packet;
  SetContent(packet, std::string(256 * 1024, 'n'));
  // The file size limit cuts the write short as a full disk would.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of SIGXFSZ ends the process. With the signal ignored, the write over the
  // limit fails with an error that SaveToFile can report.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // A quarter of the 256 KiB of content, so the write starts well and then breaks off.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  bool saved = packet.SaveToFile(u"\\prj\\A.ZPP");
  // The limit holds for the whole process, so it is lifted before any check can write output, and
  // before the signal gets its old handler back.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(saved);
  // The old project survives because the target changes only after the new content has been
  // written in full.
  EXPECT_EQ(root_.Read("prj/A.ZPP"), "previous project");
  EXPECT_EQ(packet.content.GetLength(), 0u);  // consumed once the write started
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_.Host("prj")), {}), 1);
}

TEST_F(BackupFileTest, FailureBeforeTheWriteKeepsTheContent) {
  // A plain file where the path below needs a directory, which makes creating that directory fail.
  root_.MakeFile("file", "x");
  CD_CBackupFile packet;
  SetContent(packet, "abc");
  EXPECT_FALSE(packet.SaveToFile(u"\\file\\under\\a.txt"));  // the directory cannot exist
  // Compare with an interrupted write, which uses the content up. A save that fails before writing
  // leaves it whole, so the same packet can be saved again.
  EXPECT_EQ(ContentOf(packet.content), "abc");
  EXPECT_FALSE(packet.SaveToFile(u"\\..\\escape.txt"));
  EXPECT_EQ(ContentOf(packet.content), "abc");
  EXPECT_FALSE(std::filesystem::exists(root_.Outside("../escape.txt")));
}

TEST_F(BackupFileTest, SaveWaitsForAReaderOfTheTarget) {
  root_.MakeFile("f.txt", "old");
  auto reader = std::make_unique<CD_CFile>();
  ASSERT_TRUE(reader->Open(u"\\f.txt", kModeRead));
  std::atomic<bool> released{false};
  // Holds the file open for two retry pauses, so the first attempt meets an open target. A save
  // that gave up at once would fail, and one that ignored the reader could finish with released
  // still false.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * CD_CFile::kRetryPauseMs));
    // Set before the file is closed, so a save that had to wait for the close finds the flag
    // already true.
    released = true;
    reader->Close();
  });
  CD_CBackupFile packet;
  SetContent(packet, "new");
  bool saved = packet.SaveToFile(u"\\f.txt");
  // The thread refers to reader and released on this stack and must end before they do.
  releaser.join();
  EXPECT_TRUE(saved);
  EXPECT_TRUE(released);
  EXPECT_EQ(root_.Read("f.txt"), "new");
}

TEST_F(BackupFileTest, CompareWithFileTimesAndSizes) {
  root_.MakeFile("c.txt", "12345");
  const uint32_t t = 1'100'000'000;
  // fileOffset is the file's time minus the packet's, in seconds. Up to 4 either way counts as
  // equal, 5 does not. A different size counts only from peer 5500 on: size 6 against 5 bytes
  // gives 0 for peer 5499 and 1 for 5500. The time counts for the lower peers as well, as the last
  // row shows.
  struct Case {
    int64_t fileOffset;
    uint32_t packetSize;
    uint32_t peer;
    uint16_t differs;
  } cases[] = {
      {0, 5, 6221, 0},  {4, 5, 6221, 0}, {-4, 5, 6221, 0}, {5, 5, 6221, 1},
      {-5, 5, 6221, 1}, {0, 6, 6221, 1}, {0, 6, 5400, 0},  {0, 6, 5500, 1},
      {0, 6, 5499, 0},  {4, 6, 6221, 1}, {5, 5, 5400, 1},
  };
  for (const Case& c : cases) {
    SetModified(u"\\c.txt", static_cast<uint32_t>(t + c.fileOffset));
    CD_CBackupFile packet;
    packet.targetPath = u"\\c.txt";
    packet.modificationTime = t;
    packet.size = c.packetSize;
    packet.CompareWithFile(c.peer);
    EXPECT_EQ(packet.differs, c.differs)
        << "offset " << c.fileOffset << " size " << c.packetSize << " peer " << c.peer;
    EXPECT_EQ(packet.IsDifferent(), c.differs != 0);
  }
  CD_CBackupFile missing;
  missing.targetPath = u"\\missing.txt";
  // A target that does not exist counts as different, so it will not be passed over as up to date.
  missing.CompareWithFile(6221);
  EXPECT_EQ(missing.differs, 1);
}

// ---- Install actions ----

class RecordingProcesses : public platform::Processes {
 public:
  // Holds copies, because the views handed to Start need not outlive the call.
  struct Started {
    std::u16string image;
    std::u16string arguments;
    bool shell;
  };
  bool Snapshot(std::vector<platform::ProcessEntry>*) override { return false; }
  bool Modules(uint32_t, std::vector<platform::ModuleEntry>*) override { return false; }
  std::unique_ptr<platform::ProcessHandle> Open(uint32_t, uint32_t, int32_t* error) override {
    *error = platform::kErrorProcessNotFound;
    return nullptr;
  }
  // Notes the request and then refuses it. Under this fake a save that gets as far as starting a
  // program returns false, although the file itself has been written.
  std::unique_ptr<platform::ProcessHandle> Start(std::u16string_view image,
                                                 std::u16string_view commandLine,
                                                 const platform::StartOptions& options,
                                                 int32_t* error) override {
    started.push_back(
        {std::u16string(image), std::u16string(commandLine), options.runAsShellScript});
    *error = platform::kErrorProgramNotFound;
    return nullptr;  // reported as a failed start
  }
  uint32_t CurrentProcessId() override { return 1; }

  std::vector<Started> started;
};

class InstallActionTest : public PacketTest {
 protected:
  // Both settings are global to the process. The registrar is set to the real function, so a test
  // that wants none has to take it out itself.
  InstallActionTest() {
    platform::SetProcessesForTesting(&processes_);
    SetComponentRegistrar(&RegisterComponentFile);
  }
  // processes_ dies with the fixture, so the global pointer to it has to be taken back here.
  ~InstallActionTest() override {
    SetComponentRegistrar(nullptr);
    platform::SetProcessesForTesting(nullptr);
  }

  // Builds a new packet for each call, since a save uses up the content of the old one.
  bool Save(std::u16string_view target, uint16_t action, std::string_view bytes,
            std::u16string_view arguments = u"") {
    CD_CBackupFile packet;
    SetContent(packet, bytes);
    packet.action = action;
    packet.arguments = arguments;
    return packet.SaveToFile(target);
  }

  RecordingProcesses processes_;
};

TEST_F(InstallActionTest, ExecuteStartsTheTargetWithItsArguments) {
  // The extension decides, in any case: .exe, .com and .bat start, and .bat alone goes through the
  // shell. Another extension, or an action other than execute, only stores the file, and that save
  // succeeds.
  struct Case {
    std::u16string target;
    uint16_t action;
    bool starts;
    bool shell;
  } cases[] = {
      {u"\\Temp\\setup.exe", kActionExecute, true, false},
      {u"\\Temp\\SETUP.EXE", kActionExecute, true, false},
      {u"\\Temp\\tool.Com", kActionExecute, true, false},
      {u"\\Temp\\run.bat", kActionExecute, true, true},
      {u"\\Temp\\run.BAT", kActionExecute, true, true},
      {u"\\Temp\\notes.txt", kActionExecute, false, false},
      {u"\\Temp\\setup.exe", kActionNone, false, false},
      {u"\\Temp\\setup.exe", kActionRegister, false, false},
  };
  for (const Case& c : cases) {
    // Cleared for each row, so that started[0] belongs to the row being checked.
    processes_.started.clear();
    bool saved = Save(c.target, c.action, "program", u"/s");
    ASSERT_EQ(processes_.started.size(), c.starts ? 1u : 0u) << U8(c.target);
    // The fake cannot start anything, which fails the save.
    EXPECT_EQ(saved, !c.starts) << U8(c.target);
    if (!c.starts) continue;
    EXPECT_EQ(processes_.started[0].image, c.target);
    EXPECT_EQ(processes_.started[0].arguments, u"/s");
    EXPECT_EQ(processes_.started[0].shell, c.shell) << U8(c.target);
  }
}

// Stored as data (0644 under the usual mask), a program could never start.
TEST_F(InstallActionTest, AProgramToStartMayBeRunByWhoeverMayReadIt) {
  // The save fails because the fake refuses the start, but by then the file is in place with its
  // final mode.
  ASSERT_FALSE(Save(u"\\Temp\\setup.exe", kActionExecute, "program"));
  auto perms = std::filesystem::status(root_.Host("Temp/setup.exe")).permissions();
  using P = std::filesystem::perms;
  // Compares pairs instead of one fixed mode, so the test holds under different masks: 0755
  // passes, and so does 0750, where others may neither read nor run it.
  for (auto [read, exec] :
       {std::pair{P::owner_read, P::owner_exec}, std::pair{P::group_read, P::group_exec},
        std::pair{P::others_read, P::others_exec}}) {
    EXPECT_EQ((perms & read) != P::none, (perms & exec) != P::none);
  }
  EXPECT_NE(perms & P::owner_exec, P::none);
  // Files without an action stay data.
  ASSERT_TRUE(Save(u"\\Temp\\data.exe", kActionNone, "program"));
  EXPECT_EQ(std::filesystem::status(root_.Host("Temp/data.exe")).permissions() & P::owner_exec,
            P::none);
}

TEST_F(InstallActionTest, AFailedStartIsLoggedWithItsReason) {
  LogServer& log = *LogServer::Instance();
  // The log server is shared by the whole process, so the mask is kept and put back. Emptying the
  // buffer first makes sure the texts come from this save.
  const uint8_t mask = log.Params().ModuleMask(kModuleGeneral);
  log.Params().SetModuleMask(kModuleGeneral, 0xFF);
  log.Buffer().RemoveAll();
  EXPECT_FALSE(Save(u"\\Temp\\setup.exe", kActionExecute, "program"));
  std::vector<std::u16string> texts;
  log.Buffer().ForEach([&](const CLogRec& r) {
    if (const CLogField* f = r.FindField(kFieldIdDiagnostic)) texts.push_back(f->GetText());
  });
  log.Buffer().RemoveAll();
  log.Params().SetModuleMask(kModuleGeneral, mask);
  // The fake starter answers "program file missing".
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      u"Cannot start program: \\Temp\\setup.exe (the program file is missing)"),
            texts.end());
}

TEST_F(InstallActionTest, ALibraryIsNotRegisteredWithoutARegistrar) {
  // The test library creates the file named by this variable when it is registered; the file's
  // presence is the proof that its code ran.
  setenv("ORV_TEST_MARKER", root_.Host("registered").c_str(), 1);
  const std::string library = HostFile(ORV_REG_ENTRY_OK);
  ASSERT_FALSE(library.empty());
  // Takes out the registrar that the fixture put in. The save must then fail rather than report a
  // library as registered.
  SetComponentRegistrar(nullptr);
  EXPECT_FALSE(Save(u"\\Prj\\a.dll", kActionRegister, library));
  EXPECT_FALSE(root_.Exists("registered"));
}

TEST_F(InstallActionTest, RegisterByExtensionInAnyCase) {
  setenv("ORV_TEST_MARKER", root_.Host("registered").c_str(), 1);
  const std::string library = HostFile(ORV_REG_ENTRY_OK);
  ASSERT_FALSE(library.empty());
  for (std::u16string target : {u"\\Prj\\a.dll", u"\\Prj\\B.DLL", u"\\Prj\\c.Ocx"}) {
    // The marker of the round before would make this one pass without any registration.
    std::filesystem::remove(root_.Host("registered"));
    EXPECT_TRUE(Save(target, kActionRegister, library)) << U8(target);
    EXPECT_TRUE(root_.Exists("registered")) << U8(target);
  }
  std::filesystem::remove(root_.Host("registered"));
  EXPECT_TRUE(Save(u"\\Prj\\d.dll", kActionNone, library));
  EXPECT_FALSE(root_.Exists("registered"));
  // The extension asks for registration but the bytes cannot be loaded, so the save reports
  // failure.
  EXPECT_FALSE(Save(u"\\Prj\\e.dll", kActionRegister, "not a library"));
  unsetenv("ORV_TEST_MARKER");

  // With an extension that has nothing to register, the action is passed over and the save
  // succeeds.
  EXPECT_TRUE(Save(u"\\Prj\\x.txt", kActionRegister, "text"));
  EXPECT_TRUE(processes_.started.empty());
}

TEST_F(InstallActionTest, FontsJoinTheFontTable) {
  const char* kSystemFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  if (!std::filesystem::exists(kSystemFont)) GTEST_SKIP() << "no font to copy";
  const std::string font = HostFile(kSystemFont);
  EXPECT_TRUE(Save(u"\\Fonts\\b.ttf", kActionRegister, font));
  EXPECT_TRUE(Save(u"\\Fonts\\C.TTF", kActionRegister, font));
  // A font that cannot be read fails the save in either extension, while the same bytes without an
  // action are stored as plain data.
  EXPECT_FALSE(Save(u"\\Fonts\\junk.ttf", kActionRegister, "no font here"));
  EXPECT_FALSE(Save(u"\\Fonts\\junk.FON", kActionRegister, "no font here"));
  EXPECT_TRUE(Save(u"\\Fonts\\junk.ttf", kActionNone, "no font here"));
}

// A program started by its install action finds the files its message
// brought before it in place.
TEST_F(PacketTest, AProgramStartedInABatchFindsTheFilesBeforeIt) {
  // Based on PacketTest, not InstallActionTest, because the script really has to run.
  platform::DirectorySyncBatch batch;
  CD_CBackupFile data;
  SetContent(data, "payload");
  ASSERT_TRUE(data.SaveToFile(u"\\Temp\\data.txt"));
  CD_CBackupFile program;
  // The relative paths work because the script runs in the device root. It writes under a
  // temporary name and renames at the end, so the loop below cannot see a half-written seen.txt.
  SetContent(program, "cat Temp/data.txt > seen.tmp && mv seen.tmp seen.txt\n");
  program.action = kActionExecute;
  ASSERT_TRUE(program.SaveToFile(u"\\Temp\\setup.bat"));
  // Waits up to 200 times 50 ms, ten seconds in all, and stops as soon as the file appears.
  for (int i = 0; i < 200 && !root_.Exists("seen.txt"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Read before SyncAll, so data.txt must have been put in place by the start of the program, not
  // by the end of the batch.
  EXPECT_EQ(root_.Read("seen.txt"), "payload");
  EXPECT_TRUE(batch.SyncAll().ok());
}

TEST_F(PacketTest, BatchArgumentsReachTheScriptAsData) {
  CD_CBackupFile packet;
  SetContent(packet, "printf '%s|%s' \"$1\" \"$2\" > out.txt\n");
  packet.action = kActionExecute;
  // Quotes hold the first argument together and blanks part the rest, so $2 is "$(touch" and
  // "pwned2)" is a third argument. If a shell evaluated the text, the files pwned or pwned2 would
  // appear.
  packet.arguments = u"\"x; touch pwned\" $(touch pwned2)";
  ASSERT_TRUE(packet.SaveToFile(u"\\Temp\\run.bat"));
  // The script runs detached; give it time to write.
  for (int i = 0; i < 200 && root_.Read("out.txt").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(root_.Read("out.txt"), "x; touch pwned|$(touch");
  EXPECT_FALSE(root_.Exists("pwned"));
  EXPECT_FALSE(root_.Exists("pwned2"));
}

}  // namespace
