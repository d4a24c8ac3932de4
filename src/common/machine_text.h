// The text of the /proc and cgroup files that machine.h reads, parsed: pure
// functions of the text, so that every form a kernel writes can be tested
// without that kernel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace printprep {

// Each parser takes the text of one file.
// Malformed text gives nullopt, as does a value that means "no limit".

// MemAvailable of /proc/meminfo, in bytes.
std::optional<uint64_t> parseMemAvailable(std::string_view meminfo);

// cgroup v2 cpu.max ("QUOTA PERIOD" in microseconds) as whole CPUs, rounded
// up: "150000 100000" gives 2, "max 100000" nullopt.
std::optional<unsigned> parseCgroupV2CpuMax(std::string_view cpuMax);

// cgroup v1 cpu.cfs_quota_us and cpu.cfs_period_us as whole CPUs, rounded
// up; a quota of -1 means none and gives nullopt.
std::optional<unsigned> parseCgroupV1CpuQuota(std::string_view quota, std::string_view period);

// A memory limit in bytes: v2 memory.max or v1 memory.limit_in_bytes. "max"
// and v1's stand-ins for no limit (2^62 and above) give nullopt.
std::optional<uint64_t> parseCgroupMemoryLimit(std::string_view text);

// A byte count written alone in a file (memory.current,
// memory.usage_in_bytes).
std::optional<uint64_t> parseByteCount(std::string_view text);

// The value of one "key value" line of a memory.stat file.
std::optional<uint64_t> parseMemoryStat(std::string_view memoryStat, std::string_view key);

// The process's cgroup v2 path: the "0::/path" line of /proc/self/cgroup.
std::optional<std::string> parseCgroupV2Path(std::string_view procSelfCgroup);

// The process's path in the cgroup v1 hierarchy that holds controller (its
// line may list several, as in "3:cpu,cpuacct:/path").
std::optional<std::string> parseCgroupV1Path(std::string_view procSelfCgroup, std::string_view controller);

// Where a cgroup hierarchy is mounted, from /proc/self/mountinfo.
struct cgroupMount {
  std::string root;  // the directory of the hierarchy seen at mountPoint
  std::string mountPoint;
};

// The mount of the cgroup v2 hierarchy when controller is "", else of the
// v1 hierarchy that holds controller. The first such mount counts.
std::optional<cgroupMount> parseCgroupMount(std::string_view mountinfo, std::string_view controller);

// The directory of cgroupPath under mount. A path outside the mount's root
// (a container that sees only its own group but is told its full path)
// gives the mount point itself, the group's nearest visible view.
std::string cgroupDirectory(const cgroupMount& mount, std::string_view cgroupPath);

// /proc/self/statm in pages: the whole address space and the data segment
// (data plus stack).
struct statmPages {
  uint64_t size = 0;
  uint64_t data = 0;
};
std::optional<statmPages> parseStatm(std::string_view statm);

}  // namespace printprep
