#include "common/machine.h"

#include <sys/resource.h>
#include <unistd.h>

#include "common/platform.h"

#if defined(PRINTPREP_LINUX)
#include <sched.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/machine_text.h"
#include "common/paths.h"

namespace printprep {
namespace {

uint64_t lessOrZero(uint64_t limit, uint64_t used) { return limit > used ? limit - used : 0; }

uint64_t pageSize() {
  const long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<uint64_t>(size) : 4096;
}

// The soft limit of resource less used bytes; nullopt when unlimited.
std::optional<uint64_t> rlimitLeft(int resource, uint64_t used) {
  struct rlimit rl {};
  if (::getrlimit(resource, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return lessOrZero(static_cast<uint64_t>(rl.rlim_cur), used);
}

#if defined(PRINTPREP_LINUX)

// The whole of a small file (proc and cgroup files, which report no size);
// nullopt when it cannot be opened or read, or is larger than limitBytes.
// Throws std::bad_alloc when memory runs short for its bytes: a source that
// could not be read for want of memory is not one that is absent, and the
// public readers answer for it (see below).
std::optional<std::string> readSmallFile(const std::string& path, size_t limitBytes = size_t{1} << 22) {
  const result<inputFile> file = inputFile::open(path);
  if (!file) return std::nullopt;
  std::vector<uint8_t> bytes;
  if (!file->readAll(&bytes) || bytes.size() > limitBytes) return std::nullopt;
  return std::string(bytes.begin(), bytes.end());
}

// The directories of the process's group in one hierarchy, from its own up
// to the mount point: a limit set on any of them applies to the process.
// Empty when the hierarchy is not mounted or the process is not in it.
std::vector<std::string> cgroupChain(std::string_view procSelfCgroup, std::string_view mountinfo,
                                     std::string_view controller) {
  const std::optional<std::string> path =
      controller.empty() ? parseCgroupV2Path(procSelfCgroup) : parseCgroupV1Path(procSelfCgroup, controller);
  const std::optional<cgroupMount> mount = parseCgroupMount(mountinfo, controller);
  if (!path || !mount) return {};
  const std::string top = pathClean(mount->mountPoint);
  std::vector<std::string> chain;
  std::string dir = cgroupDirectory(*mount, *path);
  // cgroupDirectory() stays under the mount point, so the walk ends there;
  // the bound only guards against a path that never shortens.
  for (int depth = 0; depth < 256; ++depth) {
    chain.push_back(dir);
    if (dir == top || dir.size() <= top.size()) break;
    dir = pathDir(dir);
  }
  return chain;
}

struct cgroupFiles {
  std::string procSelfCgroup;
  std::string mountinfo;
};

cgroupFiles readCgroupFiles() {
  return {readSmallFile("/proc/self/cgroup").value_or(""), readSmallFile("/proc/self/mountinfo").value_or("")};
}

std::optional<unsigned> cgroupCpuQuota() {
  const cgroupFiles files = readCgroupFiles();
  std::optional<unsigned> lowest;
  const auto lower = [&lowest](std::optional<unsigned> cpus) {
    if (cpus && (!lowest || *cpus < *lowest)) lowest = cpus;
  };
  for (const std::string& dir : cgroupChain(files.procSelfCgroup, files.mountinfo, "")) {
    if (const auto text = readSmallFile(dir + "/cpu.max")) lower(parseCgroupV2CpuMax(*text));
  }
  for (const std::string& dir : cgroupChain(files.procSelfCgroup, files.mountinfo, "cpu")) {
    const auto quota = readSmallFile(dir + "/cpu.cfs_quota_us");
    const auto period = readSmallFile(dir + "/cpu.cfs_period_us");
    if (quota && period) lower(parseCgroupV1CpuQuota(*quota, *period));
  }
  return lowest;
}

// What the groups of one hierarchy leave: the smallest of limit less
// unreclaimable usage over the chain.
std::optional<uint64_t> cgroupMemoryLeft(const std::vector<std::string>& chain, const char* limitFile,
                                         const char* usageFile, std::string_view inactiveFileKey) {
  std::optional<uint64_t> lowest;
  for (const std::string& dir : chain) {
    const auto limitText = readSmallFile(dir + "/" + limitFile);
    const std::optional<uint64_t> limit = limitText ? parseCgroupMemoryLimit(*limitText) : std::nullopt;
    if (!limit) continue;
    const auto usageText = readSmallFile(dir + "/" + usageFile);
    const std::optional<uint64_t> usage = usageText ? parseByteCount(*usageText) : std::nullopt;
    // A limit whose usage cannot be read still bounds the run.
    uint64_t used = usage.value_or(0);
    if (const auto stat = readSmallFile(dir + "/memory.stat")) {
      used -= std::min(used, parseMemoryStat(*stat, inactiveFileKey).value_or(0));
    }
    const uint64_t left = lessOrZero(*limit, used);
    if (!lowest || left < *lowest) lowest = left;
  }
  return lowest;
}

#endif  // __linux__

}  // namespace

unsigned usableCpus() noexcept {
  long cpus = 0;
#if defined(PRINTPREP_LINUX)
  // The mask may name more CPUs than a fixed cpu_set_t holds on very large
  // machines; the kernel then says EINVAL and a larger set is tried.
  for (size_t capacity = CPU_SETSIZE; capacity <= (size_t{1} << 20) && cpus == 0; capacity *= 2) {
    cpu_set_t* set = CPU_ALLOC(capacity);
    if (set == nullptr) break;
    const size_t size = CPU_ALLOC_SIZE(capacity);
    CPU_ZERO_S(size, set);
    const bool got = ::sched_getaffinity(0, size, set) == 0;
    const int failure = errno;
    if (got) cpus = CPU_COUNT_S(size, set);
    CPU_FREE(set);
    if (!got && failure != EINVAL) break;
  }
#endif
  if (cpus <= 0) cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  unsigned usable = cpus > 0 ? static_cast<unsigned>(std::min<long>(cpus, UINT_MAX)) : 1;
#if defined(PRINTPREP_LINUX)
  try {
    if (const std::optional<unsigned> quota = cgroupCpuQuota()) usable = std::min(usable, *quota);
  } catch (const std::bad_alloc&) {
    // A quota may be set that could not be read: the fewest CPUs.
    return 1;
  }
#endif
  return std::max(usable, 1u);
}

namespace {

// memoryAvailableBytes(), but for the lack of memory to read its sources,
// which throws std::bad_alloc.
uint64_t memoryLeft() {
  std::optional<uint64_t> lowest;
  const auto lower = [&lowest](std::optional<uint64_t> bytes) {
    if (bytes && (!lowest || *bytes < *lowest)) lowest = bytes;
  };
  const uint64_t page = pageSize();

  std::optional<uint64_t> systemAvailable;
  uint64_t addressSpace = 0;
  uint64_t dataSegment = 0;
#if defined(PRINTPREP_LINUX)
  if (const auto meminfo = readSmallFile("/proc/meminfo")) systemAvailable = parseMemAvailable(*meminfo);
  if (const auto statmText = readSmallFile("/proc/self/statm")) {
    if (const std::optional<statmPages> statm = parseStatm(*statmText)) {
      addressSpace = statm->size * page;
      dataSegment = statm->data * page;
    }
  }
  const cgroupFiles files = readCgroupFiles();
  lower(cgroupMemoryLeft(cgroupChain(files.procSelfCgroup, files.mountinfo, ""), "memory.max", "memory.current",
                         "inactive_file"));
  lower(cgroupMemoryLeft(cgroupChain(files.procSelfCgroup, files.mountinfo, "memory"), "memory.limit_in_bytes",
                         "memory.usage_in_bytes", "total_inactive_file"));
#endif
#if defined(_SC_AVPHYS_PAGES)
  // Free pages only: it leaves out the cache the kernel would drop, so it is
  // used only where the kernel does not say what is available.
  if (!systemAvailable) {
    const long pages = ::sysconf(_SC_AVPHYS_PAGES);
    if (pages > 0) systemAvailable = static_cast<uint64_t>(pages) * page;
  }
#endif
  lower(systemAvailable);
  lower(rlimitLeft(RLIMIT_AS, addressSpace));
  lower(rlimitLeft(RLIMIT_DATA, dataSegment));
  return lowest.value_or(UINT64_MAX);
}

}  // namespace

uint64_t memoryAvailableBytes() noexcept {
  try {
    return memoryLeft();
  } catch (const std::bad_alloc&) {
    // A limit may be set that could not be read: nothing is known to be
    // available.
    return 0;
  }
}

void limitMallocArenas() {
#if defined(__GLIBC__)
  // NOLINTNEXTLINE(concurrency-mt-unsafe): called once, before any thread starts (setUpProcess)
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

void keepLargeBlocksMapped() {
#if defined(__GLIBC__)
  // Setting the threshold at all turns off glibc's raising of it.
  // NOLINTNEXTLINE(concurrency-mt-unsafe): called once, before any thread starts (setUpProcess)
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlockBytes));
#endif
}

}  // namespace printprep
