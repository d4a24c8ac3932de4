// Fuzzes the whole cleaning of one small image: decoding by content, the
// mean threshold, the background whitening and the PNG encoding. Any input
// must give a failure or a cleaned canvas of the image's size whose pixels
// are the source's own or white, and whose PNG form decodes back to it.
// Images above kMaxFuzzPixels pixels stop after decoding, which the decoder
// targets cover, so each run stays fast.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "cleaning/clean.h"
#include "cleaning/image.h"
#include "cleaning/png_decode.h"
#include "cleaning/png_encode.h"
#include "cleaning/workspace.h"

namespace {
constexpr uint64_t kMaxFuzzPixels = uint64_t{1} << 16;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace printprep;
  const result<grayImage> decoded = decodeImage(std::span<const uint8_t>(data, size));
  if (!decoded) return 0;
  const grayImage& source = decoded.value();
  if (source.gray.size() != size_t{source.width} * source.height) std::abort();
  if (source.width == 0 || source.height == 0) return 0;
  if (uint64_t{source.width} * source.height > kMaxFuzzPixels) return 0;

  cleaningWorkspace ws;
  const result<canvas> made = cleanImage(source, ws);
  if (!made) std::abort();  // the decoder gave an image the passes refuse
  const canvas& cleaned = made.value();
  if (cleaned.width != source.width || cleaned.height != source.height) std::abort();
  if (cleaned.gray.size() != source.gray.size()) std::abort();
  for (size_t i = 0; i < source.gray.size(); ++i) {
    if (cleaned.gray[i] != 255 && cleaned.gray[i] != source.gray[i]) std::abort();
  }

  std::vector<uint8_t> png;
  if (!encodePng(cleaned, ws, &png)) std::abort();
  const result<grayImage> back = decodePng(png);
  if (!back || back->width != cleaned.width || back->height != cleaned.height || back->gray != cleaned.gray) {
    std::abort();
  }
  return 0;
}
