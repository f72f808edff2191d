/*
 * Checks opening, sharing, retrying and replacing of files under the fixture's root folder.
 * CDiskFile tries an open once and reports a sharing violation straight away, whereas CD_CFile
 * pauses and tries again, so tests use the first to prove that a lock is held and the second to
 * prove that waiting works. Other threads, a forked process and a fake clock supply the cases
 * where a lock is released late or not at all. The last tests cover temporary files that replace a
 * target by renaming, and the folder syncs collected for them.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/cd_tools/packet_fixture.h"
#include "tests/support/fake_clock.h"

namespace {

using DiskFileTest = PacketTest;

// Opens for writing but keeps the existing bytes, and admits no other opener while it is held.
constexpr uint32_t kWriteExclusive = kModeWrite | kModeNoTruncate | kShareExclusive;

TEST_F(DiskFileTest, ExclusiveHolderRefusesEveryOtherOpenWithSharingViolation) {
  root_.MakeFile("f.bin", "data");
  CD_CFile holder;
  ASSERT_TRUE(holder.Open(u"\\f.bin", kWriteExclusive));
  // Covers reading and writing, with and without a wish to share: the holder's exclusive mode
  // decides, not the flags of the newcomer.
  const uint32_t others[] = {kModeRead | kShareDenyNone, kModeRead | kShareExclusive,
                             kModeReadWrite | kShareDenyNone, kWriteExclusive};
  for (uint32_t flags : others) {
    // A CD_CFile here would go through all its retries for each set of flags before it failed.
    CDiskFile other;
    FileError error(FileError::kGeneric);
    EXPECT_FALSE(other.Open(u"\\f.bin", flags, &error)) << flags;
    EXPECT_EQ(error.cause(), FileError::kSharingViolation) << flags;
  }
}

TEST_F(DiskFileTest, ReadersShareAndKeepAWriterOut) {
  root_.MakeFile("f.bin", "data");
  CD_CFile first, second;
  // Read-only access opens deny-none whatever sharing the flags ask for.
  ASSERT_TRUE(first.Open(u"\\f.bin", kModeRead | kShareExclusive));
  ASSERT_TRUE(second.Open(u"\\f.bin", kModeRead | kShareExclusive));
  CDiskFile writer;
  FileError error(FileError::kGeneric);
  EXPECT_FALSE(writer.Open(u"\\f.bin", kWriteExclusive, &error));
  EXPECT_EQ(error.cause(), FileError::kSharingViolation);
  char buffer[8] = {};
  // Asks for 8 bytes and gets the 4 that exist. A short read at the end of the file is no error.
  EXPECT_EQ(second.Read(buffer, sizeof buffer), 4u);
  EXPECT_EQ(std::string(buffer, 4), "data");
}

TEST_F(DiskFileTest, FailuresOtherThanSharingReturnAtOnce) {
  root_.MakeDir("dir");
  // These go through the retrying class on purpose. None of the causes can pass by waiting, so
  // each open has to fail without a pause, and the cause tells the caller why.
  struct Case {
    std::u16string path;
    uint32_t flags;
    FileError::Cause cause;
  } cases[] = {
      {u"\\missing.bin", kModeRead, FileError::kFileNotFound},
      {u"\\no\\such\\dir\\f.bin", kModeWrite | kModeCreate, FileError::kFileNotFound},
      {u"\\dir", kModeRead, FileError::kAccessDenied},
      {u"C:\\f.bin", kModeRead, FileError::kBadPath},
      {u"\\..\\outside.bin", kModeWrite | kModeCreate, FileError::kBadPath},
  };
  for (const Case& c : cases) {
    CD_CFile file;
    FileError error(FileError::kGeneric);
    EXPECT_FALSE(file.Open(c.path, c.flags, &error)) << U8(c.path);
    EXPECT_EQ(error.cause(), c.cause) << U8(c.path);
  }
  EXPECT_FALSE(root_.Exists("../outside.bin"));
}

TEST_F(DiskFileTest, CreateEmptiesOnlyOnceTheLockIsHeld) {
  root_.MakeFile("f.bin", "old content");
  {
    CD_CFile reader;
    ASSERT_TRUE(reader.Open(u"\\f.bin", kModeRead));
    CDiskFile writer;
    EXPECT_FALSE(writer.Open(u"\\f.bin", kModeWrite | kModeCreate));
    // The create flag would empty the file, but the reader still holds it. Emptying before the
    // lock was won would have destroyed the content for a writer that is then refused.
    EXPECT_EQ(root_.Read("f.bin"), "old content");
  }
  CD_CFile writer;
  ASSERT_TRUE(writer.Open(u"\\f.bin", kModeWrite | kModeCreate));
  writer.Write("new", 3);
  writer.Close();
  EXPECT_EQ(root_.Read("f.bin"), "new");
}

TEST_F(DiskFileTest, OpenWaitsUntilAnotherThreadLetsGo) {
  root_.MakeFile("f.bin", "data");
  auto holder = std::make_unique<CD_CFile>();
  ASSERT_TRUE(holder->Open(u"\\f.bin", kWriteExclusive));
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    // Three pauses keep the lock long enough for the reader to be refused and try again.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * CD_CFile::kRetryPauseMs));
    // Set before Close, so a reader that gets in after the release is sure to find it true.
    released = true;
    holder->Close();
  });
  CD_CFile reader;
  FileError error(FileError::kGeneric);
  bool opened = reader.Open(u"\\f.bin", kModeRead, &error);
  releaser.join();
  EXPECT_TRUE(opened) << error.cause();
  EXPECT_TRUE(released);
}

TEST_F(DiskFileTest, OpenGivesUpAfterAThousandPausesOfATenthSecond) {
  root_.MakeFile("f.bin", "data");
  CD_CFile holder;
  ASSERT_TRUE(holder.Open(u"\\f.bin", kWriteExclusive));
  // Has to exist before the reader's open, whose pauses then go to this clock. The holder never
  // lets go, so all the retries are used up.
  FakeClock clock;
  CD_CFile reader;
  FileError error(FileError::kGeneric);
  EXPECT_FALSE(reader.Open(u"\\f.bin", kModeRead, &error));
  EXPECT_EQ(error.cause(), FileError::kSharingViolation);
  // One pause before each retry: 100 s in all on the clock, none of it waited.
  EXPECT_EQ(clock.Sleeps(), 1000u);
  EXPECT_EQ(clock.SleptMs(), 100'000u);
}

TEST_F(DiskFileTest, OpenWaitsUntilAnotherProcessLetsGo) {
  root_.MakeFile("f.bin", "data");
  // The child reports over this pipe that it holds the lock. Without it the parent might open the
  // file first and the test would prove nothing.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CD_CFile holder;
    char byte = holder.Open(u"\\f.bin", kWriteExclusive) ? 1 : 0;
    (void)!write(ready[1], &byte, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * CD_CFile::kRetryPauseMs));
    // Leaves without running destructors, so the holder is not closed by its own code.
    _exit(0);  // the lock goes with the process
  }
  // With the parent's copy of the write end closed, a child that dies early makes the read below
  // return 0 instead of blocking for good.
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  ASSERT_EQ(byte, 1);
  // One attempt without retries, to show that the lock holds across processes before the waiting
  // open is tried.
  CDiskFile once;
  FileError error(FileError::kGeneric);
  EXPECT_FALSE(once.Open(u"\\f.bin", kModeRead, &error));
  EXPECT_EQ(error.cause(), FileError::kSharingViolation);

  CD_CFile reader;
  EXPECT_TRUE(reader.Open(u"\\f.bin", kModeRead, &error)) << error.cause();
  int status = 0;
  // Collects the child, so that no zombie process stays behind, and checks that it ended normally.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(DiskFileTest, StreamOperationsOnTheFile) {
  CD_CFile file;
  ASSERT_TRUE(file.Open(u"\\s.bin", kModeReadWrite | kModeCreate));
  file.Write("abcdef", 6);
  EXPECT_EQ(file.GetLength(), 6u);
  // Two back from the end of six bytes is position 4, which Seek returns.
  EXPECT_EQ(file.Seek(-2, CFile::kEnd), 4u);
  char two[2];
  EXPECT_EQ(file.Read(two, 2), 2u);
  EXPECT_EQ(std::string(two, 2), "ef");
  EXPECT_EQ(file.GetPosition(), 6u);
  file.SetLength(3);
  EXPECT_EQ(file.GetLength(), 3u);
  try {
    // Position -10 does not exist. Unlike Open, which returns false, Seek reports its failure by
    // throwing.
    file.Seek(-10, CFile::kBegin);
    ADD_FAILURE() << "a seek before the start must fail";
  } catch (const FileError& error) {
    EXPECT_EQ(error.cause(), FileError::kBadSeek);
  }
}

TEST_F(DiskFileTest, TemporaryFileGoesUnlessRenamed) {
  root_.MakeFile("d/t.bin", "old");
  {
    platform::DiskFile temp;
    ASSERT_TRUE(temp.CreateTemporaryBeside(u"\\d\\t.bin").ok());
    ASSERT_TRUE(temp.Write("new", 3).ok());
  }
  // The temporary object went out of scope without a rename, so the target keeps its old bytes and
  // the new file is gone.
  EXPECT_EQ(root_.Read("d/t.bin"), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_.Host("d")), {}), 1);
  platform::DiskFile temp;
  ASSERT_TRUE(temp.CreateTemporaryBeside(u"\\d\\t.bin").ok());
  ASSERT_TRUE(temp.Write("new", 3).ok());
  ASSERT_TRUE(temp.RenameOver(u"\\d\\t.bin").ok());
  // After the rename the temporary file is the target itself, so closing must no longer delete it.
  temp.Close();
  EXPECT_EQ(root_.Read("d/t.bin"), "new");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_.Host("d")), {}), 1);
}

TEST_F(DiskFileTest, RenamesInABatchLeaveEachFolderToOneSync) {
  // A failed ASSERT in here leaves the lambda and not the test, so the counts and the read below
  // still run.
  auto replace = [](std::u16string_view path) {
    platform::DiskFile temp;
    platform::FsResult r = temp.CreateTemporaryBeside(path);
    ASSERT_TRUE(r.ok()) << platform::WideToUtf8(platform::DescribeResult(r));
    ASSERT_TRUE(temp.Write("x", 1).ok());
    ASSERT_TRUE(temp.RenameOver(path).ok());
  };
  root_.MakeFile("a/keep", "");
  root_.MakeFile("b/keep", "");
  platform::DirectorySyncBatch outer;
  replace(u"\\a\\1.bin");
  {
    platform::DirectorySyncBatch inner;
    // While the inner batch lives it collects the renames, and the outer one does not see them.
    // Folder a gets two renames here but is listed once.
    replace(u"\\a\\2.bin");
    replace(u"\\a\\3.bin");
    replace(u"\\b\\1.bin");
    EXPECT_EQ(inner.Pending(), 2u);  // a and b, once each
    EXPECT_TRUE(inner.SyncAll().ok());
    EXPECT_EQ(inner.Pending(), 0u);
  }
  replace(u"\\b\\2.bin");
  // Folder a comes from 1.bin, renamed before the inner batch began, and b from the rename just
  // above.
  EXPECT_EQ(outer.Pending(), 2u);  // the inner batch is gone: renames count here again
  EXPECT_EQ(root_.Read("a/3.bin"), "x");
}

}  // namespace
