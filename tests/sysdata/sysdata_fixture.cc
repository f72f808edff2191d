/*
 * Runs a service host in a temporary device root and talks to it over loopback TCP, the way a real
 * station does. StartService creates the host that Station connects to, so a test writes its
 * profile, starts the service, then opens stations. Ask pairs one send with one receive on a
 * station, and GetsNoReply and Verify build their checks on it.
 */
#include "tests/sysdata/sysdata_fixture.h"

#include <fstream>
#include <sstream>

#include "app/service_assembly.h"
#include "platform/process.h"
#include "sysdata/runtime_control.h"
#include "transport/tcp_transport.h"

void SysDataFixture::SetUp() {
  DeviceRootTest::SetUp();
  Install(ORV_RUNTIME_STANDIN, "ORVELARCE.exe");
  Install(ORV_UPDATER_STANDIN, "UpdateCE.exe");
}

void SysDataFixture::TearDown() {
  // The host is destroyed before the runtime is ended. Resetting a null host does nothing, so
  // tests that never start the service tear down the same way.
  host.reset();
  EndRuntime();
}

void SysDataFixture::WriteProfile(const std::string& text) {
  // The temporary stream closes at the end of the statement, so the text is written out before the
  // caller goes on. Binary mode keeps CR LF as given.
  std::ofstream(root_ / "ORVELA6.INI", std::ios::binary) << text;
}

std::string SysDataFixture::ReadFile(const std::string& name) {
  // A file that can't be opened yields an empty string, so use Exists to tell a missing file from
  // an empty one.
  std::ifstream in(root_ / name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool SysDataFixture::Exists(const std::string& name) {
  return std::filesystem::exists(root_ / name);
}

void SysDataFixture::StartService() {
  // Port 0 lets the system pick a free port, which Station reads back through ListeningPort.
  host = MakeServiceHost(true, u"DEVICE=TCP/IP;PORT=0;TIMEOUT=2;");
  auto* tcp = dynamic_cast<TcpTransport*>(host->GetTransport());
  ASSERT_NE(tcp, nullptr);
  ASSERT_NE(tcp->ListeningPort(), 0);
}

std::unique_ptr<StationClient> SysDataFixture::Station(std::u16string_view name) {
  // The unchecked cast relies on StartService having tested the transport's type.
  auto* tcp = static_cast<TcpTransport*>(host->GetTransport());
  auto station = std::make_unique<StationClient>();
  EXPECT_TRUE(station->Connect(SockAddr(0x7F000001, tcp->ListeningPort())));
  EXPECT_TRUE(station->Identify(name));
  // The host lists clients under upper-case names, so "pc1" is awaited as "PC1". Waiting here
  // keeps a test from sending before the host knows the station.
  std::u16string upper(name);
  for (auto& c : upper) c = (c >= u'a' && c <= u'z') ? c - 32 : c;
  EXPECT_TRUE(WaitUntil([&] { return tcp->HasClient(upper); }));
  return station;
}

std::unique_ptr<CD_CSysSystem_Data> SysDataFixture::Request(uint32_t kind,
                                                            std::u16string_view station) {
  auto r = std::make_unique<CD_CSysSystem_Data>();
  r->Kind = kind;
  r->Station = station;
  return r;
}

std::unique_ptr<CD_CSysSystem_Data> SysDataFixture::Ask(StationClient& station,
                                                        const CD_CSysSystem_Data& request) {
  if (!station.SendObject(kSystemDataServiceId, request)) return nullptr;
  uint32_t id = 99;
  auto reply = station.ReceiveObject(10000, &id);
  if (id != kSystemDataServiceId) return nullptr;
  return std::unique_ptr<CD_CSysSystem_Data>(dynamic_cast<CD_CSysSystem_Data*>(reply.release()));
}

bool SysDataFixture::GetsNoReply(StationClient& station, const CD_CSysSystem_Data& request) {
  if (!station.SendObject(kSystemDataServiceId, request)) return false;
  // This relies on replies coming back in order: an answer of another kind to the first request
  // would reach Ask first and make the result false. A failed send also gives false.
  auto identify = Request(kIdentify);
  identify->Station = request.Station;
  auto reply = Ask(station, identify);
  return reply && reply->Kind == kIdentify;
}

bool SysDataFixture::Verify(StationClient& station, std::u16string_view password) {
  auto request = Request(kGetSystemInfo);
  request->Number2 = 1;
  request->Text6 = password;
  auto reply = Ask(station, request);
  return reply && reply->Text6 == u"TRUE";
}

bool SysDataFixture::RuntimeRunning() { return FindRuntimeWindow().has_value(); }

void SysDataFixture::EndRuntime() {
  uint32_t pid = 0;
  // Several instances may be running, so the search repeats until none is found. Waiting for the
  // exit keeps a dying process from being found again, and the break avoids looping forever on one
  // that can't be opened.
  while (FindRuntimeProcess(kRuntimeProgram, &pid)) {
    int32_t error = 0;
    auto process = platform::CurrentProcesses().Open(pid, platform::kProcessTerminate, &error);
    if (!process) break;
    process->Terminate(0);
    process->Wait(10000);
  }
}
