// File packets end to end, pauses off: CollectFiles with contents, archive,
// read back, and store the way the service stores a message of them: 64
// packets a message, SaveToFile each, the message's folders synced once
// (platform::DirectorySyncBatch) before it would be answered. Set beside
// `cp -a` of the same tree followed by `sync`, and beside `rsync -a --fsync`
// (our writes are durable, so the anchors must be too), rounds interleaved
// (ours, cp, rsync; ours, ...), each timed run after a `sync`. Ours runs in a
// child, so that the peak resident size of the 64 MiB case is its own.
//
// Usage: packet_transfer_bench [rounds]   (default 5)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/cd_tools/bench_root.h"
#include "cd_tools/TOOLS.h"
#include "cd_tools/tools_classes.h"
#include "core/archive.h"
#include "core/collections.h"
#include "platform/diskfile.h"
#include "platform/text.h"

namespace {

using Clock = std::chrono::steady_clock;

// Packets a store message of the station carries at most.
constexpr size_t kPacketsPerMessage = 64;

void WriteFile(const std::string& path, size_t bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::string data(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>(i * 131 + (i >> 12));
  std::ofstream(path, std::ios::binary) << data;
}

// Collect \src\<name>, archive, read back, store below \ours\<name>.
bool Transfer(const std::u16string& name) {
  CMemFile stream;
  {
    CD_CObList list;
    if (!CollectFiles(u"\\src\\" + name, u"\\ours\\" + name, list, true, 0, std::nullopt, u"*.*",
                      true)) {
      return false;
    }
    Archive ar(stream, Archive::kStore);
    ar.WriteObject(&list);
    ar.Close();
  }
  stream.SeekToBegin();
  Archive ar(stream, Archive::kLoad);
  auto back = ar.ReadObjectAs<CD_CObList>();
  if (back == nullptr) return false;
  std::vector<CD_CBackupFile*> packets;
  for (CObject* object : *back) packets.push_back(static_cast<CD_CBackupFile*>(object));
  bool ok = true;
  for (size_t at = 0; at < packets.size(); at += kPacketsPerMessage) {
    platform::DirectorySyncBatch folders;
    for (size_t i = at; i < std::min(packets.size(), at + kPacketsPerMessage); ++i) {
      ok = packets[i]->SaveToFile() && ok;
    }
    ok = folders.SyncAll().ok() && ok;
  }
  return ok;
}

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double TimeCommand(const std::string& command) {
  (void)system("sync");
  auto start = Clock::now();
  if (system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return Seconds(start);
}

struct Spread {
  double median = 0, low = 0, high = 0;
};

Spread SpreadOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.front(), v.back()};
}

struct Sides {
  std::vector<double> ours, cp, rsync;
};

// One round for the tree `name`: ours, cp -a + sync, rsync -a --fsync.
void Round(const std::string& root, const std::string& name, Sides& sides, double& peak) {
  for (const char* side : {"/ours/", "/cp/", "/rsync/"}) {
    std::filesystem::remove_all(root + side + name);
    std::filesystem::create_directories(root + side);
  }
  (void)system("sync");
  auto start = Clock::now();
  pid_t child = fork();
  if (child == 0) _exit(Transfer(platform::Utf8ToWide(name)) ? 0 : 1);
  int status = 0;
  struct rusage usage {};
  wait4(child, &status, 0, &usage);
  sides.ours.push_back(Seconds(start));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "transfer failed\n");
  peak = std::max(peak, static_cast<double>(usage.ru_maxrss) * 1024.0);
  const std::string source = root + "/src/" + name;
  sides.cp.push_back(TimeCommand("cp -a '" + source + "' '" + root + "/cp/" + name + "' && sync"));
  sides.rsync.push_back(
      TimeCommand("rsync -a --fsync '" + source + "/' '" + root + "/rsync/" + name + "/'"));
}

void Report(const char* what, const Sides& sides) {
  Spread ours = SpreadOf(sides.ours), cp = SpreadOf(sides.cp), rsync = SpreadOf(sides.rsync);
  std::printf(
      "%-22s ours %6.3f [%6.3f-%6.3f]  cp -a + sync %6.3f [%6.3f-%6.3f] %5.2fx  "
      "rsync -a --fsync %6.3f [%6.3f-%6.3f] %5.2fx\n",
      what, ours.median, ours.low, ours.high, cp.median, cp.low, cp.high, ours.median / cp.median,
      rsync.median, rsync.low, rsync.high, ours.median / rsync.median);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  RegisterToolsClasses();
  BenchRoot root;
  std::ofstream(root.dir() + "/ORVELA6.INI")
      << "[SYS_REMOTE]\r\nFILEPauseContents=0\r\nFILEPauseList=0\r\nFILEPauseCompare=0\r\n";
  constexpr size_t kBig = 64u << 20;
  WriteFile(root.dir() + "/src/big/big.bin", kBig);
  for (int d = 0; d < 20; ++d) {
    for (int f = 0; f < 100; ++f) {
      WriteFile(root.dir() + "/src/tree/d" + std::to_string(d) + "/f" + std::to_string(f) + ".bin",
                4096);
    }
  }
  Sides big, tree;
  double bigPeak = 0, treePeak = 0;
  for (int r = 0; r < rounds; ++r) {
    Round(root.dir(), "big", big, bigPeak);
    Round(root.dir(), "tree", tree, treePeak);
  }
  std::printf(
      "file packets stored as the service stores them, %d rounds interleaved, "
      "seconds, median [min-max]\n",
      rounds);
  Report("one file of 64 MiB", big);
  Report("2,000 files of 4 KiB", tree);
  std::printf("%-22s peak RSS %.1f MiB = %.2f x the file (limit 3)\n", "one file of 64 MiB",
              bigPeak / (1 << 20), bigPeak / kBig);
  return 0;
}
