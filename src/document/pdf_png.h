// The PNG side of the document writer: where a cleaned PNG file keeps its
// image data, and the split of an image with alpha into a colour stream and
// an alpha stream. Both work on an open file through small fixed buffers,
// so their memory does not depend on the size of the image or the file.
#pragma once

#include <cstdint>
#include <vector>

#include "common/result.h"

namespace printprep {

class byteSink;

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
  bool hasAlpha = false;          // colour type 6; otherwise colour type 2
  std::vector<idatExtent> idat;   // the non-empty IDAT chunks, in file order
  uint64_t idatBytes = 0;         // the sum of their lengths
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

// The length and CRC-32 of a stream as made.
struct streamDigest {
  uint64_t lengthBytes = 0;
  uint32_t crc = 0;
  bool operator==(const streamDigest&) const = default;
};

// One of the two streams of splitRgbaStreams: made and digested, and
// handed to sink (only its write is used) unless sink is nullptr.
struct splitStream {
  byteSink* sink = nullptr;
  streamDigest digest;
};

// Inflates the RGBA rows of an image with alpha (each row its filter-type
// byte, then red, green, blue and alpha of each pixel) and splits every row
// into a colour row (the filter-type byte, then red, green and blue) and an
// alpha row (the same filter-type byte, then each alpha). The colour rows
// are compressed as one zlib stream at level 1 into colour, the alpha rows
// likewise into alpha; a nullptr stream is not made. Refuses data that does
// not inflate, that gives fewer bytes than the rows, or more than the rows
// and a small surplus, and fails when the file cannot be read, zlib fails
// or a sink fails (its failure handed back unchanged). The same file gives
// the same streams each time. After a failure the digests hold nothing of
// use and the sinks may have taken part of a stream.
status splitRgbaStreams(int fd, const pngLayout& layout, splitStream* colour, splitStream* alpha);

}  // namespace printprep
