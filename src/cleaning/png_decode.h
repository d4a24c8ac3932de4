// PNG decoder: the PNG standard with every chunk's CRC checked; all five
// colour types at every standard depth, Adam7 included.
#pragma once

#include <cstdint>
#include <span>

#include "cleaning/image.h"
#include "common/result.h"

namespace printprep {

// Reads the file through to IEND and refuses anything the PNG rules do not
// accept; the whole file must be in bytes.
result<grayImage> decodePng(std::span<const uint8_t> bytes);

}  // namespace printprep
