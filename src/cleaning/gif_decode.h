// GIF decoder: GIF87a and GIF89a; every image is checked, the first one kept.
#pragma once

#include <cstdint>
#include <span>

#include "cleaning/image.h"
#include "common/result.h"

namespace printprep {

// Reads the file through to its trailer and refuses anything the GIF rules
// do not accept; the whole file must be in bytes. The gray table is the
// first frame's own rectangle.
result<grayImage> decodeGif(std::span<const uint8_t> bytes);

}  // namespace printprep
