// The colour kernels of the JPEG decoder: decoded component rows in, gray
// levels out, by the colour rules of pixel.h. No libjpeg here.
#pragma once

#include <cstdint>

namespace printprep {

// How a frame's components turn into colour, chosen from its component
// count, markings and identifiers (jpeg_markers.h).
enum class colourKind { gray, ycbcr, rgb, cmyk, ycck };

// One output row of width gray levels from full-width component rows
// (subsampled components already replicated): rows[c] is component c.
void grayRow(colourKind kind, const uint8_t* const* rows, uint32_t width, uint8_t* out);

// Widens a subsampled row to width samples by repeating each sample 2^shift
// times (shift 1 or 2): column x takes sample x >> shift. src holds at least
// ((width - 1) >> shift) + 1 samples.
void replicate(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t shift);

}  // namespace printprep
