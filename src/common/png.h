// The parts of the PNG format that its readers and its writer share: the
// signature, big-endian chunk fields, and the Paeth predictor of the row
// filters.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/bytes.h"

namespace printprep {

inline constexpr std::array<uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Chunk lengths, CRCs and IHDR fields are 4-byte big-endian numbers, read
// with readBe32 (bytes.h).
inline void appendBe32(std::vector<uint8_t>* out, uint32_t v) {
  out->push_back(static_cast<uint8_t>(v >> 24));
  out->push_back(static_cast<uint8_t>(v >> 16));
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}

// The Paeth predictor: of left (a), up (b) and upper left (c), the one
// closest to a + b - c, preferring a, then b, on ties. Written with selects
// rather than branches: the choice follows the image data, which a branch
// predictor cannot guess.
inline uint8_t paethPredictor(uint8_t a, uint8_t b, uint8_t c) {
  const int pa = std::abs(int{b} - int{c});
  const int pb = std::abs(int{a} - int{c});
  const int pc = std::abs(int{a} + int{b} - 2 * int{c});
  const uint8_t bc = pb <= pc ? b : c;
  return ((pa <= pb) & (pa <= pc)) ? a : bc;
}

}  // namespace printprep
