#include "cleaning/image.h"

#include <algorithm>
#include <array>

#include "cleaning/gif_decode.h"
#include "cleaning/jpeg_decode.h"
#include "cleaning/png_decode.h"
#include "common/checked.h"

namespace printprep {
namespace {

// '?' in a signature matches any byte.
bool matches(std::span<const uint8_t> bytes, std::span<const int> signature) {
  if (bytes.size() < signature.size()) return false;
  for (size_t i = 0; i < signature.size(); ++i) {
    if (signature[i] >= 0 && bytes[i] != signature[i]) return false;
  }
  return true;
}

constexpr std::array<int, 6> kGif = {'G', 'I', 'F', '8', -1, 'a'};
constexpr std::array<int, 2> kJpeg = {0xFF, 0xD8};
constexpr std::array<int, 8> kPng = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

}  // namespace

bool holdsPixels(const grayImage& image) {
  return image.width >= 1 && image.height >= 1 && pixelCountAllowed(image.width, image.height) &&
         image.gray.size() == size_t{image.width} * image.height;
}

imageFormat sniffFormat(std::span<const uint8_t> bytes) {
  if (matches(bytes, kGif)) return imageFormat::gif;
  if (matches(bytes, kJpeg)) return imageFormat::jpeg;
  if (matches(bytes, kPng)) return imageFormat::png;
  return imageFormat::unknown;
}

std::vector<uint8_t> grayBuffer(std::vector<uint8_t>* spare, size_t pixelCount) {
  std::vector<uint8_t> buffer;
  if (spare != nullptr) buffer.swap(*spare);
  buffer.resize(pixelCount);
  return buffer;
}

result<grayImage> decodeImage(std::span<const uint8_t> bytes, std::vector<uint8_t>* spare) {
  switch (sniffFormat(bytes)) {
    case imageFormat::gif:
      return decodeGif(bytes, spare);
    case imageFormat::jpeg:
      return decodeJpeg(bytes, spare);
    case imageFormat::png:
      return decodePng(bytes, spare);
    case imageFormat::unknown:
      break;
  }
  return fail(imageError::unknownFormat, "not a GIF, JPEG or PNG file");
}

}  // namespace printprep
