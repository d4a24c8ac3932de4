// Preloaded into a run of the tool (LD_PRELOAD) to make chosen libdeflate
// calls fail as they do when memory runs out, without running out of it.
// DEFLATE_FAULTS holds entries "NAME=N" separated by blanks; the Nth call
// (counted from 1 in the run) of that entry point fails:
//   alloc_compressor, alloc_decompressor: give no object (null);
//   zlib_compress: gives 0, no stream.
// Every other call goes to the real library.
#include <dlfcn.h>
#include <libdeflate.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// The number of the call of name that fails, 0 for none.
unsigned long failingCall(const char* name) {
  const char* faults = std::getenv("DEFLATE_FAULTS");
  if (faults == nullptr) return 0;
  const size_t n = std::strlen(name);
  for (const char* p = faults; (p = std::strstr(p, name)) != nullptr; p += n) {
    if ((p == faults || p[-1] == ' ') && p[n] == '=') return std::strtoul(p + n + 1, nullptr, 10);
  }
  return 0;
}

// Workers call from several threads: each call takes its own number.
bool thisCallFails(const char* name, std::atomic<unsigned long>* calls) {
  return calls->fetch_add(1) + 1 == failingCall(name);
}

template <typename F>
F real(const char* symbol) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, symbol));
}

}  // namespace

extern "C" {

libdeflate_compressor* libdeflate_alloc_compressor(int level) {
  static std::atomic<unsigned long> calls{0};
  if (thisCallFails("alloc_compressor", &calls)) return nullptr;
  return real<decltype(&libdeflate_alloc_compressor)>("libdeflate_alloc_compressor")(level);
}

libdeflate_decompressor* libdeflate_alloc_decompressor(void) {
  static std::atomic<unsigned long> calls{0};
  if (thisCallFails("alloc_decompressor", &calls)) return nullptr;
  return real<decltype(&libdeflate_alloc_decompressor)>("libdeflate_alloc_decompressor")();
}

size_t libdeflate_zlib_compress(libdeflate_compressor* compressor, const void* in, size_t inBytes, void* out,
                                size_t outBytesAvail) {
  static std::atomic<unsigned long> calls{0};
  if (thisCallFails("zlib_compress", &calls)) return 0;
  return real<decltype(&libdeflate_zlib_compress)>("libdeflate_zlib_compress")(compressor, in, inBytes, out,
                                                                               outBytesAvail);
}

}  // extern "C"
