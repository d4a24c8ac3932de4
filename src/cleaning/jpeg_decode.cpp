#include "cleaning/image.h"

namespace printprep {

result<grayImage> decodeJpeg(std::span<const uint8_t> bytes) {
  (void)bytes;
  return fail("jpeg decoding not built yet");
}

}  // namespace printprep
