// A PNG image's filtered rows, once inflated: their size, and their
// unfiltering pass by pass (Adam7) into the gray table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "cleaning/image.h"
#include "cleaning/png_format.h"
#include "cleaning/png_gray.h"
#include "common/result.h"

namespace printprep {

// Size of the whole filtered image data: every row of every (non-empty)
// pass with its filter byte. False when it does not fit in size_t.
bool filteredSize(const pngHeader& h, size_t* out);

// Unfilters filtered (exactly filteredSize bytes) in place, row by row and
// pass by pass, and writes each pixel's gray level (conv) at its place in
// image->gray, which holds width x height bytes. Fails with
// pngError::badFilter on a filter type above 4.
status unfilterIntoGray(const pngHeader& h, const grayConverter& conv, std::span<uint8_t> filtered, grayImage* image);

}  // namespace printprep
