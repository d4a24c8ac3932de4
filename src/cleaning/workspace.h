// The working memory of the cleaning, in one object. Whoever runs the
// cleaning owns a workspace and passes it down by reference; each thread
// that cleans owns one, and nothing of it is hidden in globals or
// per-thread caches. Its buffers are kept from one image to the next at the
// largest size seen, so a folder of equal pages allocates, and faults in,
// each of them once; dropping the workspace gives all of it back.
//
// Sizes for a page of N pixels whose file has F bytes, roughly: the file
// (F), the gray table (N), the joined PNG image data (up to F), the row
// scratch (3N, which also holds the flood's planes, about 2.1N, while it
// runs, and a JPEG file's copy for libjpeg before), the canvas (N), the
// flood's queue, the PNG file (about the compressed size), the compressor's
// output bound (3N, touched only as far as written: the compressed rows).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cleaning/flood.h"
#include "common/buffer.h"
#include "common/zlib.h"

namespace printprep {

struct cleaningWorkspace {
  std::vector<uint8_t> fileBytes;  // the input file, whole
  // The gray table's memory between images; a decoded grayImage holds it
  // while it is in use and gives it back.
  std::vector<uint8_t> gray;
  std::vector<uint8_t> pngData;  // the PNG decoder's joined IDAT data
  // Rows of one image: the PNG decoder's inflated rows or the JPEG
  // decoder's copy of the file for libjpeg, then the flood's planes, then
  // the encoder's filtered rows, which are never in use at once (about 3
  // bytes a pixel). In huge pages where offered, for the flood.
  reusableBuffer rows{true};
  // The memory of a canvas's pixels between images, as gray is.
  std::vector<uint8_t> canvasMemory;
  floodBuffers flood{rows};
  std::vector<uint8_t> zeroRow;  // the encoder's row above the first row
  zlibContext zlib;              // compressors, decompressor, output buffer
  std::vector<uint8_t> png;      // the cleaned file's bytes
};

}  // namespace printprep

namespace printprep {

// The most that cleaning the page whose whole file is `file` adds to the
// process's address space, file included, in a workspace that starts empty:
// every buffer above at the size that page makes it, the decoders' own
// memory and the compressor's output buffer at its full bound. Read from the
// file's header without decoding, by the decoder's own reader of it (the
// JPEG marker walk as far as the first scan header, the PNG header reader,
// the GIF logical screen reader), per format:
// - every format: the file (F), the gray table (N for N pixels), the
//   canvas (N), the row buffer at the largest of its uses (the encoder's
//   filtered rows, 3N + H; the flood's planes, floodPlaneBytes; the PNG
//   decoder's inflated rows; the JPEG decoder's copy of the file's
//   segments for libjpeg, at most F) in whole huge pages with what aligning them
//   costs (buffer.h), the flood's queue (4 bytes an entry, a ring
//   that doubles up to twice the framed cells and holds the old ring while
//   it grows), the compressor's output buffer (the compressor's bound for
//   the filtered rows) and the PNG bytes (less than twice that bound, with
//   the room the encoder leaves to spare);
// - PNG: the joined image data (at most F) and the inflated rows at the
//   size the decoder asks for them (up to 8 bytes a pixel);
// - JPEG: for a progressive file or one whose components come in several scans,
//   libjpeg's coefficients of the whole image (2 bytes a sample, per
//   component at its sampling: 6 bytes a pixel for three full components,
//   8 for four);
// - GIF: the frame's indexes (N).
// A file whose header that reader refuses counts as the file alone.
uint64_t workspacePeakBytes(std::span<const uint8_t> file);

}  // namespace printprep
