#include "cleaning/image.h"

namespace printprep {

result<grayImage> decodePng(std::span<const uint8_t> bytes) {
  (void)bytes;
  return fail("png decoding not built yet");
}

}  // namespace printprep
