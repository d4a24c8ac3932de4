#include "cleaning/jpeg_colour.h"

#include <cstring>

#include "cleaning/pixel.h"
#include "common/cpu.h"

namespace printprep {
namespace {

// Gray level of 8-bit r + g + b, for every sum 0..765.
struct sumTable {
  uint8_t gray[766];
  constexpr sumTable() : gray() {
    for (uint32_t s = 0; s < 766; ++s) gray[s] = grayOf8(s, 0, 0);
  }
};
constexpr sumTable kGrayOfSum;

// Sample i of a subsampled row becomes samples i * ratio .. i * ratio +
// ratio - 1 of a full-width row: column x takes sample x / ratio.
template <uint32_t ratio>
void replicateBy(const uint8_t* src, uint8_t* dst, uint32_t width) {
  const uint32_t whole = width / ratio;
  for (uint32_t i = 0; i < whole; ++i) {
    for (uint32_t k = 0; k < ratio; ++k) dst[i * ratio + k] = src[i];
  }
  for (uint32_t x = whole * ratio; x < width; ++x) dst[x] = src[whole];
}

// The per-pixel colour rules are 32-bit integer arithmetic that compilers
// vectorise well, four times wider with AVX2 than with the baseline; the
// results are the same integers in every version.
PRINTPREP_KERNEL_INLINE void grayRowBody(colourKind kind, const uint8_t* const* rows, uint32_t width, uint8_t* out) {
  switch (kind) {
    case colourKind::gray: std::memcpy(out, rows[0], width); return;
    case colourKind::ycbcr: {
      const uint8_t* y = rows[0];
      const uint8_t* cb = rows[1];
      const uint8_t* cr = rows[2];
      for (uint32_t x = 0; x < width; ++x) out[x] = grayOfYcbcr(y[x], cb[x], cr[x]);
      return;
    }
    case colourKind::rgb: {
      const uint8_t* r = rows[0];
      const uint8_t* g = rows[1];
      const uint8_t* b = rows[2];
      for (uint32_t x = 0; x < width; ++x) out[x] = kGrayOfSum.gray[uint32_t{r[x]} + g[x] + b[x]];
      return;
    }
    case colourKind::cmyk: {
      // Adobe writers store CMYK inverted: the ink is 255 minus the sample.
      for (uint32_t x = 0; x < width; ++x) {
        out[x] = grayOfCmyk(255u - rows[0][x], 255u - rows[1][x], 255u - rows[2][x], 255u - rows[3][x]);
      }
      return;
    }
    case colourKind::ycck: {
      // The converted red, green and blue serve as the inks c, m, y as they
      // are; only k is inverted.
      for (uint32_t x = 0; x < width; ++x) {
        const rgb16 c = ycbcrToRgb<16>(rows[0][x], rows[1][x], rows[2][x]);
        out[x] = grayOfCmyk(c.r, c.g, c.b, 255u - rows[3][x]);
      }
      return;
    }
  }
}

void grayRowPlain(colourKind kind, const uint8_t* const* rows, uint32_t width, uint8_t* out) {
  grayRowBody(kind, rows, width, out);
}

#if defined(PRINTPREP_X86_KERNELS)
PRINTPREP_TARGET_AVX2 void grayRowAvx2(colourKind kind, const uint8_t* const* rows, uint32_t width, uint8_t* out) {
  grayRowBody(kind, rows, width, out);
}
#endif

}  // namespace

void grayRow(colourKind kind, const uint8_t* const* rows, uint32_t width, uint8_t* out) {
#if defined(PRINTPREP_X86_KERNELS)
  if (activeKernels() == kernelSet::avx2) return grayRowAvx2(kind, rows, width, out);
#endif
  grayRowPlain(kind, rows, width, out);
}

void replicate(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t shift) {
  if (shift == 1) {
    replicateBy<2>(src, dst, width);
  } else {
    replicateBy<4>(src, dst, width);
  }
}

}  // namespace printprep
