#include "cleaning/threshold.h"

namespace printprep {
namespace {

// The threshold lies this factor below the mean. It is the single-precision
// number nearest to 1.1 (0x3F8CCCCD); dividing in single precision and
// truncating gives exactly 10 * mean / 11 for every mean 0..255.
constexpr float scale = 1.1f;

}  // namespace

uint8_t thresholdForMean(uint64_t mean) {
  const float quotient = static_cast<float>(mean) / scale;
  return static_cast<uint8_t>(static_cast<uint32_t>(quotient));
}

status thresholdPass(const grayImage& source, canvas& c, uint64_t graySum) {
  if (!holdsPixels(source)) return fail("threshold: source is not a gray table of at least one pixel");
  const uint64_t pixels = uint64_t{source.width} * source.height;
  if (graySum > 255 * pixels) return fail("threshold: gray sum above 255 per pixel");
  const uint8_t threshold = thresholdForMean(graySum / pixels);
  c.width = source.width;
  c.height = source.height;
  const size_t n = source.gray.size();
  c.gray.resize(n);
  const uint8_t* in = source.gray.data();
  uint8_t* out = c.gray.data();
  // Each pixel depends on its own source gray level only, so one linear
  // sweep gives what a column-by-column walk would.
  for (size_t i = 0; i < n; ++i) out[i] = in[i] <= threshold ? in[i] : uint8_t{255};
  return success();
}

}  // namespace printprep
