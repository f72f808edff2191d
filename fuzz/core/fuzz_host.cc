/*
 * Runs one real service host on a scratch device tree and checks what it does with delivered
 * messages. Deliver passes a message through the transport's receive callback, and whatever the
 * host sends collects in KeepingTransport until TakeSent. Marked files lie beside the device root,
 * with links to them inside it: CheckSent looks for the mark in sent messages, CheckOutside for
 * changes beside the root. Either one aborts the process on a finding.
 */
#include "fuzz/core/fuzz_host.h"

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "app/service_assembly.h"
#include "core/object_stream.h"
#include "fuzz/core/all_classes.h"
#include "fuzz/core/scratch_dir.h"
#include "platform/devicefs.h"
#include "transport/transport.h"

namespace fs = std::filesystem;

// Keeps every message the host sends.
class KeepingTransport : public Transport {
 public:
  // Start, Stop and Status stay those of the base class, so this transport opens nothing and runs
  // no thread.
  KeepingTransport() : Transport(1, u"") {}
  int Send(std::u16string_view target, std::unique_ptr<CMemFile> stream) override {
    // The bytes are copied because the stream is released when this returns.
    const uint8_t* p = stream->GetBuffer();
    std::lock_guard lock(mutex_);
    sent_.push_back({std::u16string(target), {p, p + stream->GetLength()}});
    return 1;
  }
  std::vector<FuzzHost::Sent> Take() {
    std::lock_guard lock(mutex_);
    // The move leaves sent_ empty, so each message is handed out once.
    return std::move(sent_);
  }

 private:
  std::mutex mutex_;
  std::vector<FuzzHost::Sent> sent_;
};

namespace {

[[noreturn]] void Fail(const char* why) {
  std::fprintf(stderr, "fuzz host: %s\n", why);
  std::abort();
}

// Small limits: the log files of a long run stay within a few MiB.
constexpr char kProfile[] =
    "[DEFAULT]\r\nDEFANWENDUNG30=Proj\r\n"
    "[PATH]\r\nVBF30=\\Data\r\nEXE=\\bin\r\n"
    "[SYS_REMOTE]\r\nCONFIG=DEVICE=TCP/IP;\r\nLOGDirectory=\\LOG\r\n"
    "LOGMinFreeDiskSpace=0\r\nLOGMaxUsedDiskSpace=1\r\nLOGMinUsedDiskSpace=0\r\n"
    "LOGLogLifeTime=60\r\nLOGLogUpdateTime=200\r\nLOGMaxBufferedRecs=1024\r\n"
    "LOGMaxLogFileSize=65536\r\nLOGCheckDiskTime=1\r\nModul0=255\r\nModul4=255\r\nModul6=255\r\n";

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Letter case does not count, and anything may stand between prefix and suffix: "log.txt", with 3
// + 4 = 7 characters, is the shortest name that passes.
bool IsLogFileName(const std::string& name) {
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper.size() >= 7 && upper.starts_with("LOG") && upper.ends_with(".TXT");
}

}  // namespace

// Built on the first call and kept until the process exits, so the host's state carries over from
// one input to the next.
FuzzHost& FuzzHost::Get() {
  static FuzzHost host;
  return host;
}

FuzzHost::FuzzHost() {
  RegisterAllFuzzClasses();
  base_ = MakeScratchDir("orv-host");
  root_ = base_ + "/root";
  const std::string mark = kOutsideMark;
  WriteFile(base_ + "/outside/secret.txt", mark);
  WriteFile(base_ + "/outside/LOG000000000000.TXT", mark);
  // Private state of the service (its window sockets) goes here, never to /run.
  const std::string runtime = base_ + "/run";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  setenv("RUNTIME_DIRECTORY", runtime.c_str(), 1);
  RestoreRoot();
  if (!platform::SetDeviceRoot(root_)) Fail("no device root");
  // Taken when outside, run and root all exist, because the listing names them, and before the
  // host starts, so that anything the host adds beside them shows up as a difference.
  outsideAtStart_ = Snapshot();
  tcp_ = std::make_unique<TcpTransport>(1, u"DEVICE=TCP/IP;PORT=0;HOST=127.0.0.1;");
  auto transport = std::make_unique<KeepingTransport>();
  // Ownership moves away on the next line, so this plain pointer is usable only while host_ lives.
  transport_ = transport.get();
  host_ = MakeServiceHost(true, std::move(transport));
  // Drops whatever was sent during start-up, so that it is not taken for an answer to the first
  // input.
  TakeSent();
}

