#include "cleaning/workspace.h"

#include <libdeflate.h>

#include <algorithm>

#include "cleaning/image.h"
#include "common/checked.h"

namespace printprep {
namespace {

// Codecs' state (the compressors and decompressor, libjpeg's tables and
// strips of rows), the decoders' small tables and row buffers.
constexpr uint64_t kFixedBytes = uint64_t{4} << 20;

// The PNG decoder's inflated rows: a filter byte and the packed samples of
// every row of every pass. Interlacing adds at most a filter byte and a
// partly used byte to each of the passes' rows, which number under 2H + 16.
uint64_t pngRowBytes(std::span<const uint8_t> file, uint64_t width, uint64_t height) {
  // IHDR comes first: bit depth at 24, colour type at 25.
  if (file.size() < 29) return 0;
  const uint64_t depth = file[24];
  const uint64_t samples = file[25] == 2 ? 3 : file[25] == 4 ? 2 : file[25] == 6 ? 4 : 1;
  const uint64_t rowBits = width * samples * std::min<uint64_t>(depth, 16);
  return (rowBits + 7) / 8 * height + 2 * (2 * height + 16);
}

// libjpeg's coefficients of the whole image, kept for a progressive file or
// one whose first scan lacks a component (so that more scans follow): 64
// two-byte coefficients a block, the blocks of each component padded to
// whole MCUs. 0 for a single-scan file, which decodes a strip at a time, or
// a header that cannot be read.
uint64_t jpegCoefficientBytes(std::span<const uint8_t> file) {
  size_t at = 2;
  bool progressive = false;
  uint64_t width = 0;
  uint64_t height = 0;
  int components = 0;
  uint64_t h[4] = {};
  uint64_t v[4] = {};
  while (at + 4 <= file.size()) {
    if (file[at] != 0xFF) return 0;
    const uint8_t marker = file[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    const size_t length = size_t{file[at + 2]} << 8 | file[at + 3];
    if (length < 2 || file.size() - at - 2 < length) return 0;
    const std::span<const uint8_t> segment = file.subspan(at + 4, length - 2);
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      if (segment.size() < 6) return 0;
      progressive = marker == 0xC2;
      height = uint64_t{segment[1]} << 8 | segment[2];
      width = uint64_t{segment[3]} << 8 | segment[4];
      components = std::min<int>(segment[5], 4);
      const size_t count = static_cast<size_t>(components);
      if (segment.size() < 6 + 3 * count) return 0;
      for (size_t c = 0; c < count; ++c) {
        h[c] = segment[7 + 3 * c] >> 4;
        v[c] = segment[7 + 3 * c] & 15;
      }
    } else if (marker == 0xDA) {
      if (segment.empty() || components == 0) return 0;
      if (!progressive && segment[0] >= components) return 0;
      const uint64_t hMax = std::max({h[0], h[1], h[2], h[3], uint64_t{1}});
      const uint64_t vMax = std::max({v[0], v[1], v[2], v[3], uint64_t{1}});
      uint64_t blocks = 0;
      for (size_t c = 0; c < static_cast<size_t>(components); ++c) {
        const uint64_t hc = std::max<uint64_t>(h[c], 1);
        const uint64_t vc = std::max<uint64_t>(v[c], 1);
        const uint64_t wide = (width * hc + 8 * hMax - 1) / (8 * hMax) + hc;
        const uint64_t high = (height * vc + 8 * vMax - 1) / (8 * vMax) + vc;
        blocks += wide * high;
      }
      return blocks * 64 * 2;
    }
    at += 2 + length;
  }
  return 0;
}

// The compressor's bound for n bytes, whatever its level.
uint64_t compressBound(uint64_t n) {
  return libdeflate_zlib_compress_bound(nullptr, static_cast<size_t>(std::min<uint64_t>(n, SIZE_MAX)));
}

}  // namespace

uint64_t workspacePeakBytes(std::span<const uint8_t> file) {
  const imageSize size = peekImageSize(file);
  const uint64_t fileBytes = file.size();
  if (size.width == 0 || size.height == 0) return kFixedBytes + fileBytes;
  // The decoders refuse more pixels than kMaxPixels before they allocate
  // for them; each side is below 2^32, so nothing here overflows.
  const uint64_t width = size.width;
  const uint64_t height = size.height;
  const uint64_t pixels = std::min(width * height, kMaxPixels);
  const uint64_t filteredRows = 3 * pixels + height;
  const uint64_t framedCells = (width + 2) * (height + 2);
  uint64_t rows = std::max(filteredRows, 2 * framedCells);
  uint64_t decoder = 0;
  switch (sniffFormat(file)) {
    case imageFormat::png:
      rows = std::max(rows, pngRowBytes(file, width, height));
      decoder = fileBytes;
      break;
    case imageFormat::jpeg:
      decoder = fileBytes + jpegCoefficientBytes(file);
      break;
    case imageFormat::gif:
      decoder = pixels;
      break;
    default:
      return kFixedBytes + fileBytes;
  }
  const uint64_t queue = 4 * 3 * framedCells;
  const uint64_t compressed = compressBound(filteredRows);
  return kFixedBytes + fileBytes + decoder + 2 * pixels + rows + queue + 3 * compressed;
}

}  // namespace printprep
