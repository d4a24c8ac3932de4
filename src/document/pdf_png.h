// The PNG side of the document writer: where a cleaned PNG image keeps its
// image data, read from its bytes in memory, the signature and IHDR by the
// reader that every PNG reader of the tool shares (common/png_header.h).
// Images with alpha are split into two streams by pdf_alpha.h.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"

namespace printprep {

// Why the writer refused a PNG image it was to embed.
enum class pdfPngError {
  notPng,         // no PNG signature
  badHeader,      // no sound IHDR right after the signature: missing, cut short,
                  // of another length, its checksum wrong, a width or height
                  // of 0, or a field outside the PNG rules
  badColourType,  // a colour type PNG does not define
  notTruecolour,  // gray, palette or gray with alpha: see readPngLayout
  badDepth,       // a bit depth other than 8
  badMethod,      // a compression or filter method other than 0
  interlaced,     // Adam7 rows, which a PDF predictor cannot take
  truncated,      // the chunks end before IEND
  noImageData,    // no IDAT chunk
  tooLarge,       // rows too long to count
  badImageData,   // RGBA data that does not inflate to whole rows
  zlibFailed,     // zlib could not be set up, or failed to compress
};

// What the writer takes of a PNG image it embeds. The spans point into the
// bytes it was read from.
struct pngLayout {
  uint32_t width = 0;
  uint32_t height = 0;
  bool hasAlpha = false;                       // colour type 6; otherwise colour type 2
  std::vector<std::span<const uint8_t>> idat;  // the non-empty IDAT chunks' data, in file order
  uint64_t idatBytes = 0;                      // the sum of their lengths
};

// Reads the signature, IHDR (its CRC checked) and the chunk structure of
// the PNG image in png, into *layout (its idat list reused). Only 8-bit
// truecolour, with or without alpha, not interlaced, is taken: the PDF
// image dictionaries written here are those two kinds. Colour types 0, 3
// and 4 (gray, palette, gray with alpha) are refused: they would need
// other colour spaces and palettes, and the cleaning writes only
// truecolour. Alpha is taken because a truecolour file with it is the
// same rows with one more channel, which the soft mask carries. Refuses
// data whose chunks end before IEND. The other chunks' CRCs are not
// checked. Throws std::bad_alloc when the idat list cannot grow.
status readPngLayout(std::span<const uint8_t> png, pngLayout* layout);

}  // namespace printprep
