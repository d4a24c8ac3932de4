// The cleaned image file's PNG form.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/records.h"
#include "common/result.h"

namespace printprep {

struct cleaningWorkspace;  // workspace.h

// The canvas as PNG bytes, replacing *out: 8-bit truecolour, not
// interlaced, IHDR, IDAT, IEND only; each row filtered with the type (Up,
// Paeth, None, Sub, Average, the first strictly smallest sum of signed
// bytes) and zlib level 6. Works in the workspace's rows, zeroRow and
// zlib, whose output buffer holds the compressed rows until they are
// copied into *out; *out, when too small, grows with an eighth to spare.
// Fails when c has no pixels or its gray table is not width x height
// bytes, and when the compressor or the rows cannot get their memory
// (resourceError::outOfMemory); other buffers that do not fit throw
// std::bad_alloc. *out may hold anything after a failure.
status encodePng(const canvas& c, cleaningWorkspace& ws, std::vector<uint8_t>* out);

// The image data of that PNG before compression, into out: for each row its
// filter type, then the row filtered with it, 1 + 3 * width bytes per row,
// every byte of out written. zeroRow is memory for the row above the first
// row (grown and zeroed here; it may throw std::bad_alloc). Fails, writing
// nothing, when out is not (1 + 3 * width) * height bytes or the gray table
// not width x height.
status filterRows(const canvas& c, std::span<uint8_t> out, std::vector<uint8_t>& zeroRow);

}  // namespace printprep
