// The split of a PNG image with alpha into a colour stream and an alpha
// stream for the document writer, through small fixed buffers.
#include "document/pdf_alpha.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "common/checked.h"
#include "common/zlib.h"
#include "document/pdf_sink.h"

namespace printprep {
namespace {

// The buffers of the RGBA split: compressed input, inflated rows, and the
// colour and alpha rows waiting to be compressed.
constexpr size_t kSplitBufferBytes = size_t{64} << 10;

// An RGBA image stream may inflate to more than its rows (a malformed but
// readable file); this much surplus is tolerated and ignored.
constexpr uint64_t kInflateSurplusBytes = uint64_t{1} << 20;

// Pixel data that has to be compressed again is large, so it takes the
// fastest level.
constexpr int kPixelLevel = 1;

// One zlib stream at the pixel level, made from bytes handed in one at a
// time and passed on to its sink. Bytes are gathered and compressed
// kSplitBufferBytes at a time.
class rowCompressor {
 public:
  explicit rowCompressor(byteSink* out) : out_(out) {}
  rowCompressor(const rowCompressor&) = delete;
  rowCompressor& operator=(const rowCompressor&) = delete;

  // Sets up the stream.
  status start() {
    result<zlibDeflateStream> z =
        zlibDeflateStream::start(kPixelLevel, [this](std::span<const uint8_t> bytes) { return out_->write(bytes); });
    if (!z) return fail(pdfPngError::zlibFailed, z.errorMessage());
    z_.emplace(std::move(z).value());
    return success();
  }

  // Appends one byte to the rows waiting to be compressed.
  status put(uint8_t byte) {
    pending_[pendingBytes_++] = byte;
    if (pendingBytes_ < pending_.size()) return success();
    return compressPending(false);
  }

  status finish() { return compressPending(true); }

 private:
  status compressPending(bool ending) {
    const std::span<const uint8_t> in(pending_.data(), pendingBytes_);
    status r = ending ? z_->finish(in) : z_->feed(in);
    pendingBytes_ = 0;
    if (!r && r.reason<zlibStreamError>()) return fail(pdfPngError::zlibFailed, "zlib compression failed");
    return r;
  }

  byteSink* out_;
  std::optional<zlibDeflateStream> z_;
  std::vector<uint8_t> pending_ = std::vector<uint8_t>(kSplitBufferBytes);
  size_t pendingBytes_ = 0;
};

// The inflated RGBA rows, split byte by byte into the colour and the alpha
// rows as they come.
class rgbaSplitter {
 public:
  rgbaSplitter(uint64_t rowBytes, uint64_t rowsBytes, uint64_t maxBytes, rowCompressor* colour, rowCompressor* alpha)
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

status splitRgbaStreams(const pngLayout& layout, byteSink* colour, byteSink* alpha) {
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
  bool ended = false;
  for (const std::span<const uint8_t> data : layout.idat) {
    const result<bool> fed = inflater->feed(data);
    if (!fed) return inflateFailure(fed);
    ended = fed.value();
    if (ended) break;
  }
  if (!ended) {
    if (status r = inflater->finish(); !r) return inflateFailure(r);
  }
  if (splitter.inflatedBytes() < rowsBytes) {
    return fail(pdfPngError::badImageData, "PNG image data shorter than its rows");
  }
  if (status s = colourRows.finish(); !s) return s;
  return alphaRows.finish();
}

}  // namespace printprep
