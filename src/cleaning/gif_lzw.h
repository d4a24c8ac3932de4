// A GIF image's data: the data sub-blocks that carry it, and the LZW
// decoding of its colour indices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/result.h"

namespace printprep {

// The data sub-blocks that follow an extension label or an LZW code size:
// each a length byte and that many bytes, ended by a zero length byte.
class gifSubBlocks {
 public:
  gifSubBlocks(std::span<const uint8_t> bytes, size_t at) : bytes_(bytes), at_(at) {}

  // The next data byte; false at the terminator or when the file ends
  // (truncated() tells which).
  bool next(uint8_t* out) {
    while (left_ == 0) {
      if (!openBlock()) return false;
    }
    --left_;
    *out = bytes_[at_++];
    return true;
  }

  // Skips whatever data is left up to and past the terminator; false when
  // the file ends first.
  bool finish() {
    for (;;) {
      at_ += left_;
      left_ = 0;
      if (!openBlock()) return !truncated_;
    }
  }

  bool truncated() const { return truncated_; }
  size_t position() const { return at_; }

 private:
  bool openBlock() {
    if (ended_ || truncated_) return false;
    if (at_ >= bytes_.size()) {
      truncated_ = true;
      return false;
    }
    left_ = bytes_[at_++];
    if (left_ == 0) {
      ended_ = true;
      return false;
    }
    if (bytes_.size() - at_ < left_) {
      truncated_ = true;
      left_ = 0;
      return false;
    }
    return true;
  }

  std::span<const uint8_t> bytes_;
  size_t at_;
  size_t left_ = 0;
  bool ended_ = false;
  bool truncated_ = false;
};

// Decodes one image's LZW data into exactly pixelCount indices, written to
// out when it is not null (later frames are only checked). Accepted: data
// that fills the frame and then either gives the end code (bytes after it
// are ignored) or simply ends. Refused: codes not yet in the table, data
// that ends short, codes that give more pixels than the frame holds, and,
// with a table of fewer than 256 entries, an index beyond it.
status decodeLzw(gifSubBlocks& in, uint32_t minCodeSize, uint32_t tableSize, size_t pixelCount, uint8_t* out);

}  // namespace printprep
