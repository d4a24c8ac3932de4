/*
 * Picks a decoder by a file's leading bytes and passes it the whole file. The path check, the size
 * peek and the decode share sniffFormat, so they agree on what a file is. Decoding works in a
 * caller's workspace, whose gray memory grayBuffer moves into the result.
 */
#include "cleaning/image.h"

#include <algorithm>
#include <array>
#include <new>

#include "cleaning/gif_decode.h"
#include "cleaning/jpeg_decode.h"
#include "cleaning/jpeg_markers.h"
#include "cleaning/png_decode.h"
#include "cleaning/workspace.h"
#include "common/checked.h"
#include "common/fs.h"
#include "common/png.h"

namespace printprep {
namespace {

// The size test comes first because std::equal reads prefix.size() bytes from bytes unchecked.
bool startsWith(std::span<const uint8_t> bytes, std::span<const uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// GIF87a and GIF89a: the version's middle digit is not checked here.
bool isGif(std::span<const uint8_t> bytes) {
  constexpr std::array<uint8_t, 4> kGifStart = {'G', 'I', 'F', '8'};
  return startsWith(bytes, kGifStart) && bytes.size() >= 6 && bytes[5] == 'a';
}

// Two bytes suffice here: walkMarkers judges the rest, so a file cut right after them is reported
// as truncated JPEG.
constexpr std::array<uint8_t, 2> kJpegStart = {0xFF, 0xD8};

}  // namespace

bool holdsPixels(const grayImage& image) {
  // decodeJpeg returns a frame without rows or columns as a success with an empty table; 0 == 0
  // would pass the size comparison alone.
  return image.width >= 1 && image.height >= 1 && pixelCountAllowed(image.width, image.height) &&
         image.gray.size() == size_t{image.width} * image.height;
}

imageFormat sniffFormat(std::span<const uint8_t> bytes) {
  if (isGif(bytes)) return imageFormat::gif;
  if (startsWith(bytes, kJpegStart)) return imageFormat::jpeg;
  if (startsWith(bytes, kPngSignature)) return imageFormat::png;
  return imageFormat::unknown;
}

bool fileLooksLikeImage(const std::string& path) {
  const result<inputFile> file = inputFile::open(path);
  if (!file) return false;
  // The longest signature is PNG's.
  std::array<uint8_t, kPngSignature.size()> start{};
  const result<size_t> n = file.value().readStart(start);
  if (!n) return false;
  // Only the n bytes read count, so the zero tail of start is never compared.
  return sniffFormat(std::span<const uint8_t>(start.data(), n.value())) != imageFormat::unknown;
}

imageSize peekImageSize(std::span<const uint8_t> bytes) noexcept {
  try {
    switch (sniffFormat(bytes)) {
      case imageFormat::gif: {
        const result<imageSize> screen = readGifScreen(bytes);
        if (!screen) return {};
        return screen.value();
      }
      case imageFormat::jpeg: {
        // The walk ends at the frame header, so damage in later scans does not hide the size.
        const result<jpegLayout> walked = walkMarkers(bytes, walkExtent::toFrameHeader);
        if (!walked) return {};
        return {walked->frame.width, walked->frame.height};
      }
      case imageFormat::png: {
        const result<pngHeader> header = readPngHeader(bytes);
        if (!header) return {};
        return {header->width, header->height};
      }
      case imageFormat::unknown: break;
    }
  } catch (const std::bad_alloc&) {
    // Escaping a noexcept function would terminate the program.
    return {};  // a failure's message; the size is a hint
  }
  return {};
}

std::vector<uint8_t> grayBuffer(std::vector<uint8_t>* spare, size_t pixelCount) {
  std::vector<uint8_t> buffer;
  // With a 100-byte spare, asking for 60 keeps 60 old bytes and asking for 140 zeroes the last 40,
  // so a decoder must write every pixel.
  if (spare != nullptr) buffer.swap(*spare);
  buffer.resize(pixelCount);
  return buffer;
}

result<grayImage> decodeImage(std::span<const uint8_t> bytes, cleaningWorkspace& ws) {
  switch (sniffFormat(bytes)) {
    case imageFormat::gif: return decodeGif(bytes, ws);
    case imageFormat::jpeg: return decodeJpeg(bytes, ws);
    case imageFormat::png: return decodePng(bytes, ws);
    case imageFormat::unknown: break;
  }
  return fail(imageError::unknownFormat, "not a GIF, JPEG or PNG file");
}

result<grayImage> decodeImage(std::span<const uint8_t> bytes) {
  cleaningWorkspace ws;
  return decodeImage(bytes, ws);
}

}  // namespace printprep
