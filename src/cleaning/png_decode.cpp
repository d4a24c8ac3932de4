// PNG decoder: walks the chunks with every CRC checked and the chunk rules
// applied, inflates the image data into exactly the filtered size that IHDR
// implies, then unfilters row by row (pass by pass for Adam7, png_rows.h)
// and turns each pixel into its gray level as it goes (png_gray.h). The
// joined image data, the inflated rows and the gray table live in the
// caller's workspace (workspace.h).
#include <algorithm>
#include <cstring>

#include "cleaning/png_decode.h"
#include "cleaning/png_format.h"
#include "cleaning/png_gray.h"
#include "cleaning/png_rows.h"
#include "cleaning/workspace.h"
#include "common/bytes.h"
#include "common/checked.h"
#include "common/png.h"
#include "common/png_chunks.h"
#include "common/png_header.h"
#include "common/zlib.h"

namespace printprep {
namespace {

// The largest factor by which deflate can expand its input.
constexpr size_t kMaxDeflateRatio = 1032;

constexpr uint32_t kIhdr = pngChunkType("IHDR");
constexpr uint32_t kPlte = pngChunkType("PLTE");
constexpr uint32_t kTrns = pngChunkType("tRNS");
constexpr uint32_t kIdat = pngChunkType("IDAT");
constexpr uint32_t kIend = pngChunkType("IEND");

// The decoder's own limit on the pixels it takes, on top of the header
// that every PNG reader shares, checked before anything is allocated for
// them.
result<pngHeader> withinPixelLimit(result<pngHeader> h) {
  if (h && !pixelCountAllowed(h->width, h->height)) return fail(pngError::tooLarge, "png: image too large");
  return h;
}

// What the chunks up to IEND give; the joined image data is in the
// workspace's pngData.
struct pngChunksRead {
  pngHeader header;
  std::span<const uint8_t> palette;  // a palette image's PLTE data
  std::span<const uint8_t> trns;     // tRNS data, empty when there is none
};

// Where the walk stands in the chunk order.
struct chunkOrder {
  bool haveHeader = false;
  bool havePalette = false;
  bool haveTrns = false;
  enum { before, inside, after } idat = before;
};

status takePalette(std::span<const uint8_t> data, chunkOrder& order, pngChunksRead& got) {
  const size_t length = data.size();
  const pngHeader& h = got.header;
  if (order.havePalette || order.haveTrns || order.idat != chunkOrder::before) {
    return fail(pngError::badChunkOrder, "png: PLTE out of place");
  }
  if (length % 3 != 0 || length == 0 || length > size_t{3} * 256)
    return fail(pngError::badPalette, "png: bad PLTE length");
  if (h.colour == kGray || h.colour == kGrayAlpha) return fail(pngError::badPalette, "png: PLTE in a gray image");
  if (h.colour == kPalette && length / 3 > (1u << h.depth)) {
    return fail(pngError::badPalette, "png: PLTE too long for the depth");
  }
  order.havePalette = true;
  // Truecolour images may carry a suggested palette; it changes nothing.
  if (h.colour == kPalette) got.palette = data;
  return success();
}

status takeTransparency(std::span<const uint8_t> data, chunkOrder& order, pngChunksRead& got) {
  const size_t length = data.size();
  if (order.haveTrns || order.idat != chunkOrder::before) {
    return fail(pngError::badChunkOrder, "png: tRNS out of place");
  }
  order.haveTrns = true;
  switch (got.header.colour) {
    case kPalette:
      if (!order.havePalette) return fail(pngError::badChunkOrder, "png: tRNS before PLTE");
      if (length > 256) return fail(pngError::badTransparency, "png: tRNS too long");
      break;
    case kGray:
      if (length != 2) return fail(pngError::badTransparency, "png: bad tRNS length");
      break;
    case kTruecolour:
      if (length != 6) return fail(pngError::badTransparency, "png: bad tRNS length");
      break;
    default: return fail(pngError::badTransparency, "png: tRNS in an image with alpha");
  }
  got.trns = data;
  return success();
}

// Walks the chunks from after the signature to IEND, every CRC checked
// (those of the chunks skipped too), applying the chunk rules and joining
// the image data into compressed.
result<pngChunksRead> readChunks(std::span<const uint8_t> bytes, std::vector<uint8_t>& compressed) {
  pngChunksRead got;
  chunkOrder order;
  compressed.clear();
  pngChunkWalker chunks(bytes);
  for (;;) {
    const result<pngChunk> next = nextPngChunk(chunks);
    if (!next) return next.failure();
    const auto [type, data] = next.value();

    if (!order.haveHeader) {
      result<pngHeader> parsed = withinPixelLimit(takePngHeader(type, data));
      if (!parsed) return parsed.failure();
      got.header = parsed.value();
      order.haveHeader = true;
      continue;
    }
    if (order.idat == chunkOrder::inside && type != kIdat) order.idat = chunkOrder::after;

    if (type == kIhdr) return fail(pngError::badChunkOrder, "png: second IHDR");
    if (type == kPlte) {
      if (status s = takePalette(data, order, got); !s) return s.failure();
    } else if (type == kTrns) {
      if (status s = takeTransparency(data, order, got); !s) return s.failure();
    } else if (type == kIdat) {
      if (order.idat == chunkOrder::after) return fail(pngError::badChunkOrder, "png: IDAT chunks not consecutive");
      if (got.header.colour == kPalette && !order.havePalette) {
        return fail(pngError::badChunkOrder, "png: no PLTE before the image data");
      }
      order.idat = chunkOrder::inside;
      compressed.insert(compressed.end(), data.begin(), data.end());
    } else if (type == kIend) {
      break;
    }
    // Every other chunk is ancillary information that does not change the
    // pixels; its CRC has been checked above.
  }
  if (order.idat == chunkOrder::before) return fail(pngError::noImageData, "png: no image data");
  return got;
}

// The filtered rows that h implies, inflated from compressed into the
// workspace's rows.
result<std::span<uint8_t>> inflateRows(const pngHeader& h, std::span<const uint8_t> compressed, cleaningWorkspace& ws) {
  size_t filteredBytes = 0;
  if (!filteredSize(h, &filteredBytes)) return fail(pngError::tooLarge, "png: image too large");
  // Deflate expands at most 1032-fold (a 258-byte match in two bits), so
  // image data too short for the size in IHDR fails before the image is
  // allocated.
  if (filteredBytes / kMaxDeflateRatio > compressed.size() + 64) {
    return fail(pngError::badImageData, "png: image data too short");
  }
  // The inflater writes every byte before it is read, so the shared buffer
  // is taken as it is, never cleared.
  uint8_t* const rows = ws.rows.scratchFor(filteredBytes);
  if (rows == nullptr) return fail(resourceError::outOfMemory, "png: out of memory");
  const std::span<uint8_t> filtered(rows, filteredBytes);
  status inflated = zlibInflateExact(ws.zlib, compressed, filtered);
  if (!inflated) {
    // A decompressor that could not be had is a lack of memory, not a
    // fault of the file.
    if (inflated.reason<resourceError>() == resourceError::outOfMemory) return withContext("png: ", inflated.failure());
    return fail(pngError::badImageData, "png: " + inflated.errorMessage());
  }
  return filtered;
}

}  // namespace

result<pngHeader> readPngHeader(std::span<const uint8_t> bytes) { return withinPixelLimit(readPngIhdr(bytes)); }

result<grayImage> decodePng(std::span<const uint8_t> bytes, cleaningWorkspace& ws) {
  if (status s = checkPngSignature(bytes); !s) return s.failure();
  const result<pngChunksRead> chunks = readChunks(bytes, ws.pngData);
  if (!chunks) return chunks.failure();
  const pngHeader& h = chunks->header;
  const result<std::span<uint8_t>> filtered = inflateRows(h, ws.pngData, ws);
  if (!filtered) return filtered.failure();

  grayImage image;
  image.width = h.width;
  image.height = h.height;
  image.gray = grayBuffer(&ws.gray, size_t{h.width} * h.height);
  const grayConverter conv(h, chunks->palette, chunks->trns);
  if (status s = unfilterIntoGray(h, conv, filtered.value(), &image); !s) return s.failure();
  return image;
}

result<grayImage> decodePng(std::span<const uint8_t> bytes) {
  cleaningWorkspace ws;
  return decodePng(bytes, ws);
}

}  // namespace printprep
