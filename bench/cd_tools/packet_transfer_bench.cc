// File packets end to end, pauses off: CollectFiles with contents, archive,
// read back, SaveToFile into another directory. Printed beside `cp -a` of the
// same tree followed by `sync`, measured in the same run (our writes are
// durable, so the anchor must be too). The 64 MiB case runs in a child so
// that its peak resident size is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/cd_tools/bench_root.h"
#include "cd_tools/TOOLS.h"
#include "cd_tools/tools_classes.h"
#include "core/archive.h"
#include "core/collections.h"

namespace {

using Clock = std::chrono::steady_clock;

void WriteFile(const std::string& path, size_t bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::string data(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>(i * 131 + (i >> 12));
  std::ofstream(path, std::ios::binary) << data;
}

// Collect \src\<name>, archive, read back, save below \ours\<name>.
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
  bool ok = back != nullptr;
  for (CObject* object : *back) ok = static_cast<CD_CBackupFile*>(object)->SaveToFile() && ok;
  return ok;
}

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double TimeCopy(const std::string& root, const std::string& name) {
  std::string command =
      "cp -a '" + root + "/src/" + name + "' '" + root + "/anchor/" + name + "' && sync";
  std::filesystem::create_directories(root + "/anchor");
  system("sync");
  auto start = Clock::now();
  if (system(command.c_str()) != 0) std::fprintf(stderr, "cp failed\n");
  return Seconds(start);
}

void Report(const char* what, double ours, double anchor) {
  std::printf("%-34s ours %8.3f s   cp -a + sync %8.3f s   ratio %.2f (limit 2)\n", what, ours,
              anchor, ours / anchor);
}

}  // namespace

int main() {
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
  system("sync");

  // 64 MiB in a child: time and peak resident size.
  auto start = Clock::now();
  pid_t child = fork();
  if (child == 0) _exit(Transfer(u"big") ? 0 : 1);
  int status = 0;
  waitpid(child, &status, 0);
  double bigOurs = Seconds(start);
  struct rusage usage {};
  getrusage(RUSAGE_CHILDREN, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "big transfer failed\n");
  Report("one file of 64 MiB", bigOurs, TimeCopy(root.dir(), "big"));
  double peak = static_cast<double>(usage.ru_maxrss) * 1024.0;
  std::printf("%-34s peak RSS %.1f MiB = %.2f x the file (limit 3)\n", "one file of 64 MiB",
              peak / (1 << 20), peak / kBig);

  start = Clock::now();
  bool ok = Transfer(u"tree");
  double treeOurs = Seconds(start);
  if (!ok) std::fprintf(stderr, "tree transfer failed\n");
  Report("2,000 files of 4 KiB", treeOurs, TimeCopy(root.dir(), "tree"));
  return 0;
}
