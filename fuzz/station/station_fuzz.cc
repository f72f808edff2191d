// What the engineering station makes of a hostile panel's bytes.
//
//   input := how:byte panel
//   how bit 0: the line. 0: TCP/IP, `panel` is what the panel's connection
//     sends before it closes; 1: the serial line, `panel` is the panel's side
//     of the line (its turns; the station's own records are answered at once).
//   how bits 1-2: what the station does. 0: takes every message; 1: waits for
//     a file list (the system data answer of kind 5); 2: pulls a folder into a
//     scratch folder; 3: lists and fetches log files, lists log clients and
//     reads the log server's parameters.
//
// Over the serial line a model written from the record grammar says which
// messages the station's turns must yield and how many records it answers.
// A pull writes plain files into its folder and nothing anywhere else.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/service_host.h"
#include "fuzz/core/all_classes.h"
#include "fuzz/core/scratch_dir.h"
#include "station/log_client.h"
#include "station/panel_link.h"
#include "station/project_transfer.h"
#include "station/serial_link.h"
#include "station/transfer_exchange.h"
#include "tests/support/scripted_port.h"
#include "transport/blocking_socket.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Bounds every wait; a panel that closed ends each wait at once.
constexpr int kTimeoutMs = 2000;
// The panel writes all of its bytes before the station reads any: more than
// the loopback buffers hold would block it.
constexpr size_t kMaxTcpBytes = 48 * 1024;
constexpr uint32_t kProcessId = 0x1234;

[[noreturn]] void Fail(const char* why) {
  std::fprintf(stderr, "station_fuzz: %s\n", why);
  std::abort();
}

// The turn grammar of transport/serial_records.h as the station reads it: a
// turn begins with any byte; data records (at most 1024 bytes each) add to
// the message, end of message keeps a non-empty one, end of turn ends it; any
// other type or a short read breaks the line. Every record the station takes
// is answered.
struct Turns {
  std::vector<Bytes> messages;
  size_t answers = 0;
};

Turns ModelTurns(const Bytes& line, uint32_t limit) {
  Turns out;
  size_t at = 0;
  while (at < line.size()) {
    Bytes current;
    for (;;) {
      if (line.size() - at < 3) return out;
      uint8_t type = line[at];
      size_t n = line[at + 1] | line[at + 2] << 8;
      at += 3;
      if (type == 0x0A) {
        if (n > 1024 || line.size() - at < n || current.size() + n > limit) return out;
        current.insert(current.end(), line.begin() + at, line.begin() + at + n);
        at += n;
      } else if (type == 0x0B) {
        if (!current.empty()) out.messages.push_back(current);
        current.clear();
      } else if (type == 0x0C) {
        ++out.answers;
        break;
      } else {
        return out;
      }
      ++out.answers;
    }
  }
  return out;
}

// The station's panel link over a serial line whose turns were all taken in
// first: the panel's messages wait in order; what the station sends goes out
// in turns the panel answers.
class TakenLink : public PanelLink {
 public:
  explicit TakenLink(std::deque<SerialMessage> messages) : pending_(std::move(messages)) {}
  bool Send(uint32_t serviceId, const CObject& object) override {
    return !MakeMessage(serviceId, object).empty();
  }
  std::unique_ptr<CObject> Receive(int, uint32_t* serviceId) override {
    while (!pending_.empty()) {
      SerialMessage message = std::move(pending_.front());
      pending_.pop_front();
      if (auto object = ReadMessage(message, serviceId)) return object;
    }
    return nullptr;
  }
  bool Closed() const override { return false; }

 private:
  std::deque<SerialMessage> pending_;
};

