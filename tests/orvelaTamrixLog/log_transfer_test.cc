// Listing and fetching log files, on the device's own file system; and the
// whole road over loopback: a client logs, a viewer watches online and then
// fetches the file that holds the records.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/service_assembly.h"
#include "cd_tools/path_text.h"
#include "core/service_host.h"
#include "orvelaTamrixLog/LogCliLib/LogCmd.h"
#include "orvelaTamrixLog/LogSrv.h"
#include "orvelaTamrixLog/log_field.h"
#include "platform/devicefs.h"
#include "platform/text.h"
#include "station/station_client.h"
#include "tests/support/temp_dir.h"
#include "transport/tcp_transport.h"

// Stands outside the unnamed namespace, so it has external linkage and can be called from another
// source file.
void RegisterClassesForTests() { RegisterLogCmdClasses(); }

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

// Copies by length and not up to a terminator, so zero bytes in the content would be kept.
std::string Bytes(CD_CBackupFile& packet) {
  const CD_CMemFile& c = packet.content;
  return std::string(reinterpret_cast<const char*>(c.GetBuffer()), c.GetLength());
}

class LogTransferTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::SetDeviceRoot(root_.path()));
    // Modul0=255 sets all eight bits of the mask for module 0, the module the flush test logs to.
    std::ofstream(root_ / "ORVELA6.INI", std::ios::binary)
        << "[SYS_REMOTE]\r\nModul0=255\r\nLOGLogUpdateTime=3600000\r\n";
    std::filesystem::create_directory(root_ / "LOG");
    server().Buffer().RemoveAll();
    server().ClearHeaderCacheForTesting();
    // Runs last, when the device root, the settings file and the LOG directory are all in place.
    server().LoadParams();
  }
  void TearDown() override {
    // The host goes first, while the temporary directory still exists; clearing the buffer
    // afterwards also removes whatever was logged during the shutdown.
    host_.reset();
    server().Buffer().RemoveAll();
  }
  static LogServer& server() { return *LogServer::Instance(); }
  // Binary mode writes the bytes as given, so sizes and line ends in the tests are exact on any
  // platform.
  void Write(const std::string& name, const std::string& data) {
    std::ofstream(root_ / ("LOG/" + name), std::ios::binary) << data;
  }
  // Runs the command directly, without a connection. Execute must return true even for a refused
  // file, so callers look at Succeeded(), and the number given to the request must come back
  // unchanged.
  std::unique_ptr<CLogGetFile> Get(std::u16string name) {
    auto get = std::make_unique<CLogGetFile>(0x1234, std::move(name));
    bool del = true;
    EXPECT_TRUE(get->Execute(nullptr, &del, nullptr));
    EXPECT_EQ(get->Value(), 0x1234u);
    return get;
  }

  TempDir root_;
  std::unique_ptr<ServiceHost> host_;
};

TEST_F(LogTransferTest, AnEmptyDirectoryGivesAFailedEmptyList) {
  CLogGetFileInfo info(9);
  bool del = true;
  // Finding nothing is not an error of the execution: the call returns true and only Succeeded()
  // tells that the list is empty.
  EXPECT_TRUE(info.Execute(nullptr, &del, nullptr));
  EXPECT_FALSE(info.Succeeded());
  EXPECT_TRUE(info.Files().IsEmpty());
  EXPECT_EQ(info.Value(), 9u);
}

TEST_F(LogTransferTest, TheListCarriesEveryLogFileWithoutItsBytes) {
  Write("LOG240305140709.TXT", "one\r\n");
  Write("LOG240305140710.TXT", "two\r\n");
  Write("OTHER.TXT", "not a log\r\n");
  CLogGetFileInfo info(9);
  bool del = true;
  info.Execute(nullptr, &del, nullptr);
  EXPECT_TRUE(info.Succeeded());
  std::vector<std::u16string> names;
  for (CObject* o : info.Files()) {
    auto* packet = dynamic_cast<CD_CBackupFile*>(o);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->content.GetLength(), 0u);
    // Three letters and CR LF make 5. The size is filled in although the content stays empty.
    EXPECT_EQ(packet->size, 5u);
    names.push_back(packet->sourcePath);
  }
  // The order in which a directory is read is not fixed, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::u16string>{u"\\LOG\\LOG240305140709.TXT",
                                                u"\\LOG\\LOG240305140710.TXT"}));
}

