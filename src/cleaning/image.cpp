#include "cleaning/image.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "cleaning/gif_decode.h"
#include "cleaning/jpeg_decode.h"
#include "cleaning/png_decode.h"
#include "cleaning/workspace.h"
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

namespace {

uint32_t be16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }
uint32_t le16(const uint8_t* p) { return uint32_t{p[1]} << 8 | p[0]; }
uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The first frame header (SOF0 to SOF15 but DHT, JPG and DAC, which share
// the range) before the first scan.
imageSize jpegFrameSize(std::span<const uint8_t> bytes) {
  size_t at = 2;
  while (at + 4 <= bytes.size()) {
    if (bytes[at] != 0xFF) return {};
    const uint8_t marker = bytes[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return {};  // a scan or the end before any frame
    const size_t length = be16(&bytes[at + 2]);
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (length < 7 || at + 2 + 7 > bytes.size()) return {};
      return {be16(&bytes[at + 7]), be16(&bytes[at + 5])};
    }
    if (length < 2) return {};
    at += 2 + length;
  }
  return {};
}

}  // namespace

imageSize peekImageSize(std::span<const uint8_t> bytes) {
  switch (sniffFormat(bytes)) {
    case imageFormat::gif:
      // The logical screen, which every frame lies inside.
      if (bytes.size() < 10) return {};
      return {le16(&bytes[6]), le16(&bytes[8])};
    case imageFormat::jpeg:
      return jpegFrameSize(bytes);
    case imageFormat::png: {
      // Signature, IHDR's length and type, then width and height.
      if (bytes.size() < 24 || std::memcmp(&bytes[12], "IHDR", 4) != 0) return {};
      const uint32_t w = be32(&bytes[16]);
      const uint32_t h = be32(&bytes[20]);
      if (w > 0x7FFFFFFFu || h > 0x7FFFFFFFu) return {};
      return {w, h};
    }
    case imageFormat::unknown:
      break;
  }
  return {};
}

std::vector<uint8_t> grayBuffer(std::vector<uint8_t>* spare, size_t pixelCount) {
  std::vector<uint8_t> buffer;
  if (spare != nullptr) buffer.swap(*spare);
  buffer.resize(pixelCount);
  return buffer;
}

result<grayImage> decodeImage(std::span<const uint8_t> bytes, cleaningWorkspace& ws) {
  switch (sniffFormat(bytes)) {
    case imageFormat::gif:
      return decodeGif(bytes, ws);
    case imageFormat::jpeg:
      return decodeJpeg(bytes, ws);
    case imageFormat::png:
      return decodePng(bytes, ws);
    case imageFormat::unknown:
      break;
  }
  return fail(imageError::unknownFormat, "not a GIF, JPEG or PNG file");
}

result<grayImage> decodeImage(std::span<const uint8_t> bytes) {
  cleaningWorkspace ws;
  return decodeImage(bytes, ws);
}

}  // namespace printprep
