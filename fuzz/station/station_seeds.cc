// Writes the seed corpus of station_fuzz into a folder: the answers a panel
// gives to the station's requests, made by this system's own services on the
// fuzz host, framed for TCP/IP and laid out in turns for the serial line.
//
//   usage: station_seeds DIR
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cd_tools/backup_file.h"
#include "fuzz/core/fuzz_host.h"
#include "fuzz/core/seed_files.h"
#include "orvelaTamrixLog/LogCliLib/LogCmd.h"
#include "orvelaTamrixLog/LogSrv.h"
#include "station/serial_link.h"
#include "sysdata/sysdata_records.h"
#include "tests/support/scripted_port.h"
#include "transport/frame_state.h"

namespace {

constexpr uint32_t kProcess = 0x1234;

// What the host answers to one request.
std::vector<SeedBytes> Answers(uint32_t serviceId, const CObject& request) {
  FuzzHost& fuzz = FuzzHost::Get();
  SeedBytes bytes = Archived(request);
  auto connection = fuzz.NewConnection();
  fuzz.Deliver(serviceId, bytes.data(), bytes.size(), connection.get());
  std::vector<SeedBytes> out;
  for (auto& sent : fuzz.TakeSent()) out.push_back(std::move(sent.bytes));
  LogServer::Instance()->ConnectionClosed(connection.get());
  return out;
}

SeedBytes Framed(const std::vector<SeedBytes>& messages) {
  SeedBytes wire;
  for (const SeedBytes& m : messages) {
    CMemFile stream;
    stream.Write(m.data(), m.size());
    FrameState sender(0);
    while (sender.BuildChunk(stream)) {
      auto chunk = sender.Chunk();
      wire.insert(wire.end(), chunk.begin(), chunk.end());
      sender.ChunkWritten(stream);
    }
  }
  return wire;
}

// One turn holding the messages, in the records a sender writes.
SeedBytes Turn(const std::vector<SeedBytes>& messages) {
  auto port = std::make_unique<ScriptedPort>();
  port->AnswerEveryWrite(true);
  ScriptedPort* raw = port.get();
  SerialLink link(std::move(port), 1000);
  std::vector<SerialMessage> turn(messages.begin(), messages.end());
  link.SendTurn(turn);
  return raw->Written();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: station_seeds DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  FuzzHost::Get();

  CD_CSysSystem_Data read;
  read.Kind = kReadFiles;
  read.Station = u"PC1";
  auto* descriptor = new CD_CBackupFile;
  descriptor->sourcePath = u"\\Proj";
  read.Objects.AddTail(descriptor);
  const std::vector<SeedBytes> files = Answers(kSystemDataServiceId, read);

  LogServer::Instance()->FlushNow();  // a log file to list and fetch
  std::vector<SeedBytes> log = Answers(kLogServiceId, CLogGetFileInfo((kProcess << 16) + 1));
  std::u16string name = u"LOG000000000000.TXT";
  if (!log.empty()) {
    CMemFile stream;
    stream.Write(log[0].data() + 4, log[0].size() - 4);
    stream.SeekToBegin();
    auto listed = FileToObject(stream, nullptr);
    auto* info = dynamic_cast<CLogGetFileInfo*>(listed.get());
    if (info != nullptr && !info->Files().IsEmpty()) {
      auto* packet = dynamic_cast<CD_CBackupFile*>(info->Files().GetHead());
      if (packet != nullptr) name = packet->sourcePath.substr(packet->sourcePath.rfind(u'\\') + 1);
    }
  }
  for (const CObject* next : std::initializer_list<const CObject*>{
           new CLogGetFile((kProcess << 16) + 2, name), new CLogGetCliList((kProcess << 16) + 3),
           new CLogSrvParam((kProcess << 16) + 4)}) {
    std::unique_ptr<const CObject> owned(next);
    for (auto& answer : Answers(kLogServiceId, *next)) log.push_back(std::move(answer));
  }
  std::vector<SeedBytes> all = files;
  all.insert(all.end(), log.begin(), log.end());
  if (files.empty() || log.size() < 4) {
    std::fprintf(stderr, "station_seeds: the fuzz host did not answer\n");
    return 1;
  }

  // how: bit 0 the line (0 TCP/IP, 1 serial), bits 1-2 what the station does.
  struct Seed {
    const char* name;
    uint8_t what;
    const std::vector<SeedBytes>& answers;
  };
  const Seed seeds[] = {
      {"messages", 0, all}, {"await", 1, files}, {"pull", 2, files}, {"log", 3, log}};
  bool ok = true;
  for (const Seed& s : seeds) {
    const uint8_t how = static_cast<uint8_t>(s.what << 1);
    ok = ok && PutSeed(dir, std::string("tcp-") + s.name, With(how, Framed(s.answers)));
    ok = ok && PutSeed(dir, std::string("serial-") + s.name, With(how | 1, Turn(s.answers)));
  }
  // The serial line with the answers spread over two turns.
  std::vector<SeedBytes> firstHalf(log.begin(), log.begin() + 2);
  std::vector<SeedBytes> secondHalf(log.begin() + 2, log.end());
  SeedBytes two = Turn(firstHalf);
  SeedBytes more = Turn(secondHalf);
  two.insert(two.end(), more.begin(), more.end());
  ok = ok && PutSeed(dir, "serial-log-two-turns", With(3 << 1 | 1, two));
  if (!ok) {
    std::fprintf(stderr, "station_seeds: cannot write the seeds into %s\n", argv[1]);
    return 1;
  }
  return 0;
}
