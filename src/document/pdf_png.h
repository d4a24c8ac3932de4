// The PNG side of the document writer: where a cleaned PNG file keeps its
// image data, read from the open file through a small fixed buffer, so its
// memory does not depend on the size of the image or the file. Images with
// alpha are split into two streams by pdf_alpha.h.
#pragma once

#include <cstdint>
#include <vector>

#include "common/result.h"

namespace printprep {

// Why the writer refused a PNG file it was to embed.
enum class pdfPngError {
  notPng,         // no PNG signature
  badHeader,      // no sound IHDR right after the signature: missing, cut short,
                  // of another length, or its checksum wrong
  noPixels,       // a width or height of 0
  badColourType,  // a colour type PNG does not define
  notTruecolour,  // gray, palette or gray with alpha, which the cleaning never writes
  badDepth,       // a bit depth other than 8
  badMethod,      // a compression or filter method other than 0
  interlaced,     // Adam7 rows, which a PDF predictor cannot take
  truncated,      // the chunks end before IEND
  noImageData,    // no IDAT chunk
  tooLarge,       // rows too long to count
  badImageData,   // RGBA data that does not inflate to whole rows
  readFailed,     // the file could not be read, or changed since it was placed
  zlibFailed,     // zlib could not be set up, or failed to compress
};

// The data of one IDAT chunk: where it starts in the file and its length.
struct idatExtent {
  uint64_t offsetBytes = 0;
  uint32_t lengthBytes = 0;
};

// What the writer keeps of a PNG file it embeds.
struct pngLayout {
  uint32_t width = 0;
  uint32_t height = 0;
  bool hasAlpha = false;         // colour type 6; otherwise colour type 2
  std::vector<idatExtent> idat;  // the non-empty IDAT chunks, in file order
  uint64_t idatBytes = 0;        // the sum of their lengths
};

// Reads the signature, IHDR (its CRC checked) and the chunk structure of the
// PNG file open at fd, fileBytes long (positioned reads: its file position
// is not used). Only 8-bit truecolour, with or
// without alpha, not interlaced, is taken: that is what the cleaning writes.
// Refuses a file whose chunks end before IEND. Reads chunk headers only,
// never the data, so the other chunks' CRCs are not checked.
result<pngLayout> readPngLayout(int fd, uint64_t fileBytes);

// Checks that every IDAT chunk of layout still has its length and type
// where they were read, before its data is copied. Fails when one has not
// or the file cannot be read.
status checkIdatChunks(int fd, const pngLayout& layout);

}  // namespace printprep
