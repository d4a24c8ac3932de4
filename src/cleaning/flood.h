// Border-connected background whitening: a flood from every border pixel
// through neighbours whose source gray levels differ by at most 6, in strict
// first-in first-out order; pixels from which the flood spread become white.
#pragma once

#include "cleaning/image.h"
#include "common/records.h"
#include "common/result.h"

namespace printprep {

// Paints white the canvas pixels the flood spreads from. Reads only the
// source gray levels, never the canvas. Preconditions, checked (c is left
// as it was when one fails): holdsPixels(source) (image.h), so width,
// height >= 1 and the flood's positions fit in 32 bits; c is a canvas of
// the same width and height, width x height bytes.
status whitenBackground(const grayImage& source, canvas& c);

// Frees the working memory the flood keeps from one image to the next.
void releaseFloodBuffers();

}  // namespace printprep
