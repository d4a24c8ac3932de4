// Bytes of the flood's planes gathered into bit masks, one bit per byte,
// so that a run of queue entries is judged with a few word operations: by
// multiplication for the eight bytes of one pixel's neighbours, and with
// SSE2 (16 bytes at a time) or byte by byte for the cells beside a run.
// Included by the flood and its sweeps (flood.cpp, flood_reach.cpp), which
// inline all of it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/cpu.h"

#if defined(PRINTPREP_X86_KERNELS)
#include <immintrin.h>
#endif

namespace printprep {
// Internal linkage, as in the files that include this.
namespace {

// Bit 0 of each byte of v (the others zero) gathered into an 8-bit mask.
inline unsigned gatherBits(uint64_t v) { return static_cast<unsigned>((v * 0x0102040810204080ull) >> 56); }

// Bits of up to 64 bytes: for each byte whether it satisfies a test, bit i
// for byte i. Bytes beyond count are left out. With kSse2, 16 bytes at a
// time (reading up to 15 bytes past count, which the frame and the plane's
// end leave room for); else byte by byte.
struct byteBits {
  uint64_t planes[8] = {};  // bit k of each byte (closeness masks)
  uint64_t nonZero = 0;     // states: appended at some time (not fresh)
  uint64_t aboveOne = 0;    // states: taken
};

inline uint64_t validBits(size_t count) { return count >= 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1; }

template <bool kSse2>
inline void planesOf(const uint8_t* bytes, size_t count, byteBits* out) {
  if constexpr (!kSse2) {
    for (size_t i = 0; i < count; ++i) {
      for (unsigned k = 0; k < 8; ++k) out->planes[k] |= uint64_t{(bytes[i] >> k) & 1u} << i;
    }
    return;
  }
#if defined(PRINTPREP_X86_KERNELS)
  for (size_t at = 0; at < count; at += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
    // Shifting 16-bit lanes left by 7 - k brings bit k of each byte to the
    // byte's top bit, which movemask collects.
    out->planes[0] |= uint64_t(static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(v, 7)))) << at;
    out->planes[1] |= uint64_t(static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(v, 6)))) << at;
    out->planes[2] |= uint64_t(static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(v, 5)))) << at;
    out->planes[3] |= uint64_t(static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(v, 4)))) << at;
    out->planes[4] |= uint64_t(static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(v, 3)))) << at;
    out->planes[5] |= uint64_t(static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(v, 2)))) << at;
    out->planes[6] |= uint64_t(static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(v, 1)))) << at;
    out->planes[7] |= uint64_t(static_cast<uint32_t>(_mm_movemask_epi8(v))) << at;
  }
  for (uint64_t& p : out->planes) p &= validBits(count);
#endif
}

template <bool kSse2>
inline void statesOf(const uint8_t* bytes, size_t count, byteBits* out) {
  if constexpr (!kSse2) {
    for (size_t i = 0; i < count; ++i) {
      out->nonZero |= uint64_t{bytes[i] != 0} << i;
      out->aboveOne |= uint64_t{bytes[i] > 1} << i;
    }
    return;
  }
#if defined(PRINTPREP_X86_KERNELS)
  for (size_t at = 0; at < count; at += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
    const auto zero = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
    const auto taken = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(v, _mm_set1_epi8(1))));
    out->nonZero |= uint64_t(~zero & 0xFFFFu) << at;
    out->aboveOne |= uint64_t(taken) << at;
  }
  out->nonZero &= validBits(count);
  out->aboveOne &= validBits(count);
#endif
}

}  // namespace
}  // namespace printprep
