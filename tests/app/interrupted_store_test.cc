// A store ended by SIGKILL at any moment, as an operator or the kernel's
// out-of-memory killer ends it: the service program, started again, holds the
// old or the new file and no temporary file. The kill moments are drawn from a
// seed that the test prints; ORV_KILL_SEED=<number> draws the same ones again.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orvelaTamrixLog/log_classes.h"
#include "station/panel_link.h"
#include "station/transfer_exchange.h"
#include "sysdata/sysdata_records.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"

extern char** environ;

void RegisterClassesForTests() {
  RegisterSysdataClasses();
  RegisterLogClasses();
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kFileBytes = 64u << 20;
constexpr int kKills = 50;
constexpr char16_t kTarget[] = u"\\Prj\\BIG.DAT";
constexpr char kTargetName[] = "BIG.DAT";

// `kFileBytes` bytes from a generator seeded with `seed`.
void WriteGeneratedFile(const std::string& path, uint64_t seed) {
  std::mt19937_64 generator(seed);
  std::vector<uint64_t> block(1 << 17);
  std::ofstream out(path, std::ios::binary);
  for (uint64_t written = 0; written < kFileBytes; written += block.size() * 8) {
    for (uint64_t& word : block) word = generator();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size() * 8));
  }
}

bool SameBytes(const std::string& a, const std::string& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y) return false;
  std::vector<char> bx(1 << 20), by(1 << 20);
  for (;;) {
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    if (x.gcount() != y.gcount()) return false;
    if (x.gcount() == 0) return true;
    if (!std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) return false;
  }
}

// Every entry below `root` whose name holds `part`, relative to the root;
// links are listed, not followed.
std::vector<std::string> EntriesNamed(const std::string& root, std::string_view part) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.path().filename().string().find(part) != std::string::npos) {
      found.push_back(std::filesystem::relative(e.path(), root).string());
    }
  }
  return found;
}

// The service program on one root and port; started again after each kill.
class Service {
 public:
  Service(std::string root, uint16_t port) : root_(std::move(root)), port_(port) {}
  ~Service() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    Reap();
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  bool Start() {
    std::vector<std::string> args = {SERVICE_PROGRAM, "--headless",   "--root",
                                     root_,           "--connection", Connection()};
    pid_ = SpawnQuiet(std::move(args));
    return pid_ > 0;
  }
  void Kill() { kill(pid_, SIGKILL); }
  void Reap() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // A named link once the service serves, which it does only after its sweep.
  std::unique_ptr<TcpPanelLink> Connect() {
    std::unique_ptr<TcpPanelLink> link;
    std::string error;
    WaitUntil([&] {
      link = TcpPanelLink::Connect("127.0.0.1", port_, u"KILLTEST", 2000, error);
      return link != nullptr;
    });
    return link;
  }

 private:
  std::string Connection() const { return "DEVICE=TCP/IP;PORT=" + std::to_string(port_) + ";"; }

  std::string root_;
  uint16_t port_;
  pid_t pid_ = -1;
};

// Sends the content of `local` as the target's new content, streamed as a
// station sends a large file; true when the service answered that it stored it.
bool Store(TcpPanelLink& link, const std::string& local) {
  CD_CBackupFile packet;
  packet.targetPath = kTarget;
  packet.size = static_cast<uint32_t>(kFileBytes);
  packet.modificationTime = 1700000000;
  packet.attributes = 0x20;
  LendingRequest request(kStoreFiles, u"KILLTEST");
  request.Lend(&packet);
  request.record.Echo = 1;
  if (SendStreamed(link.client(), request.record, local, kFileBytes, nullptr) !=
      StreamResult::kSent) {
    return false;
  }
  Answer answer = AwaitAnswer(link, kStoreFiles, 1, 120000);
  return answer.record && answer.record->Status != 0;
}

uint64_t Seed() {
  if (const char* given = std::getenv("ORV_KILL_SEED")) return std::strtoull(given, nullptr, 10);
  return std::random_device()();
}

}  // namespace

TEST(InterruptedStore, EveryKillLeavesTheOldOrTheNewFileAndNoTemporaryOne) {
  const uint64_t seed = Seed();
  std::cout << "[ kill test ] ORV_KILL_SEED=" << seed << std::endl;
  RecordProperty("kill_seed", std::to_string(seed));

  TempDir root, local;
  std::filesystem::create_directory(root / "Prj");
  const std::string contents[2] = {local / "first", local / "second"};
  WriteGeneratedFile(contents[0], 1);
  WriteGeneratedFile(contents[1], 2);
  ASSERT_FALSE(SameBytes(contents[0], contents[1]));
  const std::string target = root / (std::string("Prj/") + kTargetName);

  Service service(root.path(), FreePort());
  ASSERT_TRUE(service.Start());
  auto link = service.Connect();
  ASSERT_NE(link, nullptr);
  // Two whole stores first, one that makes the file and one that replaces
  // it: the longer spans the moments the kills are drawn from.
  std::chrono::microseconds storeTime(0);
  for (int i = 0; i < 2; ++i) {
    Clock::time_point began = Clock::now();
    ASSERT_TRUE(Store(*link, contents[i]));
    storeTime = std::max(
        storeTime, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began));
    ASSERT_TRUE(SameBytes(target, contents[i]));
  }
  std::cout << "[ kill test ] a whole store took up to " << storeTime.count() / 1000 << " ms"
            << std::endl;

  // Moments as shares of that time, so a seed names the same moments on a
  // faster or slower machine; a few fall after the store has ended.
  std::mt19937_64 moments(seed);
  std::uniform_real_distribution<double> share(0.0, 1.1);
  int held = 1;  // which content the target holds
  int leftOld = 0, leftNew = 0, leftTemporary = 0;
  for (int kill = 1; kill <= kKills; ++kill) {
    const int next = 1 - held;
    const double at = share(moments);
    const std::chrono::microseconds after(static_cast<int64_t>(at * storeTime.count()));
    SCOPED_TRACE("kill " + std::to_string(kill) + " at " + std::to_string(at) +
                 " of a store's time (" + std::to_string(after.count()) + " us), seed " +
                 std::to_string(seed));
    std::thread killer([&service, after] {
      std::this_thread::sleep_for(after);
      service.Kill();
    });
    bool stored = Store(*link, contents[next]);
    killer.join();
    service.Reap();
    link.reset();
    if (EntriesNamed(root.path(), kTargetName).size() > 1) ++leftTemporary;

    ASSERT_TRUE(service.Start());
    link = service.Connect();
    ASSERT_NE(link, nullptr);
    if (SameBytes(target, contents[next])) {
      held = next;
      ++leftNew;
    } else {
      ASSERT_FALSE(stored) << "the service said it stored the file, but the old one is there";
      ASSERT_TRUE(SameBytes(target, contents[held])) << "neither the old nor the new content";
      ++leftOld;
    }
    ASSERT_EQ(EntriesNamed(root.path(), kTargetName),
              std::vector<std::string>{std::string("Prj/") + kTargetName});
  }
  std::cout << "[ kill test ] " << kKills << " kills: " << leftOld << " left the old file, "
            << leftNew << " the new one; " << leftTemporary
            << " left a temporary file until the restart" << std::endl;
}
