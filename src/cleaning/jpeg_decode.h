// JPEG decoder: baseline, extended and progressive Huffman frames of 8-bit
// samples with 1, 3 or 4 components, through libjpeg-turbo.
#pragma once

#include <cstdint>
#include <span>

#include "cleaning/image.h"
#include "common/result.h"

namespace printprep {

// Reads the file through to its end-of-image marker and refuses anything the
// JPEG rules do not accept; the whole file must be in bytes.
result<grayImage> decodeJpeg(std::span<const uint8_t> bytes);

}  // namespace printprep
