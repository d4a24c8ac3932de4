// The cleaned image file's PNG form.
#pragma once

#include <cstdint>
#include <vector>

#include "common/records.h"
#include "common/result.h"

namespace printprep {

// The canvas as PNG bytes, replacing *out: 8-bit truecolour, not
// interlaced, IHDR, IDAT, IEND only; each row filtered with the type (Up,
// Paeth, None, Sub, Average, the first strictly smallest sum of signed
// bytes) and zlib level 6. Fails when the compressor cannot get its memory
// (other buffers that do not fit throw std::bad_alloc).
status encodePng(const canvas& c, std::vector<uint8_t>* out);

// The image data of that PNG before compression, into out: for each row its
// filter type, then the row filtered with it, 1 + 3 * width bytes per row.
void filterRows(const canvas& c, uint8_t* out);

// Frees the buffers encodePng keeps from one image to the next.
void releaseEncoderBuffers();

}  // namespace printprep
