// Fuzzes the gif decoder: any input must give an image or a failure, never a
// crash, a hang or an out-of-bounds access, and an image's table must match
// its size.
#include <cstdint>
#include <cstdlib>

#include "cleaning/gif_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto decoded = printprep::decodeGif(std::span<const uint8_t>(data, size));
  if (decoded && decoded->gray.size() != size_t{decoded->width} * decoded->height) std::abort();
  return 0;
}
