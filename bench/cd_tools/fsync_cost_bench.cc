// What making small files durable costs, and what fewer flushes would save:
// 2,000 files of 4 KiB in 20 folders, each written to a temporary name and
// renamed over its target, the folders synced once per message of 64 files
// (as the service stores them). Ways to get each file's data on the disk
// before its rename:
//   fsync each    - write, fsync, rename, one file after another (the service)
//   writeout      - start the writeback of every file of the message, then
//                   fsync each and rename: the same calls, fewer journal commits
//   syncfs        - write the message's files, one syncfs, then the renames
//   none          - no flush of the files at all: not durable, the floor
// Rounds interleaved (each way once per round); median [min-max].
//
// Usage: fsync_cost_bench [rounds] [folder]   (default 5, a folder below /tmp)
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

enum Way { kFsyncEach, kWriteout, kSyncfs, kNone, kWays };
const char* const kNames[kWays] = {"fsync each (the service)", "writeout, then fsync each",
                                   "one syncfs per message", "none (not durable)"};

constexpr int kFiles = 2000;
constexpr int kPerFolder = 100;
constexpr size_t kPerMessage = 64;

bool Check(bool ok, const char* what) {
  if (!ok) std::perror(what);
  return ok;
}

void SyncFolder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Check(fd >= 0 && fsync(fd) == 0, "folder sync");
  if (fd >= 0) close(fd);
}

struct Staged {
  std::string temp, target, folder;
  int fd;
};

void Commit(std::vector<Staged>& staged, Way way) {
  if (way == kSyncfs && !staged.empty()) Check(syncfs(staged.front().fd) == 0, "syncfs");
  std::vector<std::string> folders;
  for (Staged& s : staged) {
    if (way == kWriteout) Check(fsync(s.fd) == 0, "fsync");
    Check(rename(s.temp.c_str(), s.target.c_str()) == 0, "rename");
    close(s.fd);
    if (std::find(folders.begin(), folders.end(), s.folder) == folders.end()) {
      folders.push_back(s.folder);
    }
  }
  for (const std::string& folder : folders) SyncFolder(folder);
  staged.clear();
}

double Run(const std::string& base, Way way) {
  static const std::string data(4096, 'x');
  fs::remove_all(base);
  fs::create_directories(base);
  (void)system("sync");
  auto start = std::chrono::steady_clock::now();
  std::vector<Staged> staged;
  for (int i = 0; i < kFiles; ++i) {
    std::string folder = base + "/d" + std::to_string(i / kPerFolder);
    if (i % kPerFolder == 0) Check(mkdir(folder.c_str(), 0777) == 0, "mkdir");
    std::string target = folder + "/f" + std::to_string(i) + ".dat";
    std::string temp = folder + "/.f" + std::to_string(i) + ".tmp";
    int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (!Check(fd >= 0, "open")) continue;
    Check(write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()), "write");
    if (way == kFsyncEach) Check(fsync(fd) == 0, "fsync");
    if (way == kWriteout) Check(sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0, "writeout");
    staged.push_back({temp, target, folder, fd});
    // A message ends after 64 files or at the end of a folder, as the station sends them.
    if (staged.size() == kPerMessage || i % kPerFolder == kPerFolder - 1) Commit(staged, way);
  }
  Commit(staged, way);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string base = argc > 2 ? argv[2] : "";
  if (base.empty()) {
    std::string pattern = "/tmp/orv-fsync-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return 1;
    base = pattern;
  }
  std::vector<double> times[kWays];
  for (int r = 0; r < rounds; ++r) {
    for (int w = 0; w < kWays; ++w) times[w].push_back(Run(base + "/out", static_cast<Way>(w)));
  }
  std::printf("2,000 x 4 KiB in 20 folders, renamed into place, %d rounds interleaved\n", rounds);
  double medians[kWays];
  for (int w = 0; w < kWays; ++w) {
    std::vector<double>& t = times[w];
    std::sort(t.begin(), t.end());
    size_t n = t.size();
    medians[w] = n % 2 ? t[n / 2] : (t[n / 2 - 1] + t[n / 2]) / 2;
  }
  for (int w = 0; w < kWays; ++w) {
    std::printf("%-28s %7.3f s [%7.3f-%7.3f]  %5.2fx the service's way\n", kNames[w], medians[w],
                times[w].front(), times[w].back(), medians[w] / medians[0]);
  }
  fs::remove_all(base);
  return 0;
}
