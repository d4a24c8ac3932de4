// The start of every PNG file as all of the tool's PNG readers take it: the
// signature, then IHDR with its CRC checked and its fields within the PNG
// rules. The decoder adds its own limit on the pixel count; the document
// writer its own refusals of what it does not embed.
#pragma once

#include <cstdint>
#include <span>

#include "common/result.h"

namespace printprep {

enum pngColourType : uint8_t { kGray = 0, kTruecolour = 2, kPalette = 3, kGrayAlpha = 4, kTruecolourAlpha = 6 };

struct pngHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t depth = 0;
  uint8_t colour = 0;
  bool interlaced = false;
};

// Why a PNG file was refused, by the decoder or by the header reader.
enum class pngError {
  badSignature,     // not the 8-byte PNG signature
  truncated,        // the file ends before IEND, inside a chunk or between two
  badChunkLength,   // a chunk length above 2^31 - 1
  badCrc,           // a chunk's CRC does not match its type and data
  badHeader,        // IHDR not 13 bytes, or a width or height of 0 or above 2^31 - 1
  tooLarge,         // more pixels than the tool takes (kMaxPixels)
  badColourType,    // not a standard pair of colour type and bit depth
  badMethod,        // compression, filter or interlace method unknown
  badChunkOrder,    // IHDR not first or twice; PLTE, tRNS or IDAT out of place
  badPalette,       // PLTE of a bad length, too long for the depth, or in a gray image
  badTransparency,  // tRNS of a bad length, or in an image with alpha
  noImageData,      // no IDAT chunk
  badImageData,     // image data that does not inflate to exactly the filtered rows
  badFilter,        // a row filter type above 4
};

class pngChunkWalker;
struct pngChunk;

// The next chunk of a walk (png_chunks.h), its CRC checked; a walk that
// stopped short fails with the pngError of the file's fault.
result<pngChunk> nextPngChunk(pngChunkWalker& chunks);

// Checks the signature at the start of bytes; a file that stops inside it
// is cut short (truncated) rather than something else (badSignature).
status checkPngSignature(std::span<const uint8_t> bytes);

// The fields of a first chunk of type and data, which must be IHDR (else
// badChunkOrder) of 13 bytes (else badHeader): a size of 1 to 2^31 - 1
// each way, a standard pair of colour type and bit depth, compression and
// filter method 0, interlace method 0 or 1.
result<pngHeader> takePngHeader(uint32_t type, std::span<const uint8_t> data);

// The signature and the IHDR chunk (its CRC checked) at the start of
// bytes, which may hold the file or only its start. The chunk must lie
// wholly within bytes. The one reader of a PNG file's header: the decoder
// puts its pixel limit on top (readPngHeader, png_decode.h).
result<pngHeader> readPngIhdr(std::span<const uint8_t> bytes);

}  // namespace printprep
