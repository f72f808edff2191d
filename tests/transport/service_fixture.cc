#include "tests/transport/service_fixture.h"
#include "app/service_assembly.h"

#include <fstream>

#include "orvelaTamrixLog/LogSrv.h"
#include "orvelaTamrixLog/log_field.h"
#include "orvelaTamrixLog/log_rec.h"

std::vector<std::u16string> TakeLogTexts() {
  std::vector<std::u16string> texts;
  LogServer* log = LogServer::Instance();
  // Taken out in one step: a text logged between a look and an emptying
  // would be gone unseen.
  auto records = log->Buffer().TakeAll();
  for (const auto& r : records) {
    if (const CLogField* f = r->FindField(kFieldIdDiagnostic)) texts.push_back(f->GetText());
  }
  return texts;
}

bool LogContains(const std::vector<std::u16string>& texts, std::u16string_view part) {
  for (const auto& t : texts) {
    if (t.find(part) != std::u16string::npos) return true;
  }
  return false;
}

void ServiceFixture::SetUp() {
  // The log server loads its parameters when the host starts it: module 4 on,
  // and a writer that waits an hour, so the texts stay in the buffer.
  ASSERT_TRUE(platform::SetDeviceRoot(root_.path()));
  std::ofstream(root_ / "ORVELA6.INI", std::ios::binary)
      << "[SYS_REMOTE]\r\nModul4=255\r\nLOGLogUpdateTime=3600000\r\n";
  LogServer::Instance()->Params().SetModuleMask(kModuleTamrix, 0xFF);
  TakeLogTexts();
  host = MakeServiceHost(true, connection, [this](ServiceHost& h) {
    h.AdoptService(std::make_unique<EchoService>(&h));
    auto count = std::make_unique<CountService>(&h);
    // The host takes ownership on the next line, so this plain pointer is valid only until
    // TearDown resets the host.
    counter = count.get();
    h.AdoptService(std::move(count));
  });
  ASSERT_NE(host->GetTransport(), nullptr);
  ASSERT_NE(Transport().ListeningPort(), 0);
}

std::unique_ptr<StationClient> ServiceFixture::Station(std::u16string_view name) {
  auto station = std::make_unique<StationClient>();
  EXPECT_TRUE(station->Connect(Address()));
  if (!name.empty()) {
    EXPECT_TRUE(station->Identify(name));
    std::u16string upper(name);
    for (auto& c : upper) c = (c >= u'a' && c <= u'z') ? c - 32 : c;
    // The panel handles the name on its own side of the connection, so without this wait a send by
    // name could come too early.
    EXPECT_TRUE(WaitUntil([&] { return Transport().HasClient(upper); }));
  }
  return station;
}

bool ServiceFixture::Echo(StationClient& station, uint32_t value) {
  CD_CDWordArray request;
  request.Add(value);
  request.Add(~value);
  if (!station.SendObject(kEchoServiceId, request)) return false;
  uint32_t id = 0;
  auto reply = station.ReceiveObject(10000, &id);
  auto* array = dynamic_cast<CD_CDWordArray*>(reply.get());
  return id == kEchoServiceId && array != nullptr && array->values() == request.values();
}
