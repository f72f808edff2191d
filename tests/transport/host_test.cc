/*
 * Checks how the host routes messages, first without a transport and then through one that records
 * its traffic. A message is a four-byte service id, low byte first, followed by a serialized
 * object. HostTest passes such messages straight to the receive entry point, while the transport
 * test captures what the host sends and feeds the object back in as received data. In both,
 * CountService shows what reached a service. The last test uses the object stream functions
 * without a host.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app/service_assembly.h"
#include "cd_tools/containers.h"
#include "core/object_stream.h"
#include "core/serialize.h"
#include "core/service_host.h"
#include "tests/transport/service_fixture.h"
#include "transport/transport.h"

namespace {

// A host without transport ("INI-Fehler" names no device) with a counter
// service; messages are handed to it directly.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host = MakeServiceHost(true, u"INI-Fehler", [this](ServiceHost& h) {
      auto count = std::make_unique<CountService>(&h);
      // The pointer is taken before the move empties count. The host then owns the service, so
      // counter may be used only while the host lives.
      counter = count.get();
      h.AdoptService(std::move(count));
    });
  }
  int Deliver(uint32_t id, const CObject* object) {
    CMemFile stream;
    // Only the low byte of the id is filled in, so Deliver suits ids up to 255.
    uint8_t envelope[4] = {static_cast<uint8_t>(id), 0, 0, 0};
    stream.Write(envelope, 4);
    CD_CSerialize context;
    ObjectToFile(stream, object, &context);
    return ServiceHost::OnTransportReceive(host.get(), stream, nullptr);
  }

  std::unique_ptr<ServiceHost> host;
  CountService* counter = nullptr;
};

TEST_F(HostTest, BuiltInServicesAreRegisteredAndDoubleRegistrationFails) {
  EXPECT_NE(host->FindService(kSystemDataServiceId), nullptr);
  EXPECT_NE(host->FindService(kLogServiceId), nullptr);
  const ServiceRegistration* first = host->FindService(kCountServiceId);
  ASSERT_NE(first, nullptr);
  // RegisterService takes the owning pointer by reference, which lets a refused record stay with
  // the caller.
  auto second = std::make_unique<ServiceRegistration>(ServiceRegistration{kCountServiceId});
  EXPECT_FALSE(host->RegisterService(second));
  EXPECT_NE(second, nullptr);  // the caller keeps a refused record
  EXPECT_EQ(host->FindService(kCountServiceId), first);
  std::unique_ptr<ServiceRegistration> none;
  EXPECT_FALSE(host->RegisterService(none));
}

TEST_F(HostTest, HostWithoutTransportSendsNothing) {
  EXPECT_EQ(host->GetTransport(), nullptr);
  CD_CDWordArray a;
  EXPECT_EQ(host->SendObject(u"PC1", kCountServiceId, &a), 0);
}

TEST_F(HostTest, KeptObjectOutlivesTheCallAndUnknownIdIsDropped) {
  CD_CDWordArray a;
  a.Add(17);
  EXPECT_EQ(Deliver(kCountServiceId, &a), 1);
  ASSERT_EQ(counter->kept.size(), 1u);
  // Deliver's stream and context are gone by now, so reading the value shows that the kept object
  // doesn't depend on them.
  EXPECT_EQ(static_cast<CD_CDWordArray*>(counter->kept[0].get())->values()[0], 17u);
  EXPECT_EQ(Deliver(99, &a), 0);
  EXPECT_EQ(Deliver(kCountServiceId, nullptr), 0);  // a null reference is no message
  // The count is still 1, so neither dropped message reached the service.
  EXPECT_EQ(counter->count.load(), 1);
  CMemFile shortStream;
  // Two bytes can't hold the four-byte id, so the message is refused before any object is read.
  shortStream.Write("\x08\x00", 2);
  EXPECT_EQ(ServiceHost::OnTransportReceive(host.get(), shortStream, nullptr), 0);
}

// A transport that keeps what the host sends and counts starts and stops.
class KeepingTransport : public Transport {
 public:
  struct Sent {
    std::u16string target;
    std::vector<uint8_t> bytes;
  };
  // The references point at the test's own variables, so the results can still be read after the
  // host has destroyed the transport. Those variables must outlive it.
  KeepingTransport(std::vector<Sent>& sent, int& starts, int& stops)
      : Transport(1, u""), sent_(sent), starts_(starts), stops_(stops) {}
  int Start() override { return ++starts_; }
  int Stop() override { return ++stops_; }
  int Send(std::u16string_view target, std::unique_ptr<CMemFile> stream) override {
    // The bytes are copied because the stream is owned by this call and freed when it returns.
    const uint8_t* p = stream->GetBuffer();
    sent_.push_back({std::u16string(target), {p, p + stream->GetLength()}});
    return 1;
  }

 private:
  std::vector<Sent>& sent_;
  int& starts_;
  int& stops_;
};

TEST(HostOverTransportTest, SendsThroughItAndHandsWhatItDeliversToTheServices) {
  std::vector<KeepingTransport::Sent> sent;
  int starts = 0;
  int stops = 0;
  CountService* counter = nullptr;
  auto transport = std::make_unique<KeepingTransport>(sent, starts, stops);
  // Ownership moves to the host below, so this pointer is valid only until the host is reset.
  KeepingTransport* raw = transport.get();
  auto host = MakeServiceHost(true, std::move(transport), [&](ServiceHost& h) {
    auto count = std::make_unique<CountService>(&h);
    counter = count.get();
    h.AdoptService(std::move(count));
  });
  EXPECT_EQ(host->GetTransport(), raw);
  // The transport has already been started, once, by the time the host is returned.
  EXPECT_EQ(starts, 1);
  EXPECT_NE(host->FindService(kSystemDataServiceId), nullptr);

  CD_CDWordArray a;
  a.Add(0x01020304);
  // Four different bytes make the order visible: 0x0A0B0C0D must go out as 0D 0C 0B 0A. No service
  // needs this id, since sending doesn't look for one here.
  ASSERT_EQ(host->SendObject(u"PC1", 0x0A0B0C0D, &a), 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, u"PC1");
  ASSERT_GE(sent[0].bytes.size(), 8u);
  const std::vector<uint8_t> envelope(sent[0].bytes.begin(), sent[0].bytes.begin() + 4);
  EXPECT_EQ(envelope, (std::vector<uint8_t>{0x0D, 0x0C, 0x0B, 0x0A}));
  // The array's only value ends the stream, so it can be checked without knowing how the class is
  // tagged.
  const std::vector<uint8_t> value(sent[0].bytes.end() - 4, sent[0].bytes.end());
  EXPECT_EQ(value, (std::vector<uint8_t>{0x04, 0x03, 0x02, 0x01}));

  CMemFile message;
  // The id is replaced by the counter's, and the object bytes after offset 4 are reused unchanged,
  // making this a round trip through the host.
  uint8_t id[4] = {kCountServiceId, 0, 0, 0};
  message.Write(id, 4);
  message.Write(sent[0].bytes.data() + 4, sent[0].bytes.size() - 4);
  EXPECT_EQ(raw->DeliverReceived(message, nullptr), 1);
  ASSERT_EQ(counter->kept.size(), 1u);
  EXPECT_EQ(static_cast<CD_CDWordArray*>(counter->kept[0].get())->values()[0], 0x01020304u);

  // Destroying the host must stop the transport exactly once.
  host.reset();
  EXPECT_EQ(stops, 1);
}

TEST(ObjectStreamTest, DirectCopyAndFailures) {
  CD_CDWordArray from, to;
  from.Add(1);
  from.Add(2);
  EXPECT_TRUE(CopyObjectDirect(from, to, nullptr));
  EXPECT_EQ(to.values(), from.values());
  CMemFile truncated;
  truncated.Write("\xFF\xFF\x00\x00\x0E\x00", 6);
  // Writing left the position at the end. Without the rewind the read would fail for lack of any
  // data, not because the object breaks off.
  truncated.SeekToBegin();
  EXPECT_EQ(FileToObject(truncated, nullptr), nullptr);
  CMemFile direct;
  EXPECT_TRUE(ObjectToFileDirect(direct, from, nullptr));
  EXPECT_EQ(direct.GetLength(), 2u + 8u);  // count and two values, no class tag
}

}  // namespace