TEST_F(LogTransferTest, AFileComesWholeAndNamesWithADirectoryPartAreRefused) {
  Write("LOG240305140709.TXT", "01\tL\tline\r\n");
  auto got = Get(u"LOG240305140709.TXT");
  EXPECT_TRUE(got->Succeeded());
  EXPECT_EQ(Bytes(got->File()), "01\tL\tline\r\n");
  EXPECT_EQ(got->File().sourcePath, u"\\LOG\\LOG240305140709.TXT");

  // The last name has no directory part but no such file exists. It is answered just like the
  // others, with neither content nor path.
  for (std::u16string name : {u"..\\ORVELA6.INI", u"../ORVELA6.INI", u"\\ORVELA6.INI",
                              u"LOG\\x.TXT", u"..", u".", u"", u"LOG240305140799.TXT"}) {
    auto refused = Get(name);
    EXPECT_FALSE(refused->Succeeded()) << platform::WideToUtf8(name);
    EXPECT_EQ(refused->File().content.GetLength(), 0u) << platform::WideToUtf8(name);
    EXPECT_EQ(refused->File().sourcePath, u"") << platform::WideToUtf8(name);
  }
}

TEST_F(LogTransferTest, OnlyLogFilesOfTheFolderAreServed) {
  // This file does lie in the LOG directory, so its name alone is the reason for the refusal. The
  // lower-case log name is accepted, which shows that the comparison ignores case.
  Write("NOTES.TXT", "not a log\r\n");
  Write("log240305140709.txt", "a log\r\n");
  EXPECT_FALSE(Get(u"NOTES.TXT")->Succeeded());
  EXPECT_FALSE(Get(u"ORVELA6.INI")->Succeeded());
  EXPECT_TRUE(Get(u"log240305140709.txt")->Succeeded());
}

TEST_F(LogTransferTest, AFileReadWhileTheWriterFlushesEndsWithACompleteLine) {
  host_ = MakeServiceHost(true, u"DEVICE=NONE;");
  std::atomic<bool> done{false};
  // Writes 40 * 500 = 20000 records and flushes after each 500, so the reads below fall between
  // and during flushes.
  std::thread producer([&] {
    for (int round = 0; round < 40; ++round) {
      for (int i = 0; i < 500; ++i) server().LogText(0, u"a record of some length to write");
      server().FlushNow();
    }
    done = true;
  });
  int reads = 0;
  while (!done) {
    std::u16string current = server().CurrentFile();
    // There is no current file until the writer has opened one.
    if (current.empty()) continue;
    auto got = Get(FileNameOf(current));
    if (!got->Succeeded()) continue;
    std::string data = Bytes(got->File());
    // Without two bytes the subtraction below would wrap around, and substr would throw.
    ASSERT_GE(data.size(), 2u);
    EXPECT_EQ(data.substr(data.size() - 2), "\r\n");
    ++reads;
  }
  producer.join();
  // Makes sure that the loop has really checked a file and did not just skip every round.
  EXPECT_GT(reads, 0);
}

