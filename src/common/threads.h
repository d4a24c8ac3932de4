// Threads whose stacks are the process's own: mapped when a thread starts
// and unmapped when it is joined. A C library keeps the stacks of ended
// threads for later ones (glibc up to 40 MiB of them), which would stay in
// the address space after every thread is joined; with these, a process
// whose threads are all joined holds no memory of them, as a process that
// never started one.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <vector>

namespace printprep {

// The stack of a thread that cleans pages. The deepest cleaning seen (every
// decoder, the flood, the encoder) runs within 64 KiB; a sanitizer's frames
// are several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PRINTPREP_SANITIZED_FRAMES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PRINTPREP_SANITIZED_FRAMES 1
#endif
#endif
#if defined(PRINTPREP_SANITIZED_FRAMES)
inline constexpr size_t kWorkerStackBytes = size_t{8} << 20;
#else
inline constexpr size_t kWorkerStackBytes = size_t{1} << 20;
#endif

// How a run starts and joins its workers' threads: a threadGroup, or in
// tests one whose starts fail as they script, as they can fail for real
// (no memory for a stack, no thread to be had).
class threadStarter {
 public:
  // Starts body(arg) on a new thread; false, with nothing started, when it
  // cannot.
  virtual bool start(void (*body)(void*), void* arg) = 0;
  // Waits for every thread started to end.
  virtual void joinAll() = 0;
  // Threads started and not yet joined.
  virtual size_t size() const = 0;

 protected:
  ~threadStarter() = default;
};

class threadGroup final : public threadStarter {
 public:
  // Capacity for at most capacity threads at once; throws std::bad_alloc when
  // even that bookkeeping does not fit.
  threadGroup(size_t capacity, size_t stackBytes);
  ~threadGroup() { joinAll(); }
  threadGroup(const threadGroup&) = delete;
  threadGroup& operator=(const threadGroup&) = delete;

  // Starts body(arg) on a new thread, which takes none of the interrupt
  // signals (SIGINT, SIGTERM, SIGHUP): their handler then runs on a thread
  // that is not one of these. False, with nothing started, when the group is
  // full, or when there is no memory for the stack or no thread to be had.
  // Makes no allocation of its own (the thread's record was reserved with
  // the group, its stack is mapped); the C library still takes a little
  // heap for the thread's own bookkeeping (glibc callocs its dynamic thread
  // vector even for a stack it is given), and gives it back when the thread
  // is joined.
  bool start(void (*body)(void*), void* arg) noexcept override;

  // Waits for every thread started to end, and unmaps their stacks.
  void joinAll() override;

  size_t size() const override { return threads_.size(); }

 private:
  struct thread {
    pthread_t id;
    void* mapping;
    size_t mappedBytes;
    void (*body)(void*);
    void* arg;
  };
  static void* run(void* record);
  std::vector<thread> threads_;
  size_t capacity_;
  size_t stackBytes_;
};

}  // namespace printprep
