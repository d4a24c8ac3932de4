// The scan of a cleaned PNG image's structure for the document writer: its
// header and where its image data lies.
#include "document/pdf_png.h"

#include <string>

#include "common/bytes.h"
#include "common/png.h"
#include "common/png_chunks.h"
#include "common/png_header.h"

namespace printprep {
namespace {

// The shared reader's refusal of png as the writer's: data too short to
// hold a signature is not a PNG file, rather than a cut one.
error headerFailure(const result<pngHeader>& h, std::span<const uint8_t> png) {
  if (png.size() < kPngSignature.size()) return fail(pdfPngError::notPng, "not a PNG file");
  switch (h.reason<pngError>().value_or(pngError::badHeader)) {
    case pngError::badSignature: return fail(pdfPngError::notPng, "not a PNG file");
    case pngError::badColourType: return fail(pdfPngError::badColourType, h.errorMessage());
    case pngError::badMethod: return fail(pdfPngError::badMethod, h.errorMessage());
    default: return fail(pdfPngError::badHeader, "no sound IHDR first: " + h.errorMessage());
  }
}

// The one kind of image the document embeds: 8-bit truecolour, with or
// without alpha, not interlaced.
status takeHeader(const pngHeader& h, pngLayout* layout) {
  if (h.colour != kTruecolour && h.colour != kTruecolourAlpha) {
    return fail(pdfPngError::notTruecolour, "PNG colour type not truecolour");
  }
  if (h.depth != 8) return fail(pdfPngError::badDepth, "PNG bit depth not 8");
  // Interlaced rows cannot be handed to a PDF reader as one predictor stream.
  if (h.interlaced) return fail(pdfPngError::interlaced, "PNG interlaced");
  layout->width = h.width;
  layout->height = h.height;
  layout->hasAlpha = h.colour == kTruecolourAlpha;
  return success();
}

// The chunks after IHDR up to IEND: where the IDAT data lies.
status findIdatChunks(std::span<const uint8_t> png, pngLayout* layout) {
  pngChunkWalker chunks(png);
  (void)chunks.next(false);  // IHDR, read already
  bool sawIdat = false;
  for (;;) {
    const result<pngChunk> chunk = chunks.next(false);
    if (!chunk) return fail(pdfPngError::truncated, "PNG " + chunk.errorMessage());
    if (chunk->type == pngChunkType("IEND")) break;
    if (chunk->type == pngChunkType("IDAT")) {
      sawIdat = true;
      if (!chunk->data.empty()) {
        layout->idat.push_back(chunk->data);
        layout->idatBytes += chunk->data.size();
      }
    }
  }
  if (!sawIdat) return fail(pdfPngError::noImageData, "PNG without image data");
  return success();
}

}  // namespace

status readPngLayout(std::span<const uint8_t> png, pngLayout* layout) {
  layout->idat.clear();
  layout->idatBytes = 0;
  const result<pngHeader> header = readPngIhdr(png);
  if (!header) return headerFailure(header, png);
  if (status r = takeHeader(header.value(), layout); !r) return r;
  return findIdatChunks(png, layout);
}

}  // namespace printprep