TEST_F(LogTransferTest, AClientLogsAViewerWatchesAndFetchesTheFile) {
  // Port 0 lets the system pick a free port, which ListeningPort() then reports. The cast to
  // TcpTransport relies on the device named in this string.
  host_ = MakeServiceHost(true, u"DEVICE=TCP/IP;PORT=0;TIMEOUT=2;");
  auto* tcp = static_cast<TcpTransport*>(host_->GetTransport());
  StationClient client, viewer;
  ASSERT_TRUE(client.Connect(SockAddr(kLoopback, tcp->ListeningPort())));
  ASSERT_TRUE(client.Identify(u"PLANT"));
  ASSERT_TRUE(viewer.Connect(SockAddr(kLoopback, tcp->ListeningPort())));
  ASSERT_TRUE(viewer.Identify(u"VIEWER"));
  ASSERT_TRUE(viewer.SendObject(kLogServiceId, CLogOnlinelog(true, 100, 1)));
  ASSERT_TRUE(client.SendObject(kLogServiceId, CLogCliConnect(u"Plant", 200, 2)));
  CLogRecList records;
  for (int i = 0; i < 3; ++i) {
    auto r = std::make_unique<CLogRec>(0x0A000005, uint64_t{200} << 32 | 2, 1, 0xFF);
    // The three texts differ in their last digit, so the order of arrival can be checked: valve 0,
    // valve 1, valve 2.
    r->AddField(CLogField::Make(39, u"valve " + std::u16string(1, char16_t(u'0' + i))));
    records.AddTail(std::move(r));
  }
  ASSERT_TRUE(client.SendObject(kLogServiceId, CLogDaten(records)));
  // Sent behind the records on the same connection. Waiting for the answer keeps the flush below
  // from running ahead of them.
  ASSERT_TRUE(client.SendObject(kLogServiceId, CLogGetCliList(1)));
  ASSERT_NE(client.ReceiveObject(20000), nullptr);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The viewer has a connection of its own, so the client's answer says nothing about its
  // subscription. Flushing before it is in place could leave the viewer without the records.
  while (server().SubscriberCount() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(server().SubscriberCount(), 1u);
  server().FlushNow();

  std::vector<std::u16string> seen;
  while (seen.size() < 3) {
    auto o = viewer.ReceiveObject(20000);
    auto* push = dynamic_cast<CLogNewOnlineData*>(o.get());
    ASSERT_NE(push, nullptr);
    // Pushes without a record and records of other hosts are passed over; only those with the
    // client's host address count.
    if (push->Record() != nullptr && push->Record()->GetHost() == 0x0A000005u) {
      seen.push_back(push->Record()->FindField(39)->GetText());
    }
  }
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"valve 0", u"valve 1", u"valve 2"}));

  ASSERT_TRUE(viewer.SendObject(kLogServiceId, CLogGetFileInfo(5)));
  std::unique_ptr<CObject> o;
  // Online pushes may still arrive ahead of the answer, so objects of other types are dropped. A
  // null result ends the wait and fails the assertion below.
  while ((o = viewer.ReceiveObject(20000)) != nullptr &&
         dynamic_cast<CLogGetFileInfo*>(o.get()) == nullptr) {
  }
  auto* info = dynamic_cast<CLogGetFileInfo*>(o.get());
  ASSERT_NE(info, nullptr);
  ASSERT_TRUE(info->Succeeded());
  ASSERT_EQ(info->Files().GetCount(), 1u);
  auto* listed = static_cast<CD_CBackupFile*>(info->Files().GetHead());
  // The list gives a path such as \LOG\name, but a request with a directory part is refused, so
  // only the file name is sent.
  ASSERT_TRUE(viewer.SendObject(kLogServiceId, CLogGetFile(6, FileNameOf(listed->sourcePath))));
  while ((o = viewer.ReceiveObject(20000)) != nullptr &&
         dynamic_cast<CLogGetFile*>(o.get()) == nullptr) {
  }
  auto* file = dynamic_cast<CLogGetFile*>(o.get());
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(file->Succeeded());
  EXPECT_EQ(file->Value(), 6u);
  std::string data = Bytes(file->File());
  // The tab before and the CR LF after each text show that it stands whole, as the last field of
  // its line.
  for (const char* text : {"\tvalve 0\r\n", "\tvalve 1\r\n", "\tvalve 2\r\n"}) {
    EXPECT_NE(data.find(text), std::string::npos) << text;
  }
}

}  // namespace
