/*
 * Yields the narrower of the processor's best kernel set, detected once, and an adjustable limit.
 */
#include "common/cpu.h"

#include <algorithm>
#include <atomic>

namespace printprep {
namespace {

kernelSet detect() {
#if defined(PRINTPREP_X86_KERNELS)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? kernelSet::avx2 : kernelSet::sse2;
#else
  return kernelSet::plain;
#endif
}

std::atomic<kernelSet> gWidest{kernelSet::avx2};

}  // namespace

kernelSet activeKernels() {
  static const kernelSet best = detect();
  // std::min relies on kernelSet's order from narrow to wide; the initial avx2 limit changes
  // nothing.
  return std::min(best, gWidest.load(std::memory_order_relaxed));
}

void limitKernels(kernelSet widest) { gWidest.store(widest, std::memory_order_relaxed); }

}  // namespace printprep