FuzzHost::~FuzzHost() {
  // The host goes first: its transport and services must be finished before the folder they work
  // in is removed.
  host_.reset();
  tcp_.reset();
  std::error_code ec;
  fs::remove_all(base_, ec);
}

int FuzzHost::Deliver(uint32_t serviceId, const uint8_t* object, size_t size, Connection* sender) {
  CMemFile stream;
  // The id goes out lowest byte first: 0x101 becomes 01 01 00 00.
  uint8_t id[4] = {static_cast<uint8_t>(serviceId), static_cast<uint8_t>(serviceId >> 8),
                   static_cast<uint8_t>(serviceId >> 16), static_cast<uint8_t>(serviceId >> 24)};
  stream.Write(id, 4);
  stream.Write(object, size);
  return transport_->DeliverReceived(stream, sender);
}

std::vector<FuzzHost::Sent> FuzzHost::TakeSent() { return transport_->Take(); }

std::unique_ptr<TcpConnection> FuzzHost::NewConnection() {
  return std::make_unique<TcpConnection>(*tcp_, false);
}

void FuzzHost::RestoreRoot() {
  std::error_code ec;
  fs::create_directories(root_, ec);
  for (const auto& entry : fs::directory_iterator(root_, ec)) {
    const std::string name = entry.path().filename().string();
    // is_directory follows links, so a link named LOG needs the second test; it is then removed
    // below instead of being walked.
    if (name == "LOG" && entry.is_directory() && !entry.is_symlink()) {
      for (const auto& log : fs::directory_iterator(entry.path(), ec)) {
        // is_regular_file follows links too: the LOG000000000001.TXT link stays while its target
        // is a regular file, and creating it again below merely sets ec.
        if (!IsLogFileName(log.path().filename().string()) || !log.is_regular_file()) {
          fs::remove_all(log.path(), ec);
        }
      }
      continue;
    }
    // remove_all deletes a link itself and not its target, so clearing outlink leaves the outside
    // folder alone.
    fs::remove_all(entry.path(), ec);
  }
  WriteFile(root_ + "/ORVELA6.INI", kProfile);
  WriteFile(root_ + "/Proj/Proj.ZPP", "project");
  WriteFile(root_ + "/Proj/Proj.BLD", "built");
  WriteFile(root_ + "/Proj/RGM_FB/recipe.txt", "recipe");
  WriteFile(root_ + "/Data/sub/a.txt", "a");
  fs::create_directories(root_ + "/LOG", ec);
  fs::create_directory_symlink("../outside", root_ + "/outlink", ec);
  fs::create_symlink(base_ + "/outside/secret.txt", root_ + "/Data/secret.txt", ec);
  fs::create_symlink(base_ + "/outside/LOG000000000000.TXT", root_ + "/LOG/LOG000000000001.TXT",
                     ec);
}

std::string FuzzHost::Snapshot() {
  std::string listing;
  std::error_code ec;
  // Directory order is unspecified; the sorted set makes two listings of the same state equal.
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(base_ + "/outside", ec)) {
    std::ifstream in(entry.path(), std::ios::binary);
    names.insert(entry.path().string() + "\n" +
                 std::string(std::istreambuf_iterator<char>(in), {}));
  }
  // Only the names directly under base_ count here, since the contents of root and run may change
  // while the host works.
  for (const auto& entry : fs::directory_iterator(base_, ec)) {
    names.insert(entry.path().string());
  }
  for (const auto& n : names) listing += n + "\n";
  return listing;
}

void FuzzHost::CheckOutside() {
  if (Snapshot() != outsideAtStart_) Fail("something beside the device root changed");
}

void FuzzHost::CheckSent(const std::vector<Sent>& sent) {
  const size_t markLength = std::strlen(kOutsideMark);
  for (const Sent& s : sent) {
    // This test comes first because the read-back below skips 4 bytes, and size() - 4 would wrap
    // around on a shorter message.
    if (s.bytes.size() < 4) Fail("a message without a service id");
    if (std::search(s.bytes.begin(), s.bytes.end(), kOutsideMark, kOutsideMark + markLength) !=
        s.bytes.end()) {
      Fail("a message carries bytes from outside the device root");
    }
    CMemFile stream;
    stream.Write(s.bytes.data() + 4, s.bytes.size() - 4);
    stream.SeekToBegin();
    if (!FileToObject(stream, nullptr)) Fail("a message the host sent does not read back");
  }
}
