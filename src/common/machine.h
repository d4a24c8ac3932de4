// What the machine lets one run use: CPUs and memory as this process sees
// them, after its affinity mask, its control group's quotas and its resource
// limits. The readers never fail and throw nothing (noexcept): a source
// that cannot be opened or read is left out, and when memory runs short for
// reading one (a path, a file's bytes) they answer as though it left the
// least (one CPU; no bytes), since that source may be the one that binds.
#pragma once

#include <cstdint>

namespace printprep {

// CPUs this process may run on: the CPUs of its affinity mask
// (sched_getaffinity on Linux; sysconf(_SC_NPROCESSORS_ONLN) elsewhere),
// lowered to the CPU quota of its control group and of every ancestor group
// where one is set, rounded up (cgroup v2 cpu.max; v1
// cpu.cfs_quota_us / cpu.cfs_period_us). At least 1.
unsigned usableCpus() noexcept;

// Bytes of memory a run may use from now on: the smallest of
// - the memory available at this moment (MemAvailable of /proc/meminfo;
//   elsewhere sysconf(_SC_AVPHYS_PAGES) times the page size where it exists),
// - for the process's control group and each ancestor with a memory limit:
//   the limit less the memory the group uses and cannot give back (its usage
//   less its inactive file cache, which the kernel drops before it would
//   refuse memory); v2 memory.max, memory.current, memory.stat, v1
//   memory.limit_in_bytes, memory.usage_in_bytes, memory.stat,
// - RLIMIT_AS less the process's address-space size (/proc/self/statm on
//   Linux; 0 elsewhere),
// - RLIMIT_DATA less its data size (statm's data field on Linux; 0 elsewhere).
// A limit already reached counts as 0. Unknown or unlimited sources are left
// out; UINT64_MAX when none is known. No safety margin is taken off: that is
// the caller's choice.
uint64_t memoryAvailableBytes() noexcept;

// glibc gives each thread that allocates its own malloc arena, each
// reserving 64 MiB of address space, which counts against RLIMIT_AS and
// would make memoryAvailableBytes() shrink with the number of threads. This
// keeps glibc to a single arena (mallopt(M_ARENA_MAX, 1)); call it before
// any thread starts. No effect with other C libraries.
void limitMallocArenas();

// Blocks of at least this many bytes are mapped on their own and unmapped
// when freed (keepLargeBlocksMapped).
constexpr uint64_t kMappedBlockBytes = uint64_t{128} << 10;

// glibc raises its threshold for mapping a block on its own to the size of
// each mapped block freed, up to 32 MiB: after the first page's buffers are
// freed, the next pages' buffers come from the heap, which gives back only
// what is free at its top. Buffers freed by several threads leave it in
// holes under blocks still in use, so that a run with workers would keep
// holding, after they are joined, address space that a run on one thread
// does not (about 100 MiB for a folder of 300-dpi A4 pages on 15 cores).
// This fixes the threshold at kMappedBlockBytes, glibc's default, so every
// large buffer goes back to the system when freed. Call it before any
// thread starts. No effect with other C libraries.
void keepLargeBlocksMapped();

}  // namespace printprep
