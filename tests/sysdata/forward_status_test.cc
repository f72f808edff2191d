// The log forwarder's status (service 0x101, kind 2) from a running service
// host with its log server: off, on with the collector away, on and
// connected, and who gets an answer.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "core/logging.h"
#include "core/service_ids.h"
#include "sysdata/forward_status.h"
#include "tests/support/program_run.h"
#include "tests/support/wait.h"
#include "tests/sysdata/sysdata_fixture.h"

namespace {

using Numbers = std::map<std::u16string, uint32_t>;

// Starts a service host on a written profile, asks for the forwarder's status over a station
// connection and compares the record that comes back; a last test feeds hand-built records to
// ReadForwardStatus without any service. The fixture tests share one order: write the profile,
// start the service, connect a station, ask. AskStatus fetches one answer, and NumbersOf turns its
// parallel Names and Values lists into a map, so that the checks do not depend on their order.
// States that take time to appear are polled, and the reply that ended the wait is the one
// examined.
class ForwardStatusTest : public SysDataFixture {
 protected:
  // The status answer, or null when an identify sent after the request is
  // answered first (the request got none).
  std::unique_ptr<CD_CSysSystem_Data> AskStatus(StationClient& pc, uint32_t echo = 77) {
    auto request = Request(kForwardStatus);
    request->Echo = echo;
    if (!pc.SendObject(kFolderListingServiceId, *request)) return nullptr;
    // The identify is an end marker: its answer arrives in place of a missing status, so the
    // caller need not sit out the receive timeout. This relies on answers coming in request order.
    if (!pc.SendObject(kSystemDataServiceId, *Request(kIdentify))) return nullptr;
    uint32_t id = 0;
    auto reply = pc.ReceiveObject(10000, &id);
    if (id != kFolderListingServiceId) return nullptr;
    // Left unread, this answer would be the first thing the next AskStatus on the connection
    // receives, and that call would return null.
    pc.ReceiveObject(10000);  // the identify's answer
    return std::unique_ptr<CD_CSysSystem_Data>(dynamic_cast<CD_CSysSystem_Data*>(reply.release()));
  }
  // Pairs entries by index up to the shorter list. A repeated name keeps its last value, and a
  // caller's lookup with [] reads an absent name as 0.
  static Numbers NumbersOf(const CD_CSysSystem_Data& reply) {
    Numbers numbers;
    for (size_t i = 0; i < reply.Names.GetSize() && i < reply.Values.GetSize(); ++i) {
      numbers[reply.Names.GetAt(i)] = reply.Values.GetAt(i);
    }
    return numbers;
  }
  // The text ends inside [LOGFORWARD], so section holds bare entry lines, each with its own line
  // end.
  void ForwardTo(const std::string& section) {
    // Module 6 carries the records the test logs.
    WriteProfile("[SYS_REMOTE]\r\nModul6=255\r\nLOGLogUpdateTime=100\r\n[LOGFORWARD]\r\n" +
                 section);
  }
};

TEST_F(ForwardStatusTest, OffByDefaultAndAnsweredWithoutThePassword) {
  WriteProfile("[TRANSPASS]\r\nKEY=secret\r\n");
  StartService();
  auto pc = Station();
  // Reading the status, like reading the log, needs no password.
  auto reply = AskStatus(*pc, 1234);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Kind, 2u);
  EXPECT_EQ(reply->Echo, 1234u);
  EXPECT_EQ(reply->Status, 0u);
  EXPECT_EQ(reply->Text1, u"");
  EXPECT_EQ(reply->Text2, u"TCP");
  EXPECT_EQ(reply->Text3, u"");
  EXPECT_EQ(reply->Text4, u"");
  EXPECT_EQ(reply->Text5, u"");
  // Comparing the whole map also catches a name that is missing or one too many.
  const Numbers defaults = {{u"PORT", 514},           {u"FACILITY", 16}, {u"LEVELS", 0xFF},
                            {u"MODULES", 0xFFFFFFFF}, {u"QUEUEMB", 16},  {u"CONNECTED", 0},
                            {u"WAITING", 0},          {u"DROPPED", 0},   {u"SENT", 0}};
  EXPECT_EQ(NumbersOf(*reply), defaults);
  // Other kinds on the id stay unanswered.
  auto other = Request(3);
  ASSERT_TRUE(pc->SendObject(kFolderListingServiceId, *other));
  EXPECT_TRUE(GetsNoReply(*pc, Request(kIdentify)));
}

