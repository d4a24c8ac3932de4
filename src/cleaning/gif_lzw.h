// GIF image data: the data sub-blocks that carry it, and the LZW decoder
// that turns them into colour indices. The block walk (gif_decode.cpp)
// skips extensions through the same sub-block reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/result.h"

namespace printprep {

// The data sub-blocks that follow an extension label or an LZW code size:
// each a length byte and that many bytes, ended by a zero length byte. It
// never reads past the end of bytes.
class gifSubBlocks {
 public:
  gifSubBlocks(std::span<const uint8_t> bytes, size_t at) : bytes_(bytes), at_(at) {}

  // The next data byte; false at the terminator or when the file ends
  // (truncated() tells which).
  bool next(uint8_t* out);

  // Skips whatever data is left up to and past the terminator; false when
  // the file ends first.
  bool finish();

  bool truncated() const { return truncated_; }
  // Where reading stands in bytes: past the terminator once finished.
  size_t position() const { return at_; }

 private:
  bool openBlock();

  std::span<const uint8_t> bytes_;
  size_t at_;
  size_t left_ = 0;
  bool ended_ = false;
  bool truncated_ = false;
};

// Decodes one image's LZW data into exactly pixelCount indices, written to
// out when it is not null (later frames are only checked). Accepted: data
// that fills the frame and then either gives the end code (bytes after it
// are ignored) or simply ends. Refused, with a gifError (gif_decode.h):
// codes not yet in the table, data that ends short, codes that give more
// pixels than the frame holds, and, with a table of fewer than 256 entries
// (tableSize), an index beyond it. minCodeSize is 2..8 (the caller checks
// the file's byte). Throws std::bad_alloc only for a failure's message.
status decodeLzw(gifSubBlocks& in, uint32_t minCodeSize, uint32_t tableSize, size_t pixelCount, uint8_t* out);

}  // namespace printprep
