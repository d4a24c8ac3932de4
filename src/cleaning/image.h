// Image input: recognises a file's format by its first bytes, decodes it and
// delivers the gray level of every pixel, computed once.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"

namespace printprep {

// The gray table of one decoded image: gray[y * width + x] is the gray
// level of pixel (x, y). For a GIF it is the first frame's own rectangle.
// width or height may be 0 for a file that decodes to no pixels.
struct grayImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> gray;
};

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

// Recognises the format and runs exactly that decoder (png_decode.h,
// gif_decode.h, jpeg_decode.h); a decoder that refuses the file never hands
// over to another. The whole file must be in bytes. Nothing is printed.
// spare, when given, is the gray table of an earlier image: the decoder
// fills its memory instead of allocating, so a folder of equal pages
// allocates (and faults in) its gray table once. The decoder may take it
// whether it succeeds or not.
result<grayImage> decodeImage(std::span<const uint8_t> bytes, std::vector<uint8_t>* spare = nullptr);

// A gray table of pixelCount bytes for a decoder to fill: spare's memory
// when given (spare is left empty), else a new buffer. Bytes beyond spare's
// old size are zeroed; the rest keep whatever they held.
std::vector<uint8_t> grayBuffer(std::vector<uint8_t>* spare, size_t pixelCount);

}  // namespace printprep
