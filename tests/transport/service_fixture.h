// A service host on an ephemeral loopback port with an echo service, and
// helpers to reach it through the station library and read the log texts.
#ifndef TESTS_TRANSPORT_SERVICE_FIXTURE_H_
#define TESTS_TRANSPORT_SERVICE_FIXTURE_H_

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cd_tools/containers.h"
#include "core/service_host.h"
#include "platform/devicefs.h"
#include "station/station_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "transport/tcp_transport.h"

constexpr uint32_t kEchoServiceId = 7;
constexpr uint32_t kCountServiceId = 8;
constexpr uint32_t kLoopbackAddress = 0x7F000001;

// Sends every object back to the connection it came from, under its own id.
class EchoService : public ServiceBase {
 public:
  explicit EchoService(ServiceHost* host) : ServiceBase(host, kEchoServiceId) {}
  int OnServerMessage(CObject* object, bool*, Connection* sender) override {
    return host()->SendObject(sender->GetName(), kEchoServiceId, object);
  }
};

// Counts messages; keeps every object it is given.
class CountService : public ServiceBase {
 public:
  explicit CountService(ServiceHost* host) : ServiceBase(host, kCountServiceId) {}
  int OnServerMessage(CObject* object, bool* deleteObject, Connection*) override {
    kept.emplace_back(object);
    *deleteObject = false;
    ++count;
    return 1;
  }
  std::atomic<int> count{0};
  std::vector<std::unique_ptr<CObject>> kept;  // written by one connection at a time in tests
};

// Drains the log server's buffer; returns the texts of the records taken.
std::vector<std::u16string> TakeLogTexts();
bool LogContains(const std::vector<std::u16string>& texts, std::u16string_view part);

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override { host.reset(); }

  TcpTransport& Transport() { return *static_cast<TcpTransport*>(host->GetTransport()); }
  SockAddr Address() { return SockAddr(kLoopbackAddress, Transport().ListeningPort()); }
  std::unique_ptr<StationClient> Station(std::u16string_view name);
  // One echo round trip of a small array; true when the same values came back.
  bool Echo(StationClient& station, uint32_t value);

  TempDir root_;  // the device root, with the profile; outlives the host
  std::unique_ptr<ServiceHost> host;
  CountService* counter = nullptr;
  std::u16string connection = u"DEVICE=TCP/IP;PORT=0;TIMEOUT=2;";
};

#endif  // TESTS_TRANSPORT_SERVICE_FIXTURE_H_