TEST_F(ForwardStatusTest, ACollectorAwayLeavesRecordsWaitingAndTheErrorSaysWhy) {
  const uint16_t closed = FreePort();  // nothing listens there
  ForwardTo("HOST=127.0.0.1\r\nPORT=" + std::to_string(closed) +
            "\r\nTRANSPORT=tcp\r\nFACILITY=local3\r\nLEVELS=0x0F\r\nMODULES=0x40\r\nQUEUEMB=2\r\n");
  StartService();
  auto pc = Station();
  std::unique_ptr<CD_CSysSystem_Data> reply;
  // Each try logs another record, so the queue has something to grow by, and leaves its answer in
  // reply for the checks after the wait.
  auto waitingAndFailed = [&](uint32_t moreThan) {
    LogText(kModuleLog, u"for the collector");
    reply = AskStatus(*pc);
    return reply != nullptr && !reply->Text4.empty() && NumbersOf(*reply)[u"WAITING"] > moreThan;
  };
  ASSERT_TRUE(WaitUntil([&] { return waitingAndFailed(0); }));
  const uint32_t before = NumbersOf(*reply)[u"WAITING"];
  EXPECT_EQ(reply->Status, 1u);
  EXPECT_EQ(reply->Text1, u"127.0.0.1");
  EXPECT_EQ(reply->Text2, u"TCP");
  Numbers numbers = NumbersOf(*reply);
  EXPECT_EQ(numbers[u"PORT"], closed);
  // Syslog numbers local0 as 16, so local3 is 16 + 3 = 19.
  EXPECT_EQ(numbers[u"FACILITY"], 19u);
  EXPECT_EQ(numbers[u"LEVELS"], 0x0Fu);
  // 0x40 has only bit 6 set, the number of the module that ForwardTo switches on.
  EXPECT_EQ(numbers[u"MODULES"], 0x40u);
  EXPECT_EQ(numbers[u"QUEUEMB"], 2u);
  EXPECT_EQ(numbers[u"CONNECTED"], 0u);
  EXPECT_EQ(numbers[u"SENT"], 0u);
  std::string when(reply->Text5.begin(), reply->Text5.end());
  EXPECT_TRUE(std::regex_match(when, std::regex(R"(20\d\d-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << when;
  // More records, more waiting.
  ASSERT_TRUE(WaitUntil([&] { return waitingAndFailed(before); }));
}

TEST_F(ForwardStatusTest, ACollectorThatListensIsConnected) {
  HeldPort collector;  // takes the connection into its backlog, never reads
  ForwardTo("HOST=127.0.0.1\r\nPORT=" + std::to_string(collector.port()) + "\r\n");
  StartService();
  auto pc = Station();
  std::unique_ptr<CD_CSysSystem_Data> reply;
  ASSERT_TRUE(WaitUntil([&] {
    reply = AskStatus(*pc);
    return reply != nullptr && NumbersOf(*reply)[u"CONNECTED"] == 1;
  }));
  EXPECT_EQ(reply->Status, 1u);
  EXPECT_EQ(reply->Text4, u"");
  EXPECT_EQ(reply->Text5, u"");
}

TEST(ForwardStatusRecord, ReadsWhatItKnowsAndRefusesWhatIsNoStatus) {
  CD_CSysSystem_Data reply;
  reply.Kind = kForwardStatus;
  reply.Status = 1;
  reply.Text1 = u"collector.plant";
  // Longer than the reader keeps: of these 5000 characters lastError holds 1000.
  reply.Text4 = std::u16string(5000, u'e');
  // Any order, and names this station does not know are passed over.
  for (auto [name, value] : {std::pair{u"SENT", 9u},
                             {u"LATER", 1u},
                             {u"CONNECTED", 1u},
                             {u"PORT", 6514u},
                             {u"WAITING", 0xFFFFFFFFu}}) {
    reply.Names.Add(name);
    reply.Values.Add(value);
  }
  ForwardStatusReport report;
  ASSERT_TRUE(ReadForwardStatus(reply, report));
  EXPECT_TRUE(report.enabled);
  EXPECT_TRUE(report.connected);
  EXPECT_EQ(report.host, "collector.plant");
  EXPECT_EQ(report.port, 6514u);
  EXPECT_EQ(report.sent, 9u);
  EXPECT_EQ(report.waiting, 0xFFFFFFFFu);
  // DROPPED was not among the names sent, so it reads as 0.
  EXPECT_EQ(report.dropped, 0u);
  EXPECT_EQ(report.lastError.size(), 1000u);

  reply.Status = 2;
  EXPECT_FALSE(ReadForwardStatus(reply, report));
  // One name and no value: lists of unequal length are refused, not cut to the shorter one.
  CD_CSysSystem_Data uneven;
  uneven.Names.Add(u"PORT");
  EXPECT_FALSE(ReadForwardStatus(uneven, report));
}

}  // namespace
