#include "cleaning/workspace.h"

#include <libdeflate.h>

#include <algorithm>
#include <new>
#include <optional>

#include "cleaning/gif_decode.h"
#include "cleaning/image.h"
#include "cleaning/jpeg_markers.h"
#include "cleaning/png_decode.h"
#include "cleaning/png_format.h"
#include "cleaning/png_rows.h"
#include "common/buffer.h"
#include "common/checked.h"

namespace printprep {
namespace {

// Codecs' state (the compressors and decompressor, libjpeg's tables and
// strips of rows), the decoders' small tables and row buffers.
constexpr uint64_t kFixedBytes = uint64_t{4} << 20;

// libjpeg's coefficients of the whole image, kept for a progressive file or
// one whose first scan lacks a component (so that more scans follow): 64
// two-byte coefficients a block, the blocks of each component padded to
// whole MCUs. 0 for a single-scan file, which decodes a strip at a time.
uint64_t jpegCoefficientBytes(const jpegLayout& layout) {
  const frameHeader& f = layout.frame;
  if (!f.progressive && layout.firstScanComponents >= f.components) return 0;
  uint64_t hMax = 1;
  uint64_t vMax = 1;
  for (int c = 0; c < f.components; ++c) {
    hMax = std::max<uint64_t>(hMax, f.h[c]);
    vMax = std::max<uint64_t>(vMax, f.v[c]);
  }
  uint64_t blocks = 0;
  for (int c = 0; c < f.components; ++c) {
    const uint64_t wide = (uint64_t{f.width} * f.h[c] + 8 * hMax - 1) / (8 * hMax) + f.h[c];
    const uint64_t high = (uint64_t{f.height} * f.v[c] + 8 * vMax - 1) / (8 * vMax) + f.v[c];
    blocks += wide * high;
  }
  return blocks * 64 * 2;
}

// What a file's header tells of the buffers its decoder takes.
struct decoderNeeds {
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t own = 0;   // the decoder's own memory beside the workspace's rows
  uint64_t rows = 0;  // the part of the row buffer the decoder fills
};

// Read by each decoder's own reader of the header (jpeg_markers.h,
// png_decode.h, gif_decode.h), as far as the memory is decided; nullopt
// when that reader refuses the file or the format is none of the three.
std::optional<decoderNeeds> needsOf(std::span<const uint8_t> file) {
  const uint64_t fileBytes = file.size();
  switch (sniffFormat(file)) {
    case imageFormat::png: {
      const result<pngHeader> header = readPngHeader(file);
      size_t filtered = 0;
      if (!header || !filteredSize(header.value(), &filtered)) return std::nullopt;
      return decoderNeeds{header->width, header->height, fileBytes, filtered};
    }
    case imageFormat::jpeg: {
      const result<jpegLayout> walked = walkMarkers(file, walkExtent::toFirstScan);
      if (!walked) return std::nullopt;
      const frameHeader& f = walked->frame;
      // The copy of its segments for libjpeg is made in the row buffer.
      return decoderNeeds{f.width, f.height, jpegCoefficientBytes(walked.value()), fileBytes};
    }
    case imageFormat::gif: {
      const result<imageSize> screen = readGifScreen(file);
      if (!screen) return std::nullopt;
      // The frame's indexes: at most the screen, and no more than the
      // decoder takes.
      const uint64_t indexes = std::min(uint64_t{screen->width} * screen->height, kMaxPixels);
      return decoderNeeds{screen->width, screen->height, indexes, 0};
    }
    case imageFormat::unknown: break;
  }
  return std::nullopt;
}

// The compressor's bound for n bytes, whatever its level.
uint64_t compressBound(uint64_t n) {
  return libdeflate_zlib_compress_bound(nullptr, static_cast<size_t>(std::min<uint64_t>(n, SIZE_MAX)));
}

}  // namespace

uint64_t workspacePeakBytes(std::span<const uint8_t> file) {
  const uint64_t fileBytes = file.size();
  // A fresh value from each way out of the reading, never one assigned in
  // a try and read after its handler: where the call throws, the
  // assignment never happens, and an optimiser that takes the call's
  // assignment for an overwrite drops the value set before it.
  const std::optional<decoderNeeds> needs = [file]() noexcept -> std::optional<decoderNeeds> {
    try {
      return needsOf(file);
    } catch (const std::bad_alloc&) {
      return std::nullopt;  // only a refusal's message is allocated: the file is refused
    }
  }();
  if (!needs || needs->width == 0 || needs->height == 0) return kFixedBytes + fileBytes;
  // The decoders refuse more pixels than kMaxPixels before they allocate
  // for them; each side is below 2^32, so nothing here overflows.
  const uint64_t width = needs->width;
  const uint64_t height = needs->height;
  const uint64_t pixels = std::min(width * height, kMaxPixels);
  const uint64_t filteredRows = 3 * pixels + height;
  const uint64_t framedCells = (width + 2) * (height + 2);
  // The row buffer is had in huge pages (workspace.h).
  const uint64_t rows = reusableBuffer::addressSpaceFor(
      std::max({filteredRows, uint64_t{floodPlaneBytes(width, height)}, needs->rows}), true);
  const uint64_t queue = uint64_t{12} * framedCells;
  const uint64_t compressed = compressBound(filteredRows);
  return kFixedBytes + fileBytes + needs->own + 2 * pixels + rows + queue + 3 * compressed;
}

}  // namespace printprep
