#include "common/cpu.h"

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

std::atomic<bool> gForcePlain{false};

}  // namespace

kernelSet activeKernels() {
  static const kernelSet best = detect();
  return gForcePlain.load(std::memory_order_relaxed) ? kernelSet::plain : best;
}

void forcePlainKernels(bool plain) { gForcePlain.store(plain, std::memory_order_relaxed); }

}  // namespace printprep
