/*
 * Turns the first bytes of a PNG into a checked pngHeader. readPngIhdr runs the whole path:
 * signature, one chunk with its CRC, then the field checks. The first failure ends it and is
 * handed up with its pngError. The steps can also be called singly by code that walks the chunks
 * itself.
 */
#include "common/png_header.h"

#include <algorithm>

#include "common/bytes.h"
#include "common/png.h"
#include "common/png_chunks.h"

namespace printprep {
namespace {

// The pairs of colour type and bit depth the PNG standard allows.
bool standardPair(uint8_t colour, uint8_t depth) {
  switch (colour) {
    case kGray: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case kPalette: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case kTruecolour:
    case kGrayAlpha:
    case kTruecolourAlpha: return depth == 8 || depth == 16;
    default: return false;
  }
}

pngError pngErrorOf(pngChunkError e) {
  switch (e) {
    case pngChunkError::badLength: return pngError::badChunkLength;
    case pngChunkError::badCrc: return pngError::badCrc;
    case pngChunkError::truncated: break;
  }
  return pngError::truncated;
}

}  // namespace

result<pngChunk> nextPngChunk(pngChunkWalker& chunks) {
  result<pngChunk> chunk = chunks.next(true);
  if (!chunk) {
    // A failure that carries no pngChunkError counts as truncated, so the caller always gets a
    // pngError.
    return fail(pngErrorOf(chunk.reason<pngChunkError>().value_or(pngChunkError::truncated)),
                "png: " + chunk.errorMessage());
  }
  return chunk;
}

status checkPngSignature(std::span<const uint8_t> bytes) {
  const size_t signatureBytes = std::min(bytes.size(), kPngSignature.size());
  // Only the bytes present are compared: three right bytes pass here and fail below as truncated,
  // three wrong ones are badSignature, and empty input ends as truncated.
  if (!std::ranges::equal(bytes.first(signatureBytes), std::span(kPngSignature).first(signatureBytes))) {
    return fail(pngError::badSignature, "png: bad signature");
  }
  if (bytes.size() < kPngSignature.size()) return fail(pngError::truncated, "png: file ends inside the signature");
  return success();
}

result<pngHeader> takePngHeader(uint32_t type, std::span<const uint8_t> data) {
  if (type != pngChunkType("IHDR")) return fail(pngError::badChunkOrder, "png: IHDR must come first");
  if (data.size() != 13) return fail(pngError::badHeader, "png: IHDR not 13 bytes");
  const uint8_t* d = data.data();
  pngHeader h;
  // The fixed offsets rely on the size check above: width in bytes 0 to 3, height in 4 to 7, then
  // five single bytes.
  h.width = readBe32(d);
  h.height = readBe32(d + 4);
  h.depth = d[8];
  h.colour = d[9];
  // Widths and heights are 31-bit numbers in PNG; 0 is not an image.
  if (h.width == 0 || h.height == 0 || h.width > 0x7FFFFFFFu || h.height > 0x7FFFFFFFu) {
    return fail(pngError::badHeader, "png: bad image size");
  }
  if (!standardPair(h.colour, h.depth)) return fail(pngError::badColourType, "png: bad colour type or bit depth");
  if (d[10] != 0) return fail(pngError::badMethod, "png: unknown compression method");
  if (d[11] != 0) return fail(pngError::badMethod, "png: unknown filter method");
  if (d[12] > 1) return fail(pngError::badMethod, "png: unknown interlace method");
  h.interlaced = d[12] == 1;
  return h;
}

result<pngHeader> readPngIhdr(std::span<const uint8_t> bytes) {
  // Must come before the walk: the walker starts at offset 8 and never looks at the bytes before
  // it.
  if (status s = checkPngSignature(bytes); !s) return s.failure();
  pngChunkWalker chunks(bytes);
  const result<pngChunk> first = nextPngChunk(chunks);
  if (!first) return first.failure();
  return takePngHeader(first->type, first->data);
}

}  // namespace printprep
