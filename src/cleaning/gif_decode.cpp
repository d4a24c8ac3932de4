#include "cleaning/image.h"

namespace printprep {

result<grayImage> decodeGif(std::span<const uint8_t> bytes) {
  (void)bytes;
  return fail("gif decoding not built yet");
}

}  // namespace printprep
