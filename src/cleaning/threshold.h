// Mean threshold pass: pixels lighter than a threshold a little below the
// image's mean gray level become white.
#pragma once

#include <cstdint>

#include "cleaning/image.h"
#include "common/records.h"
#include "common/result.h"

namespace printprep {

// floor(mean / 1.1f) in single precision, which equals 10 * mean / 11 for
// every mean 0..255 (double precision would be one lower at 13 means).
uint8_t thresholdForMean(uint64_t mean);

// Rewrites every canvas pixel from the source gray level g: g when
// g <= threshold, else 255; c takes the source's width and height.
// graySum is the sum of all gray levels, and the threshold comes from
// graySum / (width x height). Preconditions, checked (c is left as it was
// when one fails): holdsPixels(source) (image.h), so width, height >= 1;
// graySum at most 255 per pixel.
status thresholdPass(const grayImage& source, canvas& c, uint64_t graySum);

}  // namespace printprep
