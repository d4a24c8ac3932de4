#include "document/pdf_png.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "common/checked.h"
#include "common/png.h"
#include "common/png_chunks.h"
#include "common/zlib.h"

namespace printprep {
namespace {

constexpr size_t kIhdrDataBytes = 13;

// Chunk headers are read through a window of this size: a file of small
// chunks costs one read per window, a file of large chunks one per chunk.
constexpr size_t kHeaderWindowBytes = 4096;

// The buffers of the RGBA split: compressed input, inflated rows, and the
// colour and alpha rows waiting to be compressed.
constexpr size_t kSplitBufferBytes = size_t{64} << 10;

// An RGBA image stream may inflate to more than its rows (a malformed but
// readable file); this much surplus is tolerated and ignored.
constexpr uint64_t kInflateSurplusBytes = uint64_t{1} << 20;

// Pixel data that has to be compressed again is large, so it takes the
// fastest level.
constexpr int kPixelLevel = 1;

bool chunkTypeIs(const uint8_t* type, std::string_view name) {
  return std::memcmp(type, name.data(), 4) == 0;
}

// Reads exactly out.size() bytes at offset, or fails (a read error, or a
// file that ends first).
status readAt(int fd, uint64_t offset, std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("read: ") + std::strerror(errno));
    }
    if (n == 0) return fail("file shorter than when it was read");
    done += static_cast<size_t>(n);
  }
  return success();
}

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
      if (status r = readAt(fd_, start_, std::span<uint8_t>(window_.data(), length_)); !r) {
        length_ = 0;
        return fail(r.errorMessage());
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

// The IDAT data of a layout, read in order.
class idatReader {
 public:
  idatReader(int fd, const pngLayout& layout) : fd_(fd), layout_(layout) {}

  // Fills the front of out with the next data; 0 bytes at the end.
  result<size_t> read(std::span<uint8_t> out) {
    while (extent_ < layout_.idat.size() && within_ == layout_.idat[extent_].lengthBytes) {
      ++extent_;
      within_ = 0;
    }
    if (extent_ == layout_.idat.size()) return size_t{0};
    const idatExtent& e = layout_.idat[extent_];
    const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), e.lengthBytes - within_));
    if (status r = readAt(fd_, e.offsetBytes + within_, out.first(n)); !r) return fail(r.errorMessage());
    within_ += n;
    return n;
  }

 private:
  int fd_;
  const pngLayout& layout_;
  size_t extent_ = 0;
  uint64_t within_ = 0;
};

// One zlib stream at the pixel level, made from bytes handed in piece by
// piece, digested and passed on to its splitStream's sink.
class rowCompressor {
 public:
  explicit rowCompressor(splitStream* out) : out_(out) {
    if (out_ == nullptr) return;
    ready_ = deflateInit(&z_, kPixelLevel) == Z_OK;
    out_->digest = {};
  }
  ~rowCompressor() {
    if (ready_) deflateEnd(&z_);
  }
  rowCompressor(const rowCompressor&) = delete;
  rowCompressor& operator=(const rowCompressor&) = delete;

  bool wanted() const { return out_ != nullptr; }

  // Appends one byte to the rows waiting to be compressed.
  status put(uint8_t byte) {
    pending_[pendingBytes_++] = byte;
    if (pendingBytes_ == pending_.size()) return compressPending(Z_NO_FLUSH);
    return success();
  }

  status finish() { return compressPending(Z_FINISH); }

 private:
  status compressPending(int flush) {
    if (!ready_) return fail(pdfPngError::zlibFailed, "zlib compressor not available");
    z_.next_in = pending_.data();
    z_.avail_in = static_cast<uInt>(pendingBytes_);
    for (;;) {
      z_.next_out = made_.data();
      z_.avail_out = static_cast<uInt>(made_.size());
      const int r = deflate(&z_, flush);
      if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) {
        return fail(pdfPngError::zlibFailed, "zlib compression failed");
      }
      const size_t n = made_.size() - z_.avail_out;
      if (n > 0) {
        const std::span<const uint8_t> bytes(made_.data(), n);
        out_->digest.lengthBytes += n;
        out_->digest.crc = crc32(bytes, out_->digest.crc);
        if (out_->sink != nullptr) {
          if (status w = out_->sink->write(bytes); !w) return w;
        }
      }
      // Done when the input is taken and, when finishing, the stream ended.
      if (flush == Z_FINISH ? r == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) break;
    }
    pendingBytes_ = 0;
    return success();
  }

  splitStream* out_;
  z_stream z_{};
  bool ready_ = false;
  std::vector<uint8_t> pending_ = std::vector<uint8_t>(kSplitBufferBytes);
  size_t pendingBytes_ = 0;
  std::vector<uint8_t> made_ = std::vector<uint8_t>(kSplitBufferBytes);
};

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
  // A walk that stops short is a fault of the file unless reading it failed.
  auto walkFailure = [](const auto& walked, pdfPngError otherwise) {
    const bool unread = walked.template reason<pngChunkError>() == pngChunkError::readFailed;
    return fail(unread ? pdfPngError::readFailed : otherwise, "PNG " + walked.errorMessage());
  };
  const result<pngChunk> ihdr = chunks.next(false);
  if (!ihdr) return walkFailure(ihdr, pdfPngError::badHeader);
  if (ihdr->lengthBytes != kIhdrDataBytes || ihdr->type != pngChunkType("IHDR")) {
    return fail(pdfPngError::badHeader, "PNG without IHDR first");
  }
  if (status crc = chunks.checkCrc(ihdr.value()); !crc) return walkFailure(crc, pdfPngError::badHeader);
  result<const uint8_t*> ihdrFields = reader.at(ihdr->dataOffset, kIhdrDataBytes);
  if (!ihdrFields) return fail(pdfPngError::readFailed, ihdrFields.errorMessage());
  const uint8_t* fields = ihdrFields.value();
  pngLayout layout;
  layout.width = readBe32(fields);
  layout.height = readBe32(fields + 4);
  const uint8_t bitDepth = fields[8];
  const uint8_t colourType = fields[9];
  if (layout.width == 0 || layout.height == 0) return fail(pdfPngError::noPixels, "PNG without pixels");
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
  layout.hasAlpha = colourType == 6;

  bool sawIdat = false;
  for (;;) {
    const result<pngChunk> chunk = chunks.next(false);
    if (!chunk) return walkFailure(chunk, pdfPngError::truncated);
    if (chunk->type == pngChunkType("IEND")) break;
    if (chunk->type == pngChunkType("IDAT")) {
      sawIdat = true;
      if (chunk->lengthBytes > 0) {
        layout.idat.push_back({chunk->dataOffset, chunk->lengthBytes});
        layout.idatBytes += chunk->lengthBytes;
      }
    }
  }
  if (!sawIdat) return fail(pdfPngError::noImageData, "PNG without image data");
  return layout;
}

