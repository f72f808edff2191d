// The figures that describe the device to a station: memory, free space on a
// volume, the processor and the operating-system version record, all in the
// panel's units and codes.
//
// Threads: any thread.
#ifndef PLATFORM_SYSTEM_INFO_H_
#define PLATFORM_SYSTEM_INFO_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The memory status record: record length (32), memory load in percent, total
// and available physical memory, total and available page file, total and
// available virtual memory. Byte counts above 32 bits read as 0xFFFFFFFF.
using MemoryStatusRecord = std::array<uint32_t, 8>;
MemoryStatusRecord MemoryStatus();

// Parses the text of /proc/meminfo and of the process's VmSize line into the
// record (split out so that odd inputs can be tried).
MemoryStatusRecord MemoryStatusFrom(std::string_view meminfo, uint64_t ownVirtualBytes);

// Bytes available to the caller on the volume that holds a device path; null
// when the path is refused or names nothing.
std::optional<uint64_t> BytesAvailable(std::u16string_view devicePath);

// Processor architecture codes and processor types as the panel reports them.
constexpr uint16_t kProcessorArchitectureIntel = 0;
constexpr uint16_t kProcessorArchitectureArm = 5;
constexpr uint16_t kProcessorArchitectureAmd64 = 9;
constexpr uint16_t kProcessorArchitectureArm64 = 12;
constexpr uint16_t kProcessorArchitectureUnknown = 0xFFFF;
constexpr uint32_t kProcessorTypeIntel386 = 386;
constexpr uint32_t kProcessorTypeIntel586 = 586;
constexpr uint32_t kProcessorTypeAmd64 = 8664;
constexpr uint32_t kProcessorTypeArm = 2577;

struct ProcessorInfo {
  uint16_t architecture = kProcessorArchitectureUnknown;
  uint32_t type = 0;
  uint16_t level = 0;     // family
  uint16_t revision = 0;  // model in the high byte, stepping in the low byte
};
ProcessorInfo Processor();
// From the machine name (uname) and the text of /proc/cpuinfo.
ProcessorInfo ProcessorFrom(std::string_view machine, std::string_view cpuinfo);

// Platform ids of the version record.
constexpr uint32_t kPlatformWin32s = 0;
constexpr uint32_t kPlatformWindows = 1;
constexpr uint32_t kPlatformNt = 2;
constexpr uint32_t kPlatformCe = 3;

struct OsVersionRecord {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
  uint32_t platformId = 0;
  std::u16string servicePack;
};
// What this device reports; see sysdata/README.md for why.
OsVersionRecord OsVersion();

// The platform-type text of the device ("PocketPC" on such devices); null when
// the platform has no such query, as on Linux.
std::optional<std::u16string> PlatformType();

}  // namespace platform

#endif  // PLATFORM_SYSTEM_INFO_H_
