// Device figures from /proc, statvfs and uname.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "platform/devicefs.h"
#include "platform/system_info.h"
#include "platform/text.h"

namespace platform {
namespace {

// A virtual address space as large as a 32-bit program of the panel has.
constexpr uint64_t kVirtualSpaceBytes = 0x80000000u;
constexpr size_t kMaxProcTextBytes = 1 << 20;

// Read without streams: the system information request reads these texts on
// every request, from the threads of many stations at once.
std::string ReadProcText(const char* path) {
  std::string text;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  while (text.size() < kMaxProcTextBytes) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// The size of this process's address space: the first field of
// /proc/self/statm, in pages. Far cheaper for the kernel than the VmSize line
// of /proc/self/status, which walks the whole process's state.
uint64_t OwnVirtualBytes() {
  std::string statm = ReadProcText("/proc/self/statm");
  uint64_t pages = 0;
  std::from_chars(statm.data(), statm.data() + statm.size(), pages);
  long pageSize = ::sysconf(_SC_PAGESIZE);
  return pages * static_cast<uint64_t>(pageSize > 0 ? pageSize : 4096);
}

// The number after "name:" on its own line, or 0.
uint64_t FieldNumber(std::string_view text, std::string_view name) {
  size_t at = 0;
  while ((at = text.find(name, at)) != std::string_view::npos) {
    bool lineStart = at == 0 || text[at - 1] == '\n';
    size_t after = at + name.size();
    // The search position moves on before the tests below, so a rejected hit is passed over and
    // cannot be found again.
    at = after;
    if (!lineStart) continue;
    while (after < text.size() && (text[after] == ' ' || text[after] == '\t')) ++after;
    // The colon must follow the name directly or after blanks. A search for "model" thus rejects
    // the line "model name : ..." and goes on to "model : 85".
    if (after >= text.size() || text[after] != ':') continue;
    ++after;
    while (after < text.size() && (text[after] == ' ' || text[after] == '\t')) ++after;
    uint64_t value = 0;
    // Parsing stops at the first non-digit, such as the blank before "kB". Without digits, or with
    // a number too large for 64 bits, value stays 0.
    std::from_chars(text.data() + after, text.data() + text.size(), value);
    return value;
  }
  return 0;
}

// Saturates instead of wrapping: 8 GiB becomes 0xFFFFFFFF, where a plain cast would give 0.
uint32_t Clamp32(uint64_t bytes) {
  return static_cast<uint32_t>(std::min<uint64_t>(bytes, 0xFFFFFFFFu));
}

}  // namespace

MemoryStatusRecord MemoryStatusFrom(std::string_view meminfo, uint64_t ownVirtualBytes) {
  const uint64_t kib = 1024;
  uint64_t total = FieldNumber(meminfo, "MemTotal") * kib;
  uint64_t available = FieldNumber(meminfo, "MemAvailable") * kib;
  // A missing MemAvailable line reads as 0, so free memory stands in for it.
  if (available == 0) available = FieldNumber(meminfo, "MemFree") * kib;
  // Keeps the load below within 0 to 100. With a total of 8,000,000 kB and 2,000,000 kB available
  // it is 100 - 25 = 75.
  available = std::min(available, total);
  uint64_t swapTotal = FieldNumber(meminfo, "SwapTotal") * kib;
  uint64_t swapFree = std::min(FieldNumber(meminfo, "SwapFree") * kib, swapTotal);
  uint32_t load = total == 0 ? 0 : static_cast<uint32_t>(100 - available * 100 / total);
  // A 64-bit process can have more address space mapped than the reported 2 GiB; without the limit
  // the subtraction below would wrap around.
  uint64_t virtualUsed = std::min(ownVirtualBytes, kVirtualSpaceBytes);
  return {32,
          load,
          Clamp32(total),
          Clamp32(available),
          Clamp32(total + swapTotal),
          Clamp32(available + swapFree),
          Clamp32(kVirtualSpaceBytes),
          Clamp32(kVirtualSpaceBytes - virtualUsed)};
}

MemoryStatusRecord MemoryStatus() {
  return MemoryStatusFrom(ReadProcText("/proc/meminfo"), OwnVirtualBytes());
}

std::optional<uint64_t> BytesAvailable(std::u16string_view devicePath) {
  HostPath host;
  if (ResolveDevicePath(devicePath, host) != PathVerdict::kOk || !host.exists) return std::nullopt;
  struct statvfs vfs {};
  if (::statvfs(host.path.c_str(), &vfs) != 0) return std::nullopt;
  // f_bavail leaves out the blocks reserved for privileged users and is counted in units of
  // f_frsize, not f_bsize. Both factors are widened first so that the product is formed in 64
  // bits.
  return uint64_t{vfs.f_bavail} * uint64_t{vfs.f_frsize};
}

ProcessorInfo ProcessorFrom(std::string_view machine, std::string_view cpuinfo) {
  ProcessorInfo info;
  if (machine == "x86_64") {
    info.architecture = kProcessorArchitectureAmd64;
    info.type = kProcessorTypeAmd64;
  } else if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") {
    info.architecture = kProcessorArchitectureIntel;
    // The second character is the family digit: "i686" and "i586" give the 586 type, "i486" and
    // "i386" the 386 type.
    info.type = machine[1] >= '5' ? kProcessorTypeIntel586 : kProcessorTypeIntel386;
  } else if (machine == "aarch64" || machine == "arm64") {
    info.architecture = kProcessorArchitectureArm64;
    info.type = kProcessorTypeArm;
  } else if (machine.starts_with("arm")) {
    // Reached only after "arm64" was handled above, which this prefix would match too. It takes
    // names such as "armv7l".
    info.architecture = kProcessorArchitectureArm;
    info.type = kProcessorTypeArm;
  }
  if (info.architecture == kProcessorArchitectureAmd64 ||
      info.architecture == kProcessorArchitectureIntel) {
    info.level = static_cast<uint16_t>(FieldNumber(cpuinfo, "cpu family"));
    uint64_t model = FieldNumber(cpuinfo, "model") & 0xFF;
    uint64_t stepping = FieldNumber(cpuinfo, "stepping") & 0xFF;
    // Model in the high byte, stepping in the low one: model 85 and stepping 7 give 0x5507. The
    // masks keep either from spilling over.
    info.revision = static_cast<uint16_t>(model << 8 | stepping);
  } else if (info.type == kProcessorTypeArm) {
    // Both the 32-bit and the 64-bit ARM branches set this type, so both read their figures here.
    info.level = static_cast<uint16_t>(FieldNumber(cpuinfo, "CPU architecture"));
    info.revision = static_cast<uint16_t>(FieldNumber(cpuinfo, "CPU revision"));
  }
  return info;
}

ProcessorInfo Processor() {
  struct utsname name {};
  if (::uname(&name) != 0) return {};
  return ProcessorFrom(name.machine, ReadProcText("/proc/cpuinfo"));
}

OsVersionRecord OsVersion() {
  OsVersionRecord record{6, 0, 0, kPlatformCe, u"Linux"};
  struct utsname name {};
  if (::uname(&name) == 0) record.servicePack = u"Linux " + Utf8ToWide(name.release);
  return record;
}

std::optional<std::u16string> PlatformType() { return std::nullopt; }

}  // namespace platform