status checkIdatChunks(int fd, const pngLayout& layout) {
  for (const idatExtent& e : layout.idat) {
    std::array<uint8_t, 8> header{};
    if (status r = readAt(fd, e.offsetBytes - 8, header); !r) return r;
    if (readBe32(header.data()) != e.lengthBytes || !chunkTypeIs(header.data() + 4, "IDAT")) {
      return fail("PNG chunks moved since the file was placed");
    }
  }
  return success();
}

status splitRgbaStreams(int fd, const pngLayout& layout, splitStream* colour, splitStream* alpha) {
  uint64_t rowBytes = 0;
  uint64_t rowsBytes = 0;
  if (!checkedMul(4, layout.width, &rowBytes) || !checkedAdd(rowBytes, 1, &rowBytes) ||
      !checkedMul(rowBytes, layout.height, &rowsBytes)) {
    return fail(pdfPngError::tooLarge, "PNG too large");
  }
  uint64_t maxBytes = 0;
  if (!checkedAdd(rowsBytes, kInflateSurplusBytes, &maxBytes)) maxBytes = UINT64_MAX;

  z_stream z{};
  if (inflateInit(&z) != Z_OK) return fail(pdfPngError::zlibFailed, "zlib decompressor not available");
  struct inflateEnder {
    z_stream* z;
    ~inflateEnder() { inflateEnd(z); }
  } ender{&z};

  rowCompressor colourRows(colour);
  rowCompressor alphaRows(alpha);
  idatReader input(fd, layout);
  std::vector<uint8_t> compressed(kSplitBufferBytes);
  std::vector<uint8_t> rows(kSplitBufferBytes);
  uint64_t inflatedBytes = 0;
  uint64_t column = 0;  // position in the current row, 0 at its filter-type byte
  for (;;) {
    if (z.avail_in == 0) {
      result<size_t> n = input.read(compressed);
      if (!n) return fail(pdfPngError::readFailed, n.errorMessage());
      z.next_in = compressed.data();
      z.avail_in = static_cast<uInt>(n.value());
    }
    z.next_out = rows.data();
    z.avail_out = static_cast<uInt>(rows.size());
    const int r = inflate(&z, Z_NO_FLUSH);
    if (r == Z_BUF_ERROR && z.avail_in == 0) return fail(pdfPngError::badImageData, "PNG image data ends early");
    if (r != Z_OK && r != Z_STREAM_END) return fail(pdfPngError::badImageData, "PNG image data damaged");
    const size_t made = rows.size() - z.avail_out;
    // Only the bytes of the image's rows are split; a surplus is ignored.
    const size_t useful = inflatedBytes >= rowsBytes
                              ? 0
                              : static_cast<size_t>(std::min<uint64_t>(made, rowsBytes - inflatedBytes));
    inflatedBytes += made;
    if (inflatedBytes > maxBytes) return fail(pdfPngError::badImageData, "PNG image data longer than its rows");
    for (size_t i = 0; i < useful; ++i) {
      const uint8_t b = rows[i];
      // Byte 0 of a row is its filter type, which both rows keep. PNG
      // filters work byte by byte against the same byte of the previous
      // pixel and of the row above, so filtered RGBA rows stay correctly
      // filtered once their channels are separated.
      const bool isAlpha = column != 0 && (column - 1) % 4 == 3;
      const bool isColour = column == 0 || !isAlpha;
      if (isColour && colourRows.wanted()) {
        if (status s = colourRows.put(b); !s) return s;
      }
      if ((column == 0 || isAlpha) && alphaRows.wanted()) {
        if (status s = alphaRows.put(b); !s) return s;
      }
      if (++column == rowBytes) column = 0;
    }
    if (r == Z_STREAM_END) break;
  }
  if (inflatedBytes < rowsBytes) return fail(pdfPngError::badImageData, "PNG image data shorter than its rows");
  if (colourRows.wanted()) {
    if (status s = colourRows.finish(); !s) return s;
  }
  if (alphaRows.wanted()) {
    if (status s = alphaRows.finish(); !s) return s;
  }
  return success();
}

}  // namespace printprep
