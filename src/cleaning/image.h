// Image input: recognises a file's format by its first bytes, decodes it and
// delivers the gray level of every pixel, computed once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/records.h"
#include "common/result.h"

namespace printprep {

struct cleaningWorkspace;  // workspace.h

// True when image is what the cleaning passes take: at least one pixel, no
// more than kMaxPixels, and a gray table of exactly width x height bytes.
bool holdsPixels(const grayImage& image);

enum class imageFormat { unknown, gif, jpeg, png };

// Why decodeImage refused a file before any decoder saw it; a decoder's
// refusal comes with that decoder's reason.
enum class imageError {
  unknownFormat,  // none of the three signatures
};

// GIF ("GIF8?a"), JPEG (FF D8) and PNG (the 8-byte signature), tried in that
// order; the name of the file plays no part.
imageFormat sniffFormat(std::span<const uint8_t> bytes);

// Whether the file at path begins with one of the three signatures: its
// first bytes only, read without decoding, so cheap enough to ask of every
// entry of a folder. False for what cannot be opened or read and for
// anything that is not a regular file. May throw std::bad_alloc.
bool fileLooksLikeImage(const std::string& path);

// The pixel size a file's header announces, read without decoding: GIF's
// logical screen, PNG's IHDR and JPEG's frame header (each read by its
// decoder's own reader: readGifScreen, gif_decode.h; readPngHeader,
// png_decode.h; and the marker walk, jpeg_markers.h). 0 x 0 when the header is not there or not readable, or
// the decoder's reader refuses the bytes up to it; the decoder has the last
// word on the file. Throws nothing.
struct imageSize {
  uint32_t width = 0;
  uint32_t height = 0;
};
imageSize peekImageSize(std::span<const uint8_t> bytes) noexcept;

// Recognises the format and runs exactly that decoder (png_decode.h,
// gif_decode.h, jpeg_decode.h); a decoder that refuses the file never hands
// over to another. The whole file must be in bytes. Nothing is printed.
// The decoder works in ws (workspace.h), and the gray table it gives takes
// the memory of ws.gray instead of allocating, so a folder of equal pages
// allocates (and faults in) its gray table once; the caller hands it back
// (ws.gray.swap(image.gray)) when done. After a failure ws.gray may be
// empty (its memory taken) and ws's other buffers hold anything. Throws
// std::bad_alloc when the gray table or the decoder's own memory cannot be
// had; nothing else is thrown.
result<grayImage> decodeImage(std::span<const uint8_t> bytes, cleaningWorkspace& ws);
// With a workspace of its own, for a single file.
result<grayImage> decodeImage(std::span<const uint8_t> bytes);

// A gray table of pixelCount bytes for a decoder to fill: spare's memory
// when given (spare is left empty), else a new buffer. Bytes beyond spare's
// old size are zeroed; the rest keep whatever they held.
std::vector<uint8_t> grayBuffer(std::vector<uint8_t>* spare, size_t pixelCount);

}  // namespace printprep
