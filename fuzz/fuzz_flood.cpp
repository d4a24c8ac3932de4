// Differential target for the background flood: whitenBackground against
// the rules taken literally (a queue of points with repeats, a point
// visited when it is taken, its neighbours scanned x outer and y inner),
// on two images per input: the input decoded as an image file (up to 64 K
// pixels), and the input read as gray levels, its first byte giving the
// width (1 to 256), so that the fuzzer can steer shapes directly. Aborts on
// the first pixel that differs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "cleaning/flood.h"
#include "cleaning/flood_reference.h"
#include "cleaning/image.h"
#include "cleaning/workspace.h"

namespace {

using namespace printprep;

constexpr uint64_t kMaxFuzzPixels = uint64_t{1} << 16;

// The flood against the rules on src with the canvas before.
void compareWith(const grayImage& src, const std::vector<uint8_t>& before, floodBuffers& buffers) {
  canvas c{src.width, src.height, before};
  if (!whitenBackground(src, c, buffers)) std::abort();
  const std::vector<uint8_t> want = floodtest::referenceWhiten(src, before);
  for (size_t i = 0; i < c.gray.size(); ++i) {
    const uint8_t expected = want[i];
    if (c.gray[i] != expected) {
      std::fprintf(stderr, "flood differs at pixel (%zu, %zu) of %u x %u: %u, the rules give %u\n", i % src.width,
                   i / src.width, src.width, src.height, c.gray[i], expected);
      std::abort();
    }
  }
}

void compare(const grayImage& src, floodBuffers& buffers) {
  if (src.width == 0 || src.height == 0 || uint64_t{src.width} * src.height > kMaxFuzzPixels) return;
  // A canvas with no white pixel, which the flood must leave where it does
  // not whiten, and one white wherever the source is above its mean, as
  // the threshold pass leaves it, where the flood may stop early.
  std::vector<uint8_t> before(src.gray.size());
  for (size_t i = 0; i < before.size(); ++i) before[i] = static_cast<uint8_t>(i * 7 % 251);
  compareWith(src, before, buffers);
  uint64_t sum = 0;
  for (uint8_t g : src.gray) sum += g;
  const uint64_t mean = sum / src.gray.size();
  for (size_t i = 0; i < before.size(); ++i) before[i] = src.gray[i] > mean ? uint8_t{255} : src.gray[i];
  compareWith(src, before, buffers);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static cleaningWorkspace ws;
  const std::span<const uint8_t> bytes(data, size);
  const result<grayImage> decoded = decodeImage(bytes, ws);
  if (decoded) compare(decoded.value(), ws.flood);
  if (size >= 2) {
    grayImage raw;
    raw.width = uint32_t{data[0]} + 1;
    raw.height = static_cast<uint32_t>((size - 1) / raw.width);
    raw.gray.assign(data + 1, data + 1 + size_t{raw.width} * raw.height);
    compare(raw, ws.flood);
  }
  return 0;
}
