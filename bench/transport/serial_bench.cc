// Throughput of the serial turn protocol over a pseudo-terminal pair, printed
// beside two baselines measured in the same run on the same kind of pair: raw
// bytes with no protocol, and the bare stop-and-wait of one record and its "OK".
// A pseudo-terminal ignores the line speed, so the figures show the cost of the
// protocol and the host, not of a cable (115200 bit/s carry at most 11520 B/s).
//
// Request and reply through the service host are timed in rounds, each a
// rate; the median and range of the rounds are printed. The line is set to
// 115200 bit/s, which a pseudo-terminal does not enforce.
//
// Usage: serial_bench [messages-per-size]
//        serial_bench exchange [exchanges-per-round] [rounds]   (request and reply only)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "app/service_assembly.h"
#include "core/collections.h"
#include "core/memfile.h"
#include "core/service_host.h"
#include "platform/serial_port.h"
#include "station/serial_link.h"
#include "transport/serial_records.h"
#include "transport/serial_transport.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

void Print(const char* what, size_t size, size_t count, double seconds) {
  std::printf("%-44s %7zu B %7zu msg %10.0f msg/s %12.0f B/s\n", what, size, count, count / seconds,
              static_cast<double>(size) * count / seconds);
}

// Two ports on one pseudo-terminal pair: `near` the panel's end, `far` the station's.
struct Pair {
  platform::PseudoTerminal pty;
  std::unique_ptr<platform::SerialPort> near;
  std::unique_ptr<platform::SerialPort> far;

  Pair() {
    near = std::make_unique<platform::SerialPort>(0, platform::SerialLineSettings{});
    far = std::make_unique<platform::SerialPort>(0, platform::SerialLineSettings{});
    if (!near->OpenPath(pty.SlavePath()) || !far->Attach(pty.TakeMaster())) std::abort();
  }
};

void RawBaseline(size_t size, size_t count) {
  Pair pair;
  std::vector<uint8_t> block(size, 0x5A);
  auto start = Clock::now();
  std::thread writer([&] {
    for (size_t i = 0; i < count; ++i) pair.near->Write(block.data(), block.size());
  });
  std::vector<uint8_t> in(size * count);
  size_t got = pair.far->Read(in.data(), in.size(), 60000);
  writer.join();
  if (got != in.size()) std::abort();
  Print("baseline: raw bytes, no protocol", size, count, Seconds(start));
}

void StopAndWaitBaseline(size_t count) {
  Pair pair;
  std::vector<uint8_t> record(kRecordHeaderSize + kMaxRecordData, 0x5A);
  auto start = Clock::now();
  std::thread peer([&] {
    std::vector<uint8_t> in(record.size());
    for (size_t i = 0; i < count; ++i) {
      if (pair.far->Read(in.data(), in.size(), 10000) != in.size()) std::abort();
      pair.far->Write(kRecordAck.data(), kRecordAck.size());
    }
  });
  uint8_t ack[2];
  for (size_t i = 0; i < count; ++i) {
    pair.near->Write(record.data(), record.size());
    if (pair.near->Read(ack, 2, 10000) != 2) std::abort();
  }
  peer.join();
  Print("baseline: 1024-byte record + OK, no transport", kMaxRecordData, count, Seconds(start));
}

std::unique_ptr<CMemFile> Message(size_t size) {
  auto stream = std::make_unique<CMemFile>(1024);
  std::vector<uint8_t> bytes(size, 0xA5);
  stream->Write(bytes.data(), bytes.size());
  return stream;
}

int CountDelivered(void* counter, CMemFile& /*stream*/, Connection* /*sender*/) {
  static_cast<std::atomic<size_t>*>(counter)->fetch_add(1);
  return 1;
}

