// Border-connected background whitening: a flood from every border pixel
// through neighbours whose source gray levels differ by at most 6, in strict
// first-in first-out order; pixels from which the flood spread become white.
#pragma once

#include <cstdint>
#include <vector>

#include "cleaning/image.h"
#include "common/buffer.h"
#include "common/records.h"
#include "common/result.h"

namespace printprep {

// The flood's working memory, kept from one image to the next so that a
// folder of equal pages allocates (and faults in) it once. The two planes
// hold one byte per pixel of the image framed by one pixel each, one after
// the other in one buffer with a bit per pixel after them, in huge pages
// where the system offers them: the fronts down the left and right sides
// step a whole row at every pixel, a new 4 KiB page every other pixel,
// which would miss the address translation caches at nearly every step.
// Their bytes are not cleared: the flood writes every byte before it reads
// it.
//
// The planes' buffer is the flood's own, or one lent by the caller for the
// time of the flood: the cleaning workspace lends its row buffer, which
// holds nothing while the flood runs (the PNG decoder's rows are spent, the
// encoder's not yet written), so that a page's memory holds no separate
// planes.
class floodBuffers {
 public:
  floodBuffers() : planes_(&own_) {}
  explicit floodBuffers(reusableBuffer& lent) : planes_(&lent) {}
  floodBuffers(const floodBuffers&) = delete;
  floodBuffers& operator=(const floodBuffers&) = delete;

  reusableBuffer& planes() { return *planes_; }
  std::vector<uint32_t> ring;  // the queue

 private:
  reusableBuffer own_{true};
  reusableBuffer* planes_;
};

// Bytes of the planes' buffer a flood over a width x height image uses:
// under 2.7 a pixel of the image framed by one pixel, and 32 more.
size_t floodPlaneBytes(size_t width, size_t height);

// Paints white the canvas pixels the flood spreads from. Follows the
// source gray levels; the canvas is read only to know which pixels are
// white already, so that the flood stops once it has taken every pixel it
// reaches that is not (what it would take after that changes nothing).
// Preconditions, checked (c is left as it was when one fails):
// holdsPixels(source) (image.h), so width, height >= 1 and the flood's
// positions fit in 32 bits; c is a canvas of the same width and height,
// width x height bytes. Works in buffers; throws std::bad_alloc when they
// cannot grow.
status whitenBackground(const grayImage& source, canvas& c, floodBuffers& buffers);

}  // namespace printprep
