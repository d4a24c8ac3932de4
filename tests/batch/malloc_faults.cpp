// Preloaded into a run of the batch runner (LD_PRELOAD) to make chosen
// allocations fail as they do when memory runs out, without running out of
// it. Counted are the calls of malloc, calloc, realloc, reallocarray,
// aligned_alloc, memalign and posix_memalign (operator new comes through
// malloc or aligned_alloc) made between malloc_faults_arm() and
// malloc_faults_disarm(), which the runner calls around the run, so that
// the C and C++ runtimes' own start and end are left alone. With
// MALLOC_FAULTS_AROUND_MAIN=1 a program that calls neither, such as the tool
// as it ships, is armed as its main is entered and disarmed as it returns or
// calls exit: the library stands in for glibc's __libc_start_main to put
// itself around main.
//
// MALLOC_FAULTS chooses the failures:
//   "nth=N"          the Nth call (counted from 1) fails, only that one;
//   "large=B skip=S then=K"
//                    the first call for at least B bytes after S such
//                    calls fails, and the K calls after it, of any size,
//                    fail too.
// At malloc_faults_disarm() the file named by MALLOC_FAULTS_REPORT (when
// set) gets "CALLS FAILED LARGE\n": the calls counted, how many failed, and
// how many were for at least B bytes.
// Nothing here allocates: the real allocator is glibc's, reached by its
// __libc_ names.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// glibc's own allocator beneath malloc, which the faults forward to; the
// reserved names are glibc's.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
void* __libc_malloc(size_t bytes);
void* __libc_calloc(size_t count, size_t bytes);
void* __libc_realloc(void* p, size_t bytes);
void* __libc_memalign(size_t alignment, size_t bytes);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {

std::atomic<bool> gArmed{false};
std::atomic<unsigned long> gCalls{0};
std::atomic<unsigned long> gFailed{0};
// From MALLOC_FAULTS, read when armed.
unsigned long gNth = 0;
unsigned long gLargeBytes = 0;
unsigned long gThen = 0;
unsigned long gSkip = 0;
std::atomic<unsigned long> gLargeCalls{0};
// The call number of the first large call that failed; 0 before it.
std::atomic<unsigned long> gLargeAt{0};

unsigned long numberAfter(const char* text, const char* key) {
  const char* p = std::strstr(text, key);
  return p == nullptr ? 0 : std::strtoul(p + std::strlen(key), nullptr, 10);
}

// Whether this call, for bytes, fails.
bool fails(size_t bytes) {
  if (!gArmed.load(std::memory_order_relaxed)) return false;
  const unsigned long call = gCalls.fetch_add(1) + 1;
  bool fail = false;
  if (gNth != 0) {
    fail = call == gNth;
  } else if (gLargeBytes != 0) {
    unsigned long at = gLargeAt.load();
    if (bytes >= gLargeBytes && gLargeCalls.fetch_add(1) >= gSkip && at == 0) {
      unsigned long none = 0;
      if (gLargeAt.compare_exchange_strong(none, call))
        at = call;
      else
        at = none;
    }
    fail = at != 0 && call >= at && call <= at + gThen;
  }
  if (fail) {
    gFailed.fetch_add(1);
    errno = ENOMEM;  // as the real allocator sets it, which glibc's own callers check
  }
  return fail;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void malloc_faults_arm() {
  const char* faults = std::getenv("MALLOC_FAULTS");
  if (faults != nullptr) {
    gNth = numberAfter(faults, "nth=");
    gLargeBytes = numberAfter(faults, "large=");
    gThen = numberAfter(faults, "then=");
    gSkip = numberAfter(faults, "skip=");
  }
  gArmed.store(true);
}

__attribute__((visibility("default"))) void malloc_faults_disarm() {
  gArmed.store(false);
  const char* report = std::getenv("MALLOC_FAULTS_REPORT");
  if (report == nullptr) return;
  char line[64];
  const int n = std::snprintf(line, sizeof line, "%lu %lu %lu\n", gCalls.load(), gFailed.load(), gLargeCalls.load());
  const int fd = ::open(report, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (::write(fd, line, static_cast<size_t>(n)) != n) std::abort();
  ::close(fd);
}

// The program's main, armed around; exit() from below main disarms too.
using mainFunction = int (*)(int, char**, char**);
mainFunction gMain = nullptr;

void disarmAtExit() { malloc_faults_disarm(); }

int armedMain(int argc, char** argv, char** envp) {
  const char* around = std::getenv("MALLOC_FAULTS_AROUND_MAIN");
  if (around != nullptr && std::strcmp(around, "1") == 0) {
    // atexit's first handlers have room of their own in glibc: no allocation.
    if (std::atexit(disarmAtExit) != 0) std::abort();
    malloc_faults_arm();
  }
  return gMain(argc, argv, envp);
}

using startMain = int (*)(mainFunction, int, char**, void (*)(), void (*)(), void (*)(), void*);

// glibc's entry calls this with the program's main; it is glibc's own,
// reached by dlsym, with armedMain in place of main. The reserved name is
// glibc's.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
int __libc_start_main(mainFunction main, int argc, char** argv, void (*init)(), void (*fini)(), void (*rtldFini)(),
                      void* stackEnd) {
  const auto real = reinterpret_cast<startMain>(::dlsym(RTLD_NEXT, "__libc_start_main"));
  if (real == nullptr) std::abort();
  gMain = main;
  return real(armedMain, argc, argv, init, fini, rtldFini, stackEnd);
}

void* malloc(size_t bytes) {
  if (fails(bytes)) return nullptr;
  return __libc_malloc(bytes);
}

void* calloc(size_t count, size_t bytes) {
  if (fails(count * bytes)) return nullptr;
  return __libc_calloc(count, bytes);
}

void* realloc(void* p, size_t bytes) {
  if (fails(bytes)) return nullptr;
  return __libc_realloc(p, bytes);
}

void* reallocarray(void* p, size_t count, size_t bytes) {
  if (bytes != 0 && count > SIZE_MAX / bytes) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(p, count * bytes);
}

void* aligned_alloc(size_t alignment, size_t bytes) {
  if (fails(bytes)) return nullptr;
  return __libc_memalign(alignment, bytes);
}

void* memalign(size_t alignment, size_t bytes) {
  if (fails(bytes)) return nullptr;
  return __libc_memalign(alignment, bytes);
}

int posix_memalign(void** out, size_t alignment, size_t bytes) {
  if (fails(bytes)) return ENOMEM;
  void* p = __libc_memalign(alignment, bytes);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"
