// Threads on stacks of the group's own: what start allocates, which signals
// its threads take, and that joined threads leave no stack mapped.
#include "common/threads.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

#include <gtest/gtest.h>

#include "testkit.h"

// Allocations through operator new, counted while armed. Every form that
// pairs with the deletes below is replaced, so that no memory from another
// allocator reaches their free().
namespace newCounter {
std::atomic<bool> armed{false};
std::atomic<long> count{0};

void* allocate(std::size_t n) {
  if (armed.load()) count.fetch_add(1);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace newCounter

void* operator new(std::size_t n) { return newCounter::allocate(n); }
void* operator new[](std::size_t n) { return newCounter::allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (newCounter::armed.load()) newCounter::count.fetch_add(1);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
// Not inlined, so that the compiler does not take the free() for one of
// memory from another allocator.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace printprep {
namespace {

// What one thread saw of itself.
struct seen {
  std::atomic<bool> ran{false};
  bool interruptsBlocked = false;
  const void* onItsStack = nullptr;
};

void look(void* arg) {
  seen& s = *static_cast<seen*>(arg);
  sigset_t mask;
  sigemptyset(&mask);
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  s.interruptsBlocked =
      sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGHUP) == 1;
  s.onItsStack = __builtin_frame_address(0);
  s.ran.store(true);
}

// Whether the page holding address is mapped: msync refuses, with ENOMEM,
// a range that is not.
bool mapped(const void* address) {
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t intoPage = reinterpret_cast<uintptr_t>(address) % page;
  void* start = const_cast<char*>(static_cast<const char*>(address) - intoPage);
  return ::msync(start, page, MS_ASYNC) == 0 || errno != ENOMEM;
}

TEST(ThreadGroup, StartsUpToItsCapacityWithoutAnAllocationOfItsOwnAndKeepsTheInterruptsOff) {
  static_assert(noexcept(std::declval<threadGroup&>().start(&look, nullptr)));
  constexpr size_t kThreads = 4;
  threadGroup group(kThreads, kWorkerStackBytes);
  seen threads[kThreads + 1];
  sigset_t before;
  sigset_t after;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &before);

  // The C library's own bookkeeping of a thread (glibc callocs it) does not
  // come through operator new; anything start itself allocated would.
  newCounter::count.store(0);
  newCounter::armed.store(true);
  bool started[kThreads + 1] = {};
  for (size_t i = 0; i <= kThreads; ++i) started[i] = group.start(&look, &threads[i]);
  newCounter::armed.store(false);
  EXPECT_EQ(newCounter::count.load(), 0);

  ::pthread_sigmask(SIG_BLOCK, nullptr, &after);
  for (size_t i = 0; i < kThreads; ++i) EXPECT_TRUE(started[i]) << i;
  EXPECT_FALSE(started[kThreads]) << "the group is full";
  EXPECT_EQ(group.size(), kThreads);
  group.joinAll();
  EXPECT_EQ(group.size(), 0u);
  for (size_t i = 0; i < kThreads; ++i) {
    EXPECT_TRUE(threads[i].ran.load()) << i;
    EXPECT_TRUE(threads[i].interruptsBlocked) << i;
  }
  EXPECT_FALSE(threads[kThreads].ran.load()) << "a start refused runs nothing";
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_EQ(sigismember(&after, s), sigismember(&before, s)) << "the caller's mask is its own again: " << s;
  }
}

TEST(ThreadGroup, JoinedThreadsLeaveNoStackMappedAndTheGroupStartsAgain) {
  constexpr size_t kThreads = 3;
  threadGroup group(kThreads, kWorkerStackBytes);
  for (int round = 0; round < 2; ++round) {
    seen threads[kThreads];
    for (seen& t : threads) ASSERT_TRUE(group.start(&look, &t)) << "round " << round;
    group.joinAll();
    for (const seen& t : threads) {
      ASSERT_TRUE(t.ran.load());
      // An emulator may keep a range its guest unmapped reserved for it.
      if (testkit::emulated()) continue;
      EXPECT_FALSE(mapped(t.onItsStack)) << "round " << round << ": a joined thread's stack is unmapped";
    }
  }
}

}  // namespace
}  // namespace printprep