// The panel sends one turn of `count` queued messages to the station.
void PanelToStation(size_t size, size_t count) {
  platform::PseudoTerminal pty;
  platform::SetSerialDeviceResolver([&](int) { return pty.SlavePath(); });
  SerialTransport transport(1, u"DEVICE=SERIELL;PORT=COM1;TIMEOUT=10;");
  auto port = std::make_unique<platform::SerialPort>(0, platform::SerialLineSettings{});
  if (!port->Attach(pty.TakeMaster())) std::abort();
  SerialLink link(std::move(port), 10000);
  for (size_t i = 0; i < count; ++i) transport.Send(u"", Message(size));
  // Time the turn itself, not the worker's pause before it.
  while (link.Port().Available() == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  auto start = Clock::now();
  std::vector<SerialMessage> messages;
  if (link.ReceiveTurn(10000, messages) != SerialLink::Turn::kReceived) std::abort();
  double seconds = Seconds(start);
  if (messages.size() != count) std::abort();
  Print("panel -> station, one turn", size, count, seconds);
  platform::SetSerialDeviceResolver(nullptr);
}

// The station sends one turn of `count` messages to the panel.
void StationToPanel(size_t size, size_t count) {
  platform::PseudoTerminal pty;
  platform::SetSerialDeviceResolver([&](int) { return pty.SlavePath(); });
  SerialTransport transport(1, u"DEVICE=SERIELL;PORT=COM1;TIMEOUT=10;");
  std::atomic<size_t> delivered{0};
  transport.SetReceiveCallback(&delivered, &CountDelivered);
  auto port = std::make_unique<platform::SerialPort>(0, platform::SerialLineSettings{});
  if (!port->Attach(pty.TakeMaster())) std::abort();
  SerialLink link(std::move(port), 10000);
  std::vector<SerialMessage> messages(count, SerialMessage(size, 0xA5));
  auto start = Clock::now();
  if (!link.SendTurn(messages)) std::abort();
  double seconds = Seconds(start);
  while (delivered.load() != count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Print("station -> panel, one turn", size, count, seconds);
  platform::SetSerialDeviceResolver(nullptr);
}

class EchoService : public ServiceBase {
 public:
  explicit EchoService(ServiceHost* host) : ServiceBase(host, 7) {}
  int OnServerMessage(CObject* object, bool*, Connection*) override {
    return host()->SendObject(u"", 7, object);
  }
};

// Request and reply through the service host, one per turn each way: the
// rate of each round of `count`.
void RequestReply(size_t count, int rounds) {
  platform::PseudoTerminal pty;
  platform::SetSerialDeviceResolver([&](int) { return pty.SlavePath(); });
  auto host =
      MakeServiceHost(true, u"DEVICE=SERIELL;PORT=COM1;BAUDRATE=115200;TIMEOUT=10;",
                      [](ServiceHost& h) { h.AdoptService(std::make_unique<EchoService>(&h)); });
  auto port = std::make_unique<platform::SerialPort>(0, platform::SerialLineSettings{115200});
  if (!port->Attach(pty.TakeMaster())) std::abort();
  SerialLink link(std::move(port), 10000);
  CStringList list;
  list.AddTail(u"request");
  SerialMessage request = MakeMessage(7, list);
  std::vector<SerialMessage> replies;
  if (!link.Exchange(request, 10000, replies)) std::abort();  // warm-up
  std::vector<double> rates;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    for (size_t i = 0; i < count; ++i) {
      if (!link.Exchange(request, 10000, replies)) std::abort();
    }
    rates.push_back(count / Seconds(start));
  }
  std::sort(rates.begin(), rates.end());
  std::printf(
      "request + reply through the host (echo, %zu B): %.1f exchanges/s [%.1f - %.1f], "
      "%d rounds of %zu\n",
      request.size(), rates[rates.size() / 2], rates.front(), rates.back(), rounds, count);
  platform::SetSerialDeviceResolver(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  RegisterCoreClasses();
  if (argc > 1 && std::string_view(argv[1]) == "exchange") {
    size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 50;
    int rounds = argc > 3 ? std::max(5, std::atoi(argv[3])) : 7;
    RequestReply(count, rounds);
    return 0;
  }
  size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  std::printf("serial line over a pseudo-terminal pair, %zu messages per size\n", count);
  for (size_t size : {64, 1021, 16384}) {
    RawBaseline(size, count);
    PanelToStation(size, count);
    StationToPanel(size, count);
  }
  StopAndWaitBaseline(count);
  RequestReply(50, 7);
  return 0;
}
