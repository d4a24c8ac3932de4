#include "common/threads.h"

#include <sys/mman.h>
#include <unistd.h>

#include <csignal>

#include "common/scope.h"

#if !defined(MAP_ANONYMOUS) && defined(MAP_ANON)
#define MAP_ANONYMOUS MAP_ANON
#endif

namespace printprep {

threadGroup::threadGroup(size_t capacity, size_t stackBytes) : capacity_(capacity), stackBytes_(stackBytes) {
  threads_.reserve(capacity);
}

bool threadGroup::start(void (*body)(void*), void* arg) noexcept {
  if (threads_.size() == capacity_) return false;
  const long page = ::sysconf(_SC_PAGESIZE);
  const size_t pageBytes = page > 0 ? static_cast<size_t>(page) : 4096;
  const size_t stackBytes = (stackBytes_ + pageBytes - 1) / pageBytes * pageBytes;
  // One page below the stack stays unmapped in effect (no access), so that
  // running off its end faults instead of writing over other memory.
  const size_t mappedBytes = stackBytes + pageBytes;
  void* mapping = ::mmap(nullptr, mappedBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return false;
  scopeGuard unmap([&] { ::munmap(mapping, mappedBytes); });
  if (::mprotect(mapping, pageBytes, PROT_NONE) != 0) return false;

  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  scopeGuard destroyAttr([&] { ::pthread_attr_destroy(&attr); });
  if (::pthread_attr_setstack(&attr, static_cast<char*>(mapping) + pageBytes, stackBytes) != 0) return false;

  // The record does not move (its capacity was reserved), so the thread can be
  // handed it to find its body.
  threads_.push_back(thread{pthread_t{}, mapping, mappedBytes, body, arg});
  thread& t = threads_.back();
  // A new thread starts with its creator's signal mask.
  sigset_t interrupts;
  sigset_t previous;
  sigemptyset(&interrupts);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&interrupts, s);
  ::pthread_sigmask(SIG_BLOCK, &interrupts, &previous);
  const int created = ::pthread_create(&t.id, &attr, &threadGroup::run, &t);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (created != 0) {
    threads_.pop_back();
    return false;
  }
  unmap.dismiss();
  return true;
}

void* threadGroup::run(void* record) {
  const thread* t = static_cast<const thread*>(record);
  t->body(t->arg);
  return nullptr;
}

void threadGroup::joinAll() {
  for (const thread& t : threads_) {
    ::pthread_join(t.id, nullptr);
    ::munmap(t.mapping, t.mappedBytes);
  }
  threads_.clear();
}

}  // namespace printprep
