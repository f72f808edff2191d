// A device root with a profile, a service host on an ephemeral loopback port
// and stations that reach it through the station library. The stand-in
// runtime and updater are installed in the root under their panel names.
#ifndef TESTS_SYSDATA_SYSDATA_FIXTURE_H_
#define TESTS_SYSDATA_SYSDATA_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/service_host.h"
#include "station/station_client.h"
#include "sysdata/main_window.h"
#include "sysdata/sysdata_records.h"
#include "tests/support/device_root.h"

class SysDataFixture : public DeviceRootTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Replaces the profile (bytes as given; lines end in CR LF).
  void WriteProfile(const std::string& text);
  std::string ReadFile(const std::string& name);
  bool Exists(const std::string& name);
  // Starts the host (after the profile is in place).
  void StartService();

  // A connected station that named itself.
  std::unique_ptr<StationClient> Station(std::u16string_view name = u"PC1");
  // A request of that kind addressed back to the station "PC1".
  static std::unique_ptr<CD_CSysSystem_Data> Request(uint32_t kind,
                                                     std::u16string_view station = u"PC1");
  // Sends the request and returns the next reply (null after 10 s).
  std::unique_ptr<CD_CSysSystem_Data> Ask(StationClient& station,
                                          const CD_CSysSystem_Data& request);
  // Sends the request, then an identify request: true when the identify
  // reply is the first to come back, so the request got no answer.
  bool GetsNoReply(StationClient& station, const CD_CSysSystem_Data& request);
  std::unique_ptr<CD_CSysSystem_Data> Ask(StationClient& station,
                                          const std::unique_ptr<CD_CSysSystem_Data>& request) {
    return Ask(station, *request);
  }
  bool GetsNoReply(StationClient& station, const std::unique_ptr<CD_CSysSystem_Data>& request) {
    return GetsNoReply(station, *request);
  }
  // A kind-1 check on the station's connection; true when it answered "TRUE".
  bool Verify(StationClient& station, std::u16string_view password);

  // The runtime, started and found.
  bool RuntimeRunning();
  void EndRuntime();

  std::unique_ptr<ServiceHost> host;
};

#endif  // TESTS_SYSDATA_SYSDATA_FIXTURE_H_
