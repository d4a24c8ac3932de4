#include "cleaning/gif_lzw.h"

#include <array>

#include "cleaning/gif_decode.h"

namespace printprep {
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

}  // namespace

status decodeLzw(gifSubBlocks& in, uint32_t minCodeSize, uint32_t tableSize, size_t pixelCount, uint8_t* out) {
  constexpr uint32_t kMaxCodes = 4096;  // codes are at most 12 bits
  constexpr uint32_t kNone = kMaxCodes;
  // Every code's string is its prefix code's string plus one byte; first
  // and length let a string be written back to front in one walk. Entries
  // are written before they are read: the literal codes here, the others
  // as they are defined. The walk reads a literal's prefix as its last step,
  // so literals get one too (never used).
  std::array<uint16_t, kMaxCodes> prefix;
  std::array<uint8_t, kMaxCodes> suffix;
  std::array<uint8_t, kMaxCodes> first;
  std::array<uint16_t, kMaxCodes> length;
  const uint32_t clear = 1u << minCodeSize;
  const uint32_t end = clear + 1;
  for (uint32_t i = 0; i < clear; ++i) {
    prefix[i] = static_cast<uint16_t>(kNone);
    suffix[i] = static_cast<uint8_t>(i);
    first[i] = static_cast<uint8_t>(i);
    length[i] = 1;
  }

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
      // The new entry is the previous string plus the first byte of this
      // one; for the code being defined right now that is the previous
      // string's own first byte.
      prefix[nextCode] = static_cast<uint16_t>(prev);
      suffix[nextCode] = code == nextCode ? first[prev] : first[code];
      first[nextCode] = first[prev];
      length[nextCode] = static_cast<uint16_t>(length[prev] + 1);
      ++nextCode;
      if (nextCode == (1u << codeSize) && codeSize < 12) ++codeSize;
    }
    const size_t len = length[code];
    if (len > pixelCount - count) return fail(gifError::tooMuchData, "gif: more pixel data than the frame holds");
    if (out != nullptr) {
      uint32_t c = code;
      for (size_t i = len; i-- > 0;) {
        out[count + i] = suffix[c];
        c = prefix[c];
      }
    }
    count += len;
    prev = code;
  }
  if (in.truncated()) return fail(gifError::truncated, "gif: file ends inside the image data");
  if (count != pixelCount) return fail(gifError::tooLittleData, "gif: image data ends before the frame is full");
  if (sawEnd && !in.finish()) return fail(gifError::truncated, "gif: file ends inside the image data");
  return success();
}

}  // namespace printprep
