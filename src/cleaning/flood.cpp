// Border-connected background whitening (flood.h): the closeness plane
// (flood_close.h), the framed state plane, the seeds along the border, the
// flood's steps (flood_steps.h) and the painting of what it whitened.
#include "cleaning/flood.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "cleaning/flood_close.h"
#include "cleaning/flood_queue.h"
#include "cleaning/flood_reach.h"
#include "cleaning/flood_steps.h"
#include "common/buffer.h"
#include "common/cpu.h"

namespace printprep {

namespace {

// Where the planes lie in the planes' buffer: the closeness plane, then the
// state plane (which the sweeps of flood_reach.h use first as their
// scratch), then the bit plane of pixels not yet white. The sweeps take
// about 0.8 bytes a pixel but at least 56 a row, so they run only where
// their scratch fits in one and a half state planes; an image narrower
// than about 70 pixels floods to its end without them. That keeps every
// image's planes under 2.7 bytes a framed pixel.
struct planeLayout {
  bool sweeps;
  size_t state, notWhite, total;
};

planeLayout layoutFor(size_t w, size_t h) {
  const size_t cells = (w + 2) * (h + 2);
  const size_t scratch = 8 * reachScratchWords(w, h);
  const bool sweeps = scratch <= cells + cells / 2;
  const size_t state = (cells + 7) / 8 * 8;
  const size_t notWhite = state + (sweeps ? std::max(cells, scratch) : cells) / 8 * 8 + 8;
  return {sweeps, state, notWhite, notWhite + 8 * framedBitWords(w + 2, h + 2)};
}

}  // namespace

size_t floodPlaneBytes(size_t width, size_t height) { return layoutFor(width, height).total; }

// One version per kernel set (whitenBackground chooses). Left outside the
// anonymous namespace, as the steps are: with internal linkage GCC 12
// inlines the run steps (flood_steps.h) differently and the flood took 6 %
// longer (make bench).
template <bool kSse2>
void flood(const grayImage& source, canvas& c, floodBuffers& buffers) {
  const size_t w = source.width;
  const size_t h = source.height;
  const size_t fw = w + 2;  // framed width

  const planeLayout layout = layoutFor(w, h);
  uint8_t* const close = buffers.planes().scratchFor(layout.total);
  if (close == nullptr) throw std::bad_alloc();
  uint8_t* const state = close + layout.state;
  auto* const notWhite = reinterpret_cast<uint64_t*>(close + layout.notWhite);
  closenessPlane(source.gray.data(), w, h, close, fw);
  // The flood changes only pixels the canvas does not hold white; when it
  // reaches none, it has nothing to do.
  size_t reached = kReachUnsettled;
  if (layout.sweeps) {
    reached = reachedNotWhite(close, w, h, fw, c.gray.data(), reinterpret_cast<uint64_t*>(state), notWhite);
    if (reached == 0) return;
  } else {
    // Nothing to count off: the flood runs to its end.
    std::memset(notWhite, 0, 8 * framedBitWords(fw, h + 2));
  }
  // The frame is taken: never appended, never a reason to whiten.
  std::memset(state, kTaken, fw + 1);
  for (size_t y = 0; y < h; ++y) {
    const size_t row = (y + 1) * fw + 1;
    std::memset(state + row, kFresh, w);
    state[row + w] = state[row + w + 1] = kTaken;
  }
  std::memset(state + (h + 1) * fw, kTaken, fw);

  floodQueue queue(buffers.ring);
  floodSteps<kSse2> steps(close, state, fw, queue, notWhite, reached);
  // Seeds: the top and bottom row column by column, then the left and right
  // column row by row. Corners (and a thin image's pixels) come more than
  // once; only their first copy counts.
  for (size_t x = 0; x < w; ++x) {
    steps.seed((0 + 1) * fw + (x + 1));
    steps.seed(h * fw + (x + 1));
  }
  for (size_t y = 0; y < h; ++y) {
    steps.seed((y + 1) * fw + 1);
    steps.seed((y + 1) * fw + w);
  }
  steps.run();

  uint8_t* out = c.gray.data();
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* row = state + (y + 1) * fw + 1;
    uint8_t* dst = out + y * w;
    for (size_t x = 0; x < w; ++x) dst[x] = row[x] == kWhiten ? uint8_t{255} : dst[x];
  }
}

status whitenBackground(const grayImage& source, canvas& c, floodBuffers& buffers) {
  if (!holdsPixels(source)) return fail("flood: source is not a gray table of at least one pixel");
  if (c.width != source.width || c.height != source.height || c.gray.size() != source.gray.size()) {
    return fail("flood: canvas not the size of the source");
  }
#if defined(PRINTPREP_X86_KERNELS)
  if (activeKernels() != kernelSet::plain) {
    flood<true>(source, c, buffers);
    return success();
  }
#endif
  flood<false>(source, c, buffers);
  return success();
}

}  // namespace printprep
