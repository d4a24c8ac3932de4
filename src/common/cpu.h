// The one place that asks the processor what it offers and chooses the
// vector kernels. Every kernel has a plain version, built everywhere, that
// gives exactly the same bytes; the vector versions are only faster.
//
// x86-64: AVX2 where the processor has it (the flood's closeness masks, the
// PNG filter choice and row writing, the JPEG colour kernels); SSE2, which
// every x86-64 processor has, for the flood's byte-to-bit gathering.
// Elsewhere (arm64 among them) the plain kernels, which compilers vectorise
// for the baseline of the target.
#pragma once

// Kernels for x86-64 are compiled beside the plain ones where the compiler
// can build a function for an instruction set the rest of the build does not
// assume: a function marked PRINTPREP_TARGET_AVX2 may use AVX2 and is called
// only when activeKernels() says so. A body shared by several versions is
// PRINTPREP_KERNEL_INLINE, so each version inlines it and compiles it for
// its own instruction set.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PRINTPREP_X86_KERNELS 1
#define PRINTPREP_TARGET_AVX2 __attribute__((target("avx2")))
#endif
#if defined(__GNUC__) || defined(__clang__)
#define PRINTPREP_KERNEL_INLINE inline __attribute__((always_inline))
#else
#define PRINTPREP_KERNEL_INLINE inline
#endif

namespace printprep {

// Each set includes the ones before it.
enum class kernelSet {
  plain,  // portable C++ only
  sse2,   // x86-64 baseline
  avx2,   // x86-64 with AVX2
};

// The widest set this build can use on this processor, within the limit of
// limitKernels. Cheap: the processor is asked once.
kernelSet activeKernels();

// From now on no set wider than widest: limitKernels(kernelSet::plain) for
// the plain kernels everywhere, kernelSet::sse2 for what an x86-64
// processor without AVX2 runs, kernelSet::avx2 for the processor's best
// again. For tests that compare the sets; not meant to be called while
// another thread is cleaning.
void limitKernels(kernelSet widest);

}  // namespace printprep
