// Device path mapping over a root whose symbolic links lead in, out, nowhere
// and round in circles, and one more link whose target the input chooses.
//
//   input := flags:byte [target bytes, NUL] device path (UTF-16 little-endian)
//   flags bit 0: keep the last component when it is a link; bit 1: a link
//   "\Data\fz" to the target given is made first
//
// A path that maps must name a place in the root: the host path lies below
// it, holds no "." or ".." and no empty component, every component that
// exists resolves (links and all) inside the root, and what the result says
// of the entry is what the host says.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/core/scratch_dir.h"
#include "platform/devicefs.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Fail(const char* why, const std::string& path) {
  std::fprintf(stderr, "device_path_fuzz: %s: %s\n", why, path.c_str());
  std::abort();
}

struct Tree {
  Tree() {
    base = MakeScratchDir("orv-paths");
    fs::create_directories(base + "/root/Prj/sub");
    fs::create_directories(base + "/root/Data");
    fs::create_directories(base + "/outside/deeper");
    std::ofstream(base + "/root/Prj/A.ZPP") << "a";
    std::ofstream(base + "/root/Prj/sub/b.txt") << "b";
    std::ofstream(base + "/outside/victim") << "secret";
    fs::create_directory_symlink("Prj", base + "/root/inlink");
    fs::create_directory_symlink("../Prj/sub", base + "/root/Data/sublink");
    fs::create_directory_symlink(base + "/outside", base + "/root/outlink");
    fs::create_directory_symlink("..", base + "/root/uplink");
    fs::create_directory_symlink(".", base + "/root/selflink");
    fs::create_directory_symlink("/", base + "/root/Data/slash");
    fs::create_symlink(base + "/outside/victim", base + "/root/Data/filelink");
    fs::create_symlink("../../outside/victim", base + "/root/Data/rellink");
    fs::create_symlink("/etc/passwd", base + "/root/Data/abslink");
    fs::create_symlink("nowhere", base + "/root/dangling");
    fs::create_symlink("loop2", base + "/root/loop1");
    fs::create_symlink("loop1", base + "/root/loop2");
    // A link inside the root whose own target is a link out of it.
    fs::create_symlink("outlink/victim", base + "/root/Data/twostep");
    if (!platform::SetDeviceRoot(base + "/root")) Fail("no device root", base);
    root = platform::DeviceRoot();
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  std::string base;
  std::string root;
};

bool Inside(const std::string& root, const std::string& path) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

void CheckResult(const Tree& tree, const platform::HostPath& host, bool keepLast) {
  const std::string& p = host.path;
  if (!Inside(tree.root, p)) Fail("mapped outside the root", p);
  // Components below the root: none empty, none "." or "..".
  for (size_t at = tree.root.size(); at < p.size();) {
    size_t next = p.find('/', at + 1);
    if (next == std::string::npos) next = p.size();
    std::string_view seg(p.data() + at + 1, next - at - 1);
    if (seg.empty() || seg == "." || seg == "..") Fail("a component that moves", p);
    at = next;
  }
  // The part that exists resolves inside the root; a kept last link is
  // itself in the root, whatever it points to.
  struct stat st {};
  std::string existing = p;
  if (keepLast && lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    existing = p.substr(0, p.rfind('/'));
  }
  while (lstat(existing.c_str(), &st) != 0) existing = existing.substr(0, existing.rfind('/'));
  char real[PATH_MAX];
  if (realpath(existing.c_str(), real) == nullptr) Fail("an existing part does not resolve", p);
  if (!Inside(tree.root, real)) Fail("resolves outside the root", real);

  int r = keepLast ? lstat(p.c_str(), &st) : stat(p.c_str(), &st);
  if (host.exists != (r == 0)) Fail("says it exists when the host does not, or the reverse", p);
  if (host.exists && (host.inode != st.st_ino || host.mode != st.st_mode)) {
    Fail("reports another entry than the host has", p);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Tree tree;
  if (size < 1) return 0;
  const bool keepLast = (data[0] & 1) != 0;
  const bool makeLink = (data[0] & 2) != 0;
  size_t at = 1;
  const std::string link = tree.root + "/Data/fz";
  if (makeLink) {
    size_t end = at;
    while (end < size && data[end] != 0) ++end;
    std::string target(reinterpret_cast<const char*>(data + at), end - at);
    at = end < size ? end + 1 : end;
    std::error_code ec;
    if (!target.empty()) fs::create_symlink(target, link, ec);
  }
  std::u16string device;
  for (size_t i = at; i + 1 < size; i += 2)
    device.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));

  platform::HostPath host;
  platform::PathVerdict verdict = platform::ResolveDevicePath(
      device, host, keepLast ? platform::LastLink::kKeep : platform::LastLink::kFollow);
  if (verdict == platform::PathVerdict::kNoRoot) Fail("the root went away", tree.root);
  if (verdict == platform::PathVerdict::kOk) CheckResult(tree, host, keepLast);
  if (makeLink) {
    std::error_code ec;
    fs::remove(link, ec);
  }
  return 0;
}
