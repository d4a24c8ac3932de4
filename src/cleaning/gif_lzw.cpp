// GIF's LZW decoder: variable-width codes packed from the low bit up, read
// through the data sub-blocks, and the string table they index.
#include "cleaning/gif_lzw.h"

#include <array>

#include "cleaning/gif_decode.h"

namespace printprep {

bool gifSubBlocks::next(uint8_t* out) {
  while (left_ == 0) {
    if (!openBlock()) return false;
  }
  --left_;
  *out = bytes_[at_++];
  return true;
}

bool gifSubBlocks::finish() {
  for (;;) {
    at_ += left_;
    left_ = 0;
    if (!openBlock()) return !truncated_;
  }
}

bool gifSubBlocks::openBlock() {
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

namespace {

// Codes packed from the low bit of each byte up, codeSize bits each.
class codeReader {
 public:
  explicit codeReader(gifSubBlocks& in) : in_(in) {}

  // The next code; false when the data ends first.
  bool next(uint32_t codeSize, uint32_t* code) {
    while (bitCount_ < codeSize) {
      uint8_t b = 0;
      if (!in_.next(&b)) return false;
      bits_ |= uint32_t{b} << bitCount_;
      bitCount_ += 8;
    }
    *code = bits_ & ((1u << codeSize) - 1);
    bits_ >>= codeSize;
    bitCount_ -= codeSize;
    return true;
  }

 private:
  gifSubBlocks& in_;
  uint32_t bits_ = 0;
  uint32_t bitCount_ = 0;
};

// The LZW string table. Every code's string is its prefix code's string
// plus one byte; first and length let a string be written back to front in
// one walk. Entries are written before they are read: the literal codes by
// start, the others as they are defined. The walk reads a literal's prefix
// as its last step, so literals get one too (never used).
class lzwStrings {
 public:
  static constexpr uint32_t kMaxCodes = 4096;  // codes are at most 12 bits
  static constexpr uint32_t kNone = kMaxCodes;

  explicit lzwStrings(uint32_t literals) {
    for (uint32_t i = 0; i < literals; ++i) {
      prefix_[i] = static_cast<uint16_t>(kNone);
      suffix_[i] = static_cast<uint8_t>(i);
      first_[i] = static_cast<uint8_t>(i);
      length_[i] = 1;
    }
  }

  // Defines next as the string of prev plus the first byte of code's
  // string; when code is next itself, the one being defined, that byte is
  // prev's own first byte.
  void define(uint32_t next, uint32_t prev, uint32_t code) {
    prefix_[next] = static_cast<uint16_t>(prev);
    suffix_[next] = code == next ? first_[prev] : first_[code];
    first_[next] = first_[prev];
    length_[next] = static_cast<uint16_t>(length_[prev] + 1);
  }

  size_t length(uint32_t code) const { return length_[code]; }

  // Writes code's string to out[0, length(code)).
  void write(uint32_t code, uint8_t* out) const {
    for (size_t i = length_[code]; i-- > 0;) {
      out[i] = suffix_[code];
      code = prefix_[code];
    }
  }

 private:
  std::array<uint16_t, kMaxCodes> prefix_;
  std::array<uint8_t, kMaxCodes> suffix_;
  std::array<uint8_t, kMaxCodes> first_;
  std::array<uint16_t, kMaxCodes> length_;
};

}  // namespace

status decodeLzw(gifSubBlocks& in, uint32_t minCodeSize, uint32_t tableSize, size_t pixelCount, uint8_t* out) {
  constexpr uint32_t kMaxCodes = lzwStrings::kMaxCodes;
  constexpr uint32_t kNone = lzwStrings::kNone;
  const uint32_t clear = 1u << minCodeSize;
  const uint32_t end = clear + 1;
  lzwStrings strings(clear);

  uint32_t codeSize = minCodeSize + 1;
  uint32_t nextCode = end + 1;
  uint32_t prev = kNone;
  size_t count = 0;
  bool sawEnd = false;
  codeReader codes(in);
  for (;;) {
    uint32_t code = 0;
    if (!codes.next(codeSize, &code)) break;  // the remaining bits are padding

    if (code == clear) {
      codeSize = minCodeSize + 1;
      nextCode = end + 1;
      prev = kNone;
      continue;
    }
    if (code == end) {
      sawEnd = true;
      break;
    }
    if (code > nextCode || (code == nextCode && prev == kNone)) {
      return fail(gifError::badLzwCode, "gif: invalid LZW code");
    }
    if (code < clear && code >= tableSize) return fail(gifError::badPaletteIndex, "gif: colour index beyond the table");
    if (prev != kNone && nextCode < kMaxCodes) {
      strings.define(nextCode, prev, code);
      ++nextCode;
      if (nextCode == (1u << codeSize) && codeSize < 12) ++codeSize;
    }
    const size_t len = strings.length(code);
    if (len > pixelCount - count) return fail(gifError::tooMuchData, "gif: more pixel data than the frame holds");
    if (out != nullptr) strings.write(code, out + count);
    count += len;
    prev = code;
  }
  if (in.truncated()) return fail(gifError::truncated, "gif: file ends inside the image data");
  if (count != pixelCount) return fail(gifError::tooLittleData, "gif: image data ends before the frame is full");
  if (sawEnd && !in.finish()) return fail(gifError::truncated, "gif: file ends inside the image data");
  return success();
}

}  // namespace printprep
