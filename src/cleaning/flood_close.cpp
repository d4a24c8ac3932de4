#include "cleaning/flood_close.h"

#include <cstring>

#include "common/cpu.h"

namespace printprep {
namespace {

// Neighbour window: `step` pixels to each side.
constexpr int32_t step = 1;
// Gray levels within `distance` of each other join the flood; with integer
// gray levels |q - p| <= 6.0 is |q - p| <= 6.
constexpr double distance = 6.0;
constexpr int kJoin = static_cast<int>(distance);
static_assert(step == 1, "the neighbour layout below assumes a 3 x 3 window");

inline uint8_t closeBit(uint8_t a, uint8_t b, unsigned k) {
  const uint8_t d = a > b ? static_cast<uint8_t>(a - b) : static_cast<uint8_t>(b - a);
  return static_cast<uint8_t>((d <= kJoin ? 1u : 0u) << k);
}

// Closeness masks of the pixels 1 .. w-2 of one row whose rows above and
// below are up and down (the caller clears the bits of neighbours outside
// the image). Plain byte arithmetic that compilers turn into vector code, in
// one version per instruction set (cpu.h).
PRINTPREP_KERNEL_INLINE void closeRowBody(const uint8_t* __restrict up, const uint8_t* __restrict mid,
                                          const uint8_t* __restrict down, size_t w, uint8_t* __restrict out) {
  for (size_t x = 1; x + 1 < w; ++x) {
    const uint8_t g = mid[x];
    out[x] = static_cast<uint8_t>(closeBit(g, up[x - 1], 0) | closeBit(g, mid[x - 1], 1) | closeBit(g, down[x - 1], 2) |
                                  closeBit(g, up[x], 3) | closeBit(g, down[x], 4) | closeBit(g, up[x + 1], 5) |
                                  closeBit(g, mid[x + 1], 6) | closeBit(g, down[x + 1], 7));
  }
}

void closeRowPlain(const uint8_t* __restrict up, const uint8_t* __restrict mid, const uint8_t* __restrict down,
                   size_t w, uint8_t* __restrict out) {
  closeRowBody(up, mid, down, w, out);
}

#if defined(PRINTPREP_X86_KERNELS)
PRINTPREP_TARGET_AVX2 void closeRowAvx2(const uint8_t* __restrict up, const uint8_t* __restrict mid,
                                        const uint8_t* __restrict down, size_t w, uint8_t* __restrict out) {
  closeRowBody(up, mid, down, w, out);
}
#endif

// Closeness mask of pixel (x, y): bit k set when neighbour k lies inside
// the image and its gray level is close to the pixel's.
uint8_t closeAt(const uint8_t* gray, size_t w, size_t h, size_t x, size_t y) {
  const uint8_t g = gray[y * w + x];
  unsigned m = 0;
  for (unsigned k = 0; k < 8; ++k) {
    const ptrdiff_t nx = static_cast<ptrdiff_t>(x) + kDx[k];
    const ptrdiff_t ny = static_cast<ptrdiff_t>(y) + kDy[k];
    if (nx < 0 || ny < 0 || nx >= static_cast<ptrdiff_t>(w) || ny >= static_cast<ptrdiff_t>(h)) continue;
    m |= closeBit(g, gray[static_cast<size_t>(ny) * w + static_cast<size_t>(nx)], k);
  }
  return static_cast<uint8_t>(m);
}

}  // namespace

void closenessPlane(const uint8_t* gray, size_t w, size_t h, uint8_t* close, size_t fw) {
  auto* closeRow = closeRowPlain;
#if defined(PRINTPREP_X86_KERNELS)
  if (activeKernels() == kernelSet::avx2) closeRow = closeRowAvx2;
#endif
  std::memset(close, 0, fw);
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* mid = gray + y * w;
    // The rows outside the image stand in for themselves; the bits they
    // give are cleared below, and the edge pixels are redone whole.
    const uint8_t* up = y > 0 ? mid - w : mid;
    const uint8_t* down = y + 1 < h ? mid + w : mid;
    uint8_t* out = close + (y + 1) * fw + 1;
    out[-1] = 0;
    out[w] = 0;
    closeRow(up, mid, down, w, out);
    if (y == 0 || y + 1 == h) {
      for (size_t x = 1; x + 1 < w; ++x) out[x] = closeAt(gray, w, h, x, y);
    }
    out[0] = closeAt(gray, w, h, 0, y);
    out[w - 1] = closeAt(gray, w, h, w - 1, y);
  }
  std::memset(close + (h + 1) * fw, 0, fw);
}

}  // namespace printprep
