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
#include "common/zlib.h"
#include "document/pdf_sink.h"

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
    if (status r = readExactly(fd_, e.offsetBytes + within_, out.first(n)); !r) return r.failure();
    within_ += n;
    return n;
  }

 private:
  int fd_;
  const pngLayout& layout_;
  size_t extent_ = 0;
  uint64_t within_ = 0;
};

// One zlib stream at the pixel level, made from bytes handed in one at a
// time, digested and passed on to its splitStream's sink. Bytes are
// gathered and compressed kSplitBufferBytes at a time. Without a
// splitStream no stream is made, and every call does nothing.
class rowCompressor {
 public:
  explicit rowCompressor(splitStream* out) : out_(out) {}
  rowCompressor(const rowCompressor&) = delete;
  rowCompressor& operator=(const rowCompressor&) = delete;

  // Sets up the stream.
  status start() {
    if (out_ == nullptr) return success();
    out_->digest = {};
    result<zlibDeflateStream> z = zlibDeflateStream::start(kPixelLevel, [this](std::span<const uint8_t> bytes) {
      out_->digest.lengthBytes += bytes.size();
      out_->digest.crc = crc32(bytes, out_->digest.crc);
      return out_->sink != nullptr ? out_->sink->write(bytes) : success();
    });
    if (!z) return fail(pdfPngError::zlibFailed, z.errorMessage());
    z_.emplace(std::move(z).value());
    return success();
  }

  // Appends one byte to the rows waiting to be compressed.
  status put(uint8_t byte) {
    if (!z_) return success();
    pending_[pendingBytes_++] = byte;
    if (pendingBytes_ < pending_.size()) return success();
    return compressPending(false);
  }

  status finish() { return z_ ? compressPending(true) : success(); }

 private:
  status compressPending(bool ending) {
    const std::span<const uint8_t> in(pending_.data(), pendingBytes_);
    const status r = ending ? z_->finish(in) : z_->feed(in);
    pendingBytes_ = 0;
    if (!r && r.reason<zlibStreamError>()) return fail(pdfPngError::zlibFailed, "zlib compression failed");
    return r;
  }

  splitStream* out_;
  std::optional<zlibDeflateStream> z_;
  std::vector<uint8_t> pending_ = std::vector<uint8_t>(kSplitBufferBytes);
  size_t pendingBytes_ = 0;
};

// The inflated RGBA rows, split byte by byte into the colour and the alpha
// rows as they come.
class rgbaSplitter {
 public:
  rgbaSplitter(uint64_t rowBytes, uint64_t rowsBytes, uint64_t maxBytes, rowCompressor* colour,
               rowCompressor* alpha)
      : rowBytes_(rowBytes), rowsBytes_(rowsBytes), maxBytes_(maxBytes), colour_(colour), alpha_(alpha) {}

  status take(std::span<const uint8_t> rows) {
    // Only the bytes of the image's rows are split; a surplus is ignored.
    const size_t useful = inflatedBytes_ >= rowsBytes_
                              ? 0
                              : static_cast<size_t>(std::min<uint64_t>(rows.size(), rowsBytes_ - inflatedBytes_));
    inflatedBytes_ += rows.size();
    if (inflatedBytes_ > maxBytes_) return fail(pdfPngError::badImageData, "PNG image data longer than its rows");
    for (size_t i = 0; i < useful; ++i) {
      const uint8_t b = rows[i];
      // Byte 0 of a row is its filter type, which both rows keep. PNG
      // filters work byte by byte against the same byte of the previous
      // pixel and of the row above, so filtered RGBA rows stay correctly
      // filtered once their channels are separated.
      const bool isAlpha = column_ != 0 && (column_ - 1) % 4 == 3;
      const bool isColour = column_ == 0 || !isAlpha;
      if (isColour) {
        if (status s = colour_->put(b); !s) return s;
      }
      if (column_ == 0 || isAlpha) {
        if (status s = alpha_->put(b); !s) return s;
      }
      if (++column_ == rowBytes_) column_ = 0;
    }
    return success();
  }

  uint64_t inflatedBytes() const { return inflatedBytes_; }

 private:
  uint64_t rowBytes_;
  uint64_t rowsBytes_;
  uint64_t maxBytes_;
  rowCompressor* colour_;
  rowCompressor* alpha_;
  uint64_t inflatedBytes_ = 0;
  uint64_t column_ = 0;  // position in the current row, 0 at its filter-type byte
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
    if (status r = readExactly(fd, e.offsetBytes - 8, header); !r) return r;
    if (readBe32(header.data()) != e.lengthBytes || readBe32(header.data() + 4) != pngChunkType("IDAT")) {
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

  rowCompressor colourRows(colour);
  rowCompressor alphaRows(alpha);
  rgbaSplitter splitter(rowBytes, rowsBytes, maxBytes, &colourRows, &alphaRows);
  result<zlibInflateStream> inflater =
      zlibInflateStream::start([&splitter](std::span<const uint8_t> rows) { return splitter.take(rows); });
  if (!inflater) return fail(pdfPngError::zlibFailed, inflater.errorMessage());
  if (status s = colourRows.start(); !s) return s;
  if (status s = alphaRows.start(); !s) return s;

  // What the inflater refuses is the file's fault; what the splitter
  // refuses (or its sinks) comes back as it was given.
  auto inflateFailure = [](const auto& r) -> error {
    const std::optional<zlibStreamError> why = r.template reason<zlibStreamError>();
    if (why == zlibStreamError::endsEarly) return fail(pdfPngError::badImageData, "PNG image data ends early");
    if (why) return fail(pdfPngError::badImageData, "PNG image data damaged");
    return r.failure();
  };
  idatReader input(fd, layout);
  std::vector<uint8_t> compressed(kSplitBufferBytes);
  for (;;) {
    result<size_t> n = input.read(compressed);
    if (!n) return fail(pdfPngError::readFailed, n.errorMessage());
    if (n.value() == 0) {
      if (status r = inflater->finish(); !r) return inflateFailure(r);
      break;
    }
    const result<bool> ended = inflater->feed(std::span<const uint8_t>(compressed.data(), n.value()));
    if (!ended) return inflateFailure(ended);
    if (ended.value()) break;
  }
  if (splitter.inflatedBytes() < rowsBytes) {
    return fail(pdfPngError::badImageData, "PNG image data shorter than its rows");
  }
  if (status s = colourRows.finish(); !s) return s;
  return alphaRows.finish();
}

}  // namespace printprep
