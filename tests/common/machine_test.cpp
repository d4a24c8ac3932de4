#include "common/machine.h"
#include "common/machine_text.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testkit.h"

namespace printprep {
namespace {

// Runs body in a forked child, so that it may change the process (affinity,
// limits, allocator) without touching the test runner. body returns "" when
// its checks pass, else what went wrong, which is returned here.
template <typename Body>
std::string inChild(Body body) {
  // The pipe carries the message from child to parent, because after fork() the two no longer
  // share memory and a returned string would stay in the child.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  // The child leaves through _exit(), so it neither returns into the test runner's code nor runs
  // its exit handlers and buffered output a second time.
  if (pid == 0) {
    ::close(fds[0]);
    const std::string message = body();
    size_t done = 0;
    while (done < message.size()) {
      // write() may take fewer bytes than asked, so the loop goes on from what has been sent.
      const ssize_t n = ::write(fds[1], message.data() + done, message.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // Reading ends when no write end is open any more, which is why the parent closes its own first;
  // otherwise read() would block forever. Waiting for the child comes after reading, so a message
  // larger than the pipe's buffer cannot leave both sides stuck.
  std::string message;
  char chunk[256];
  for (;;) {
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    // A signal that interrupts the read is no end of the message; 0 is, and other errors are taken
    // as one.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    message.append(chunk, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A body that crashes sends nothing, and an empty message would count as a pass, so the exit
  // status is checked as well.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child did not finish normally: " + message;
  return message;
}

constexpr uint64_t kMiB = uint64_t{1} << 20;

TEST(MachineParsers, MemAvailable) {
  const struct {
    const char* text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"MemTotal:       24683540 kB\nMemFree:        24556340 kB\nMemAvailable:   24460756 kB\nBuffers: 1 kB\n",
       uint64_t{24460756} * 1024},
      {"MemAvailable:\t0 kB\n", 0},
      {"MemAvailable: 5 kB", 5 * 1024},                      // no final newline
      {"MemTotal: 100 kB\nMemFree: 50 kB\n", std::nullopt},  // kernels before 3.14
      {"", std::nullopt},
      {"MemAvailable: 5\n", std::nullopt},
      {"MemAvailable: 5 MB\n", std::nullopt},
      {"MemAvailable: five kB\n", std::nullopt},
      {"MemAvailable: -5 kB\n", std::nullopt},
      {"MemAvailable: 5 kB extra\n", std::nullopt},
      {"XMemAvailable: 5 kB\nMemAvailable: 7 kB\n", 7 * 1024},
      {"MemAvailable: 18446744073709551615 kB\n", std::nullopt},  // overflows as bytes
  };
  for (const auto& c : cases) EXPECT_EQ(parseMemAvailable(c.text), c.want) << '"' << c.text << '"';
}

TEST(MachineParsers, CpuQuotas) {
  const struct {
    const char* text;
    std::optional<unsigned> want;
  } v2[] = {
      {"max 100000\n", std::nullopt},
      {"150000 100000\n", 2},
      {"100000 100000\n", 1},
      {"100001 100000\n", 2},
      {"50000 100000\n", 1},
      {"1000 100000\n", 1},
      {"400000 100000", 4},
      {"18446744073709551615 1\n", UINT_MAX},
      {"", std::nullopt},
      {"150000\n", std::nullopt},
      {"150000 0\n", std::nullopt},
      {"0 100000\n", std::nullopt},
      {"-1 100000\n", std::nullopt},
      {"abc 100000\n", std::nullopt},
      {"150000 100000 3\n", std::nullopt},
      {"max\n", std::nullopt},
  };
  for (const auto& c : v2) EXPECT_EQ(parseCgroupV2CpuMax(c.text), c.want) << "cpu.max \"" << c.text << '"';

  const struct {
    const char* quota;
    const char* period;
    std::optional<unsigned> want;
  } v1[] = {
      {"-1\n", "100000\n", std::nullopt}, {"250000\n", "100000\n", 3},        {"200000\n", "100000\n", 2},
      {"50000\n", "100000\n", 1},         {"100000\n", "0\n", std::nullopt},  {"100000\n", "", std::nullopt},
      {"x\n", "100000\n", std::nullopt},  {"-2\n", "100000\n", std::nullopt},
  };
  for (const auto& c : v1) {
    EXPECT_EQ(parseCgroupV1CpuQuota(c.quota, c.period), c.want)
        << "quota \"" << c.quota << "\" period \"" << c.period << '"';
  }
}

// Both parsers get the same text and part ways at 2^62: from there up parseCgroupMemoryLimit()
// reports no limit, while parseByteCount() returns the number as long as it fits 64 bits. So 2^62
// - 1 is the largest limit accepted, and 0 is a real limit.
TEST(MachineParsers, MemoryLimitsAndCounts) {
  const struct {
    const char* text;
    std::optional<uint64_t> limit;
    std::optional<uint64_t> count;
  } cases[] = {
      {"max\n", std::nullopt, std::nullopt},
      {"536870912\n", 536870912, 536870912},
      {"0\n", 0, 0},
      {"9223372036854771712\n", std::nullopt, uint64_t{9223372036854771712u}},  // v1 without a limit
      {"4611686018427387904\n", std::nullopt, uint64_t{1} << 62},
      {"4611686018427387903\n", (uint64_t{1} << 62) - 1, (uint64_t{1} << 62) - 1},
      {"", std::nullopt, std::nullopt},
      {"\n", std::nullopt, std::nullopt},
      {"-1\n", std::nullopt, std::nullopt},
      {"12 34\n", std::nullopt, std::nullopt},
      {"64M\n", std::nullopt, std::nullopt},
      {"99999999999999999999\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseCgroupMemoryLimit(c.text), c.limit) << '"' << c.text << '"';
    EXPECT_EQ(parseByteCount(c.text), c.count) << '"' << c.text << '"';
  }
}

TEST(MachineParsers, MemoryStatTakesTheWholeKey) {
  // The keys overlap on purpose: "active_file" is also the tail of "inactive_file", which comes
  // earlier, so a plain substring search would find 50 instead of 150. "inactive" is only the
  // beginning of a key and must find nothing.
  const char* stat =
      "anon 4096\nfile 200\nfile_mapped 30\ninactive_file 50\nactive_file 150\ntotal_inactive_file 70\nbroken x\n";
  const struct {
    const char* key;
    std::optional<uint64_t> want;
  } cases[] = {
      {"file", 200},
      {"inactive_file", 50},
      {"total_inactive_file", 70},
      {"active_file", 150},
      {"inactive", std::nullopt},
      {"shmem", std::nullopt},
      {"broken", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseMemoryStat(stat, c.key), c.want) << c.key;
}

TEST(MachineParsers, ProcSelfCgroup) {
  const char* hybrid =
      "9:name=systemd:/user.slice/session-2.scope\n"
      "5:memory:/process_api/ddad\n"
      "4:cpuset:/set\n"
      "3:cpu,cpuacct:/user.slice\n"
      "2:pids:/odd:name\n"
      "0::/user.slice/session-2.scope\n";
  EXPECT_EQ(parseCgroupV2Path(hybrid), "/user.slice/session-2.scope");
  EXPECT_EQ(parseCgroupV2Path("0::/\n"), "/");
  EXPECT_EQ(parseCgroupV2Path("0::/a/b"), "/a/b");
  EXPECT_EQ(parseCgroupV2Path("5:memory:/x\n10::/y\n"), std::nullopt);
  EXPECT_EQ(parseCgroupV2Path(""), std::nullopt);

  const struct {
    const char* controller;
    std::optional<std::string> want;
  } v1[] = {
      {"memory", "/process_api/ddad"}, {"cpu", "/user.slice"},  // shares its line with cpuacct
      {"cpuacct", "/user.slice"},      {"cpuset", "/set"},     {"pids", "/odd:name"},
      {"blkio", std::nullopt},         {"", std::nullopt},  // the v2 line is not a v1 hierarchy
  };
  for (const auto& c : v1) EXPECT_EQ(parseCgroupV1Path(hybrid, c.controller), c.want) << c.controller;
  EXPECT_EQ(parseCgroupV1Path("garbage\n3:cpu\n", "cpu"), std::nullopt);
}

TEST(MachineParsers, CgroupMounts) {
  // A varying number of optional fields (none, "shared:9", or "shared:10 master:2") comes before
  // the lone "-", so the file system type has to be found from that separator and not by a fixed
  // position. Version 1 controllers are taken from the options at the end of the line. "\\040" is
  // the octal escape for a space in a mount point.
  const char* mountinfo =
      "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
      "bad line without separator cgroup2\n"
      "33 32 0:30 / /sys/fs/cgroup/cpuset rw,relatime shared:9 - cgroup cgroup rw,cpuset\n"
      "34 32 0:31 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:10 master:2 - cgroup cgroup rw,cpu,cpuacct\n"
      "36 32 0:33 /docker/abc /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
      "42 32 0:39 / /mnt/my\\040cgroups rw,relatime - cgroup2 cgroup2 rw,nsdelegate\n"
      "43 32 0:40 / /second rw - cgroup2 cgroup2 rw\n";
  // An empty controller asks for the cgroup2 mount; of the two listed, the first wins. The
  // malformed line ends in "cgroup2" but has no separator and is passed over.
  const struct {
    const char* controller;
    std::optional<std::string> root;
    std::optional<std::string> mountPoint;
  } cases[] = {
      {"", "/", "/mnt/my cgroups"},
      {"cpu", "/", "/sys/fs/cgroup/cpu,cpuacct"},
      {"cpuacct", "/", "/sys/fs/cgroup/cpu,cpuacct"},
      {"cpuset", "/", "/sys/fs/cgroup/cpuset"},
      {"memory", "/docker/abc", "/sys/fs/cgroup/memory"},
      {"pids", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<cgroupMount> got = parseCgroupMount(mountinfo, c.controller);
    // The table sets root and mountPoint together, so once this holds and got has a value, both
    // wanted values can be dereferenced.
    ASSERT_EQ(got.has_value(), c.root.has_value()) << '"' << c.controller << '"';
    if (!got) continue;
    EXPECT_EQ(got->root, *c.root) << '"' << c.controller << '"';
    EXPECT_EQ(got->mountPoint, *c.mountPoint) << '"' << c.controller << '"';
  }
  EXPECT_EQ(parseCgroupMount("", ""), std::nullopt);
}

TEST(MachineParsers, CgroupDirectoryStaysUnderTheMount) {
  // The mount's root is taken off the front of the path and the rest is put under the mount point:
  // "/docker/abc/sub" leaves "/sub". The match has to end at a slash or at the end of the path, so
  // "/docker/abcdef" is not below "/docker/abc". Paths outside the root fall back to the mount
  // point itself.
  const struct {
    const char* root;
    const char* path;
    const char* want;
  } cases[] = {
      {"/", "/", "/sys/fs/cgroup"},
      {"/", "/user.slice/a.scope", "/sys/fs/cgroup/user.slice/a.scope"},
      {"/", "/a/../b", "/sys/fs/cgroup/b"},
      {"/docker/abc", "/docker/abc", "/sys/fs/cgroup"},
      {"/docker/abc", "/docker/abc/", "/sys/fs/cgroup"},
      {"/docker/abc", "/docker/abc/sub", "/sys/fs/cgroup/sub"},
      {"/docker/abc", "/docker/abcdef", "/sys/fs/cgroup"},
      {"/docker/abc", "/elsewhere", "/sys/fs/cgroup"},
      {"/docker/abc", "/", "/sys/fs/cgroup"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cgroupDirectory(cgroupMount{c.root, "/sys/fs/cgroup"}, c.path), c.want)
        << "root " << c.root << " path " << c.path;
  }
}

TEST(MachineParsers, Statm) {
  // Of the seven page counts the first is size and the sixth is data, 765 and 123 in the first
  // row. A bad sixth field rejects the whole line, even though size could be read.
  const struct {
    const char* text;
    std::optional<uint64_t> size;
    std::optional<uint64_t> data;
  } cases[] = {
      {"765 439 411 5 0 123 0\n", 765, 123},
      {"1 2 3 4 5 6 7", 1, 6},
      {"", std::nullopt, std::nullopt},
      {"1 2 3\n", std::nullopt, std::nullopt},
      {"a 2 3 4 5 6 7\n", std::nullopt, std::nullopt},
      {"1 2 3 4 5 x 7\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<statmPages> got = parseStatm(c.text);
    ASSERT_EQ(got.has_value(), c.size.has_value()) << '"' << c.text << '"';
    if (!got) continue;
    EXPECT_EQ(got->size, *c.size);
    EXPECT_EQ(got->data, *c.data);
  }
}

// The readers throw nothing, whatever runs short: a caller reads their
// answer without a handler, so nothing it set before can be left half
// replaced.
static_assert(noexcept(usableCpus()));
static_assert(noexcept(memoryAvailableBytes()));

// With the whole mask the count is its CPUs or fewer, as a control group's
// quota may lower it; the test below pins it exactly with narrowed masks.
// The POSIX-only build counts the online CPUs, and nothing lowers them.
TEST(UsableCpus, NoMoreThanTheAffinityMaskHolds) {
  const unsigned cpus = usableCpus();
  if (!testkit::kLinuxCalls) {
    EXPECT_EQ(cpus, static_cast<unsigned>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN))));
    return;
  }
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_GE(cpus, 1u);
  EXPECT_LE(cpus, static_cast<unsigned>(CPU_COUNT(&set)));
#endif
}

// The mask narrowed to its first one and first two CPUs. A quota lowers
// the narrowed mask as it lowers the whole one, so k CPUs kept give the
// smaller of k and the whole mask's count.
TEST(UsableCpus, FollowsANarrowedAffinityMask) {
  if (!testkit::kLinuxCalls) GTEST_SKIP() << "the POSIX-only build does not read the affinity mask";
#if defined(__linux__)
  const unsigned whole = usableCpus();
  for (const size_t keep : {size_t{1}, size_t{2}}) {
    SCOPED_TRACE(std::to_string(keep) + " CPUs kept, " + std::to_string(whole) + " with the whole mask");
    const std::string failure = inChild([keep, whole]() -> std::string {
      cpu_set_t set;
      CPU_ZERO(&set);
      if (::sched_getaffinity(0, sizeof set, &set) != 0) return "sched_getaffinity failed";
      cpu_set_t narrowed;
      CPU_ZERO(&narrowed);
      size_t kept = 0;
      for (size_t cpu = 0; cpu < CPU_SETSIZE && kept < keep; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
          CPU_SET(cpu, &narrowed);
          ++kept;
        }
      }
      if (kept < keep) return "";  // the mask has fewer CPUs: nothing to narrow
      if (::sched_setaffinity(0, sizeof narrowed, &narrowed) != 0) return "sched_setaffinity failed";
      const unsigned cpus = usableCpus();
      if (cpus == std::min<size_t>(kept, whole)) return "";
      return "usableCpus() = " + std::to_string(cpus) + " on " + std::to_string(kept) + " CPUs";
    });
    EXPECT_EQ(failure, "");
  }
#else
  GTEST_SKIP() << "CPU affinity is set with sched_setaffinity, which only Linux has";
#endif
}

TEST(MemoryAvailable, BoundedByWhatTheMachineHas) {
  const uint64_t bytes = memoryAvailableBytes();
  EXPECT_GT(bytes, 0u);
#if defined(__linux__)
  // MemTotal changes far less than MemAvailable between two reads.
  const std::string meminfo = testkit::readText("/proc/meminfo");
  const size_t at = meminfo.find("MemTotal:");
  ASSERT_NE(at, std::string::npos);
  // The 9 skips "MemTotal:"; strtoull() then passes over the blanks and stops before " kB". The
  // figure is in units of 1024 bytes.
  const uint64_t totalBytes = std::strtoull(meminfo.c_str() + at + 9, nullptr, 10) * 1024;
  EXPECT_LE(bytes, totalBytes);
#endif
}

// Address-space and data-segment limits each count what the process
// already uses: with headroom set just above it, no more than the headroom
// is reported.
TEST(MemoryAvailable, LeftUnderAResourceLimit) {
  const struct {
    const char* name;
    int resource;
    size_t statmField;  // the field of /proc/self/statm that the limit counts
  } cases[] = {
      {"RLIMIT_AS", RLIMIT_AS, 0},
      {"RLIMIT_DATA", RLIMIT_DATA, 5},
  };
  constexpr uint64_t kHeadroom = 64 * kMiB;
  if (testkit::emulated()) GTEST_SKIP() << testkit::kMemoryLimitsUnderEmulation;
  for (const auto& c : cases) {
    const std::string failure = inChild([&c]() -> std::string {
      uint64_t used = 0;
#if defined(__linux__)
      std::istringstream statm(testkit::readText("/proc/self/statm"));
      for (size_t i = 0; i <= c.statmField; ++i) statm >> used;
      used *= static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
#endif
      const rlim_t limit = static_cast<rlim_t>(used + kHeadroom);
      const struct rlimit rl = {limit, limit};
      if (::setrlimit(c.resource, &rl) != 0) return "setrlimit failed";
      const uint64_t bytes = memoryAvailableBytes();
      // The POSIX-only build cannot tell what the process already uses and
      // reports the limit whole.
      const uint64_t most = testkit::kLinuxCalls ? kHeadroom : uint64_t{limit};
      if (bytes == 0 || bytes > most) return "memoryAvailableBytes() = " + std::to_string(bytes);
      return "";
    });
    EXPECT_EQ(failure, "") << c.name;
  }
}

#if defined(__GLIBC__) && defined(__linux__)
// The address-space size of this whole process (/proc/self/statm).
uint64_t processAddressSpaceBytes() {
  std::istringstream statm(testkit::readText("/proc/self/statm"));
  uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}
#endif

TEST(MallocArenas, ThreadsDoNotReserveAnArenaEach) {
#if defined(__GLIBC__) && defined(__linux__)
  // The size read is the address space of the whole process, which under
  // user-mode emulation is the emulator's too: its translation buffers and
  // threads move it by hundreds of MiB with the load of the machine.
  if (testkit::emulated()) {
    GTEST_SKIP() << "under user-mode emulation the address space read is the emulator's as well, "
                    "which grows with its own work";
  }
  const std::string failure = inChild([]() -> std::string {
    limitMallocArenas();
    constexpr int kThreads = 4;
    const uint64_t before = processAddressSpaceBytes();
    // Each thread allocates, then waits until the size has been read, so
    // that all of them (and any arena of theirs) exist at once.
    int gate[2];
    if (::pipe(gate) != 0) return "pipe failed";
    std::vector<std::thread> threads;
    std::vector<void*> blocks(kThreads);
    int ready[2];
    if (::pipe(ready) != 0) return "pipe failed";
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        blocks[static_cast<size_t>(i)] = std::malloc(1000);
        const char one = 1;
        static_cast<void>(::write(ready[1], &one, 1));
        char byte = 0;
        static_cast<void>(::read(gate[0], &byte, 1));
        std::free(blocks[static_cast<size_t>(i)]);
      });
    }
    for (int i = 0; i < kThreads; ++i) {
      char byte = 0;
      static_cast<void>(::read(ready[0], &byte, 1));
    }
    const uint64_t grown = processAddressSpaceBytes() - before;
    const char release[kThreads] = {};
    static_cast<void>(::write(gate[1], release, sizeof release));
    for (std::thread& t : threads) t.join();
    // Without the limit each thread adds a 64 MiB arena besides its stack.
    if (grown >= kThreads * 64 * kMiB) return "address space grew by " + std::to_string(grown / kMiB) + " MiB";
    return "";
  });
  EXPECT_EQ(failure, "");
#else
  GTEST_SKIP() << "only glibc makes an arena per thread";
#endif
}

TEST(MallocThreshold, LargeBlocksFreedUnderASmallOneAreGivenBack) {
#if defined(__GLIBC__) && defined(__linux__)
  if (testkit::kAddressSanitizer || testkit::kThreadSanitizer) {
    GTEST_SKIP() << "a sanitizer runtime keeps its own allocator";
  }
  if (testkit::emulated()) GTEST_SKIP() << "under user-mode emulation the address space read is the emulator's as well";
  const std::string failure = inChild([]() -> std::string {
    keepLargeBlocksMapped();
    // A mapped block freed is what would make glibc raise its threshold
    // past the blocks below, so that they came from the heap.
    constexpr size_t kFirstBytes = 24 * kMiB;
    constexpr size_t kBlockBytes = 4 * kMiB;
    constexpr int kBlocks = 8;
    auto* first = static_cast<volatile uint8_t*>(std::malloc(kFirstBytes));
    if (first == nullptr) return "malloc failed";
    first[0] = 1;
    std::free(const_cast<uint8_t*>(first));
    const uint64_t before = processAddressSpaceBytes();
    std::vector<volatile uint8_t*> blocks;
    for (int i = 0; i < kBlocks; ++i) {
      auto* b = static_cast<volatile uint8_t*>(std::malloc(kBlockBytes));
      if (b == nullptr) return "malloc failed";
      b[0] = 1;
      blocks.push_back(b);
    }
    // A small block taken after them, still in use when they are freed:
    // on the heap it would stand above them and keep them from its top.
    auto* small = static_cast<volatile uint8_t*>(std::malloc(1000));
    if (small == nullptr) return "malloc failed";
    small[0] = 1;
    for (volatile uint8_t* b : blocks) std::free(const_cast<uint8_t*>(b));
    const uint64_t after = processAddressSpaceBytes();
    std::free(const_cast<uint8_t*>(small));
    if (after > before + kBlockBytes) {
      return "address space still " + std::to_string((after - before) / kMiB) +
             " MiB larger after the blocks were freed";
    }
    return "";
  });
  EXPECT_EQ(failure, "");
#else
  GTEST_SKIP() << "only glibc raises its mapping threshold by itself";
#endif
}

}  // namespace
}  // namespace printprep