struct Scratch {
  Scratch() {
    base = MakeScratchDir("orv-station");
    pull = base + "/pull";
    fs::create_directories(pull);
    fs::create_directories(base + "/outside");
    std::ofstream(base + "/outside/keep.txt") << "keep";
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  // Aborts unless the pull left plain files in its folder and nothing else;
  // then empties the folder.
  void CheckAndClear() {
    std::set<std::string> top;
    for (const auto& e : fs::directory_iterator(base)) top.insert(e.path().filename().string());
    if (top != std::set<std::string>{"outside", "pull"}) Fail("the pull wrote beside its folder");
    std::set<std::string> outside;
    for (const auto& e : fs::recursive_directory_iterator(base + "/outside")) {
      outside.insert(e.path().string());
    }
    if (outside != std::set<std::string>{base + "/outside/keep.txt"}) {
      Fail("the pull wrote into another folder");
    }
    // A pull walks folders, so it may make them; nothing else but plain files.
    for (const auto& e : fs::recursive_directory_iterator(pull)) {
      if (e.is_symlink() || !(e.is_regular_file() || e.is_directory())) {
        Fail("the pull made something not a plain file or folder");
      }
    }
    for (const auto& e : fs::directory_iterator(pull)) fs::remove_all(e.path());
  }
  std::string base;
  std::string pull;
};

// A loopback listener standing in for the panel's port.
struct Panel {
  Panel() {
    listener.Create(1);
    listener.Bind(SockAddr(0x7F000001, 0));
    listener.Listen();
    listener.GetSockName(address);
  }
  CBlockingSocket listener;
  SockAddr address;
};

void Act(int what, PanelLink& link, Scratch& scratch) {
  switch (what) {
    case 0: {
      uint32_t serviceId = 0;
      while (link.Receive(kTimeoutMs, &serviceId)) {
      }
      break;
    }
    case 1:
      AwaitAnswer(link, kReadFiles, std::nullopt, kTimeoutMs);
      break;
    case 2: {
      PullOptions options;
      options.station = u"PC1";
      options.timeoutMs = kTimeoutMs;
      PullReport report = PullFiles(link, u"\\Proj", scratch.pull, options);
      for (const PulledFile& file : report.files) {
        fs::path inside = fs::path(file.localPath).lexically_relative(scratch.pull);
        if (file.ok && (inside.empty() || *inside.begin() == "..")) {
          Fail("a pulled file is reported outside the pull folder");
        }
      }
      scratch.CheckAndClear();
      break;
    }
    default: {
      LogClient client(link, kTimeoutMs, kProcessId);
      std::vector<LogFileEntry> files;
      client.ListFiles(files);
      std::string bytes;
      client.GetFile(files.empty() ? u"LOG000000000000.TXT" : files.front().name, bytes);
      std::vector<LogClientEntry> clients;
      client.ListClients(clients);
      CSrvParam params;
      client.GetParams(params);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  RegisterAllFuzzClasses();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch scratch;
  static Panel panel;
  if (size < 1) return 0;
  const bool serial = (data[0] & 1) != 0;
  const int what = (data[0] >> 1) & 3;
  const Bytes bytes(data + 1, data + size);

  if (serial) {
    auto port = std::make_unique<ScriptedPort>(bytes);
    ScriptedPort& line = *port;
    SerialLink link(std::move(port), kTimeoutMs);
    std::vector<SerialMessage> messages;
    for (;;) {
      SerialLink::Turn turn = link.ReceiveTurn(kTimeoutMs, messages);
      if (turn == SerialLink::Turn::kNothing) break;
      if (turn == SerialLink::Turn::kLineError) {
        link.Purge();
        break;
      }
    }
    const Turns expected = ModelTurns(bytes, TransportLimits{}.maxPayload);
    if (messages != expected.messages) Fail("the turns gave other messages than the grammar");
    if (line.Written().size() != 2 * expected.answers) Fail("records answered other than taken");
    TakenLink taken(std::deque<SerialMessage>(messages.begin(), messages.end()));
    Act(what, taken, scratch);
    return 0;
  }

  if (bytes.size() > kMaxTcpBytes) return 0;
  // One link for every input, as a station that connects again: its receive
  // buffer is large, and a new one per input would cost more than the input.
  static TcpPanelLink link;
  if (!link.client().Connect(panel.address, 2)) Fail("the loopback panel cannot be reached");
  CBlockingSocket peer;
  SockAddr from;
  if (!panel.listener.Accept(peer, from)) Fail("the loopback panel accepted nothing");
  if (!bytes.empty()) peer.Write(bytes.data(), static_cast<int>(bytes.size()), 2);
  peer.Cleanup();
  Act(what, link, scratch);
  return 0;
}
