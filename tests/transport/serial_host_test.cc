// A station and a service host talking over a pseudo-terminal: requests go
// through the host's dispatch to a small echo service and back.
#include <gtest/gtest.h>

#include "app/service_assembly.h"
#include "core/collections.h"
#include "core/service_host.h"
#include "station/serial_link.h"
#include "tests/transport/serial_fixture.h"

namespace {

constexpr uint32_t kEchoServiceId = 7;

// Sends every object it receives back to the peer under its own id.
class EchoService : public ServiceBase {
 public:
  explicit EchoService(ServiceHost* host) : ServiceBase(host, kEchoServiceId) {}
  int OnServerMessage(CObject* object, bool* /*deleteObject*/, Connection* sender) override {
    EXPECT_EQ(sender, nullptr);
    return host()->SendObject(u"", kEchoServiceId, object);
  }
};

class SerialHostTest : public SerialLineTest {
 protected:
  void SetUp() override {
    SerialLineTest::SetUp();
    host_ = MakeServiceHost(true, u"DEVICE=SERIELL;PORT=COM1;TIMEOUT=1;", [](ServiceHost& host) {
      host.AdoptService(std::make_unique<EchoService>(&host));
    });
    link_ = std::make_unique<SerialLink>(std::move(peer_), 5000);
  }
  void TearDown() override {
    host_.reset();
    SerialLineTest::TearDown();
  }

  // The echo of a list of texts, or an empty list when none came.
  std::vector<std::u16string> Echo(const std::vector<std::u16string>& texts) {
    CStringList list;
    for (const auto& text : texts) list.AddTail(text);
    std::vector<SerialMessage> replies;
    if (!link_->Exchange(MakeMessage(kEchoServiceId, list), 10000, replies)) return {};
    EXPECT_EQ(replies.size(), 1u);
    uint32_t id = 0;
    std::unique_ptr<CObject> object = ReadMessage(replies.at(0), &id);
    EXPECT_EQ(id, kEchoServiceId);
    auto* echoed = dynamic_cast<CStringList*>(object.get());
    if (echoed == nullptr) return {};
    return {echoed->items().begin(), echoed->items().end()};
  }

  std::unique_ptr<ServiceHost> host_;
  std::unique_ptr<SerialLink> link_;
};

TEST_F(SerialHostTest, TheHostOpensItsLineTwiceAndAnswersRequests) {
  EXPECT_EQ(PortsAsked(), (std::vector<int>{1, 1})) << "construction and the host's Start";
  EXPECT_EQ(Echo({u"hello", u"panel"}), (std::vector<std::u16string>{u"hello", u"panel"}));
  // A message over several records each way, then a short one again.
  std::u16string big(3000, u'\u00e4');
  EXPECT_EQ(Echo({big}), std::vector<std::u16string>{big});
  EXPECT_EQ(Echo({u"again"}), std::vector<std::u16string>{u"again"});
}

TEST(SerialMessageTest, EnvelopeIsTheServiceIdThenTheObject) {
  CStringList list;
  list.AddTail(u"A");
  SerialMessage message = MakeMessage(0x01020304, list);
  ASSERT_GE(message.size(), 6u);
  EXPECT_EQ((Bytes(message.begin(), message.begin() + 6)),
            (Bytes{0x04, 0x03, 0x02, 0x01, 0xFF, 0xFF}));
  uint32_t id = 0;
  auto object = ReadMessage(message, &id);
  EXPECT_EQ(id, 0x01020304u);
  ASSERT_NE(dynamic_cast<CStringList*>(object.get()), nullptr);
  EXPECT_EQ(ReadMessage(Bytes{1, 2, 3}, &id), nullptr);
  EXPECT_EQ(ReadMessage(Bytes{1, 2, 3, 4, 9, 9}, &id), nullptr);
}

}  // namespace
