// The scan of a cleaned PNG file's structure for the document writer:
// its header and where its image data lies, read through a small window.
#include "document/pdf_png.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "common/bytes.h"
#include "common/checked.h"
#include "common/fs.h"
#include "common/png.h"
#include "common/png_chunks.h"

namespace printprep {
namespace {

constexpr size_t kIhdrDataBytes = 13;

// Chunk headers are read through a window of this size: a file of small
// chunks costs one read per window, a file of large chunks one per chunk.
constexpr size_t kHeaderWindowBytes = 4096;

// Bytes of a file read through a window that moves forward as asked.
class headerReader {
 public:
  headerReader(int fd, uint64_t fileBytes) : fd_(fd), fileBytes_(fileBytes) {}

  // The n bytes at offset (offset + n <= fileBytes), valid until the next
  // call; more than the window holds is refused.
  result<const uint8_t*> at(uint64_t offset, size_t n) {
    if (n > window_.size()) return fail("chunk too long to read here");
    if (offset < start_ || offset + n > start_ + length_) {
      start_ = offset;
      length_ = static_cast<size_t>(std::min<uint64_t>(window_.size(), fileBytes_ - offset));
      if (status r = readExactly(fd_, start_, std::span<uint8_t>(window_.data(), length_)); !r) {
        length_ = 0;
        return r.failure();
      }
    }
    return window_.data() + (offset - start_);
  }

 private:
  int fd_;
  uint64_t fileBytes_;
  uint64_t start_ = 0;
  size_t length_ = 0;
  std::array<uint8_t, kHeaderWindowBytes> window_{};
};

// A walk that stops short is a fault of the file unless reading it failed.
template <typename walkResult>
error walkFailure(const walkResult& walked, pdfPngError otherwise) {
  const bool unread = walked.template reason<pngChunkError>() == pngChunkError::readFailed;
  return fail(unread ? pdfPngError::readFailed : otherwise, "PNG " + walked.errorMessage());
}

// IHDR's 13 data bytes: the size, and the one kind of file the document
// embeds (8-bit truecolour, with or without alpha, not interlaced).
status readIhdrFields(const uint8_t* fields, pngLayout* layout) {
  layout->width = readBe32(fields);
  layout->height = readBe32(fields + 4);
  const uint8_t bitDepth = fields[8];
  const uint8_t colourType = fields[9];
  if (layout->width == 0 || layout->height == 0) return fail(pdfPngError::noPixels, "PNG without pixels");
  if (colourType != 0 && colourType != 2 && colourType != 3 && colourType != 4 && colourType != 6) {
    return fail(pdfPngError::badColourType, "PNG colour type unknown");
  }
  // Gray, palette and gray-with-alpha files are never made by the cleaning;
  // taking them would need colour spaces and palettes for nothing.
  if (colourType != 2 && colourType != 6) return fail(pdfPngError::notTruecolour, "PNG colour type not truecolour");
  if (bitDepth != 8) return fail(pdfPngError::badDepth, "PNG bit depth not 8");
  if (fields[10] != 0 || fields[11] != 0) {
    return fail(pdfPngError::badMethod, "PNG compression or filter method unknown");
  }
  // Interlaced rows cannot be handed to a PDF reader as one predictor stream.
  if (fields[12] != 0) return fail(pdfPngError::interlaced, "PNG interlaced");
  layout->hasAlpha = colourType == 6;
  return success();
}

// The chunks after IHDR up to IEND: where the IDAT data lies.
status findIdatChunks(pngChunkWalker& chunks, pngLayout* layout) {
  bool sawIdat = false;
  for (;;) {
    const result<pngChunk> chunk = chunks.next(false);
    if (!chunk) return walkFailure(chunk, pdfPngError::truncated);
    if (chunk->type == pngChunkType("IEND")) break;
    if (chunk->type == pngChunkType("IDAT")) {
      sawIdat = true;
      if (chunk->lengthBytes > 0) {
        layout->idat.push_back({chunk->dataOffset, chunk->lengthBytes});
        layout->idatBytes += chunk->lengthBytes;
      }
    }
  }
  if (!sawIdat) return fail(pdfPngError::noImageData, "PNG without image data");
  return success();
}

}  // namespace

result<pngLayout> readPngLayout(int fd, uint64_t fileBytes) {
  headerReader reader(fd, fileBytes);
  if (fileBytes < kPngSignature.size()) return fail(pdfPngError::notPng, "not a PNG file");
  result<const uint8_t*> signature = reader.at(0, kPngSignature.size());
  if (!signature) return fail(pdfPngError::readFailed, signature.errorMessage());
  if (std::memcmp(signature.value(), kPngSignature.data(), kPngSignature.size()) != 0) {
    return fail(pdfPngError::notPng, "not a PNG file");
  }

  // Each chunk is a length, a type, the data and a CRC. Only IHDR's CRC is
  // checked; of the rest, only where the IDAT data lies is noted.
  pngChunkWalker chunks(fileBytes, [&reader](uint64_t offset, size_t n) { return reader.at(offset, n); });
  const result<pngChunk> ihdr = chunks.next(false);
  if (!ihdr) return walkFailure(ihdr, pdfPngError::badHeader);
  if (ihdr->lengthBytes != kIhdrDataBytes || ihdr->type != pngChunkType("IHDR")) {
    return fail(pdfPngError::badHeader, "PNG without IHDR first");
  }
  if (status crc = chunks.checkCrc(ihdr.value()); !crc) return walkFailure(crc, pdfPngError::badHeader);
  result<const uint8_t*> ihdrFields = reader.at(ihdr->dataOffset, kIhdrDataBytes);
  if (!ihdrFields) return fail(pdfPngError::readFailed, ihdrFields.errorMessage());
  pngLayout layout;
  if (status r = readIhdrFields(ihdrFields.value(), &layout); !r) return r.failure();
  if (status r = findIdatChunks(chunks, &layout); !r) return r.failure();
  return layout;
}

status checkIdatChunks(int fd, const pngLayout& layout) {
  for (const idatExtent& e : layout.idat) {
    std::array<uint8_t, 8> header{};
    if (status r = readExactly(fd, e.offsetBytes - 8, header); !r) return r;
    if (readBe32(header.data()) != e.lengthBytes || readBe32(header.data() + 4) != pngChunkType("IDAT")) {
      return fail("PNG chunks moved since the file was placed");
    }
  }
  return success();
}

}  // namespace printprep
