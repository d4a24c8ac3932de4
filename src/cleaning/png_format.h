// What the PNG decoder's parts share about an image: its header (IHDR) and
// how its filtered rows are laid out, pass by pass for Adam7.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/png_header.h"

namespace printprep {

inline uint32_t channelsOf(uint8_t colour) {
  switch (colour) {
    case kGray: return 1;
    case kTruecolour: return 3;
    case kPalette: return 1;
    case kGrayAlpha: return 2;
    case kTruecolourAlpha: return 4;
    default: return 0;
  }
}

// Bytes of one filtered row of width pixels, without its filter byte.
inline size_t rowBytesOf(const pngHeader& h, uint32_t width) {
  const uint64_t bits = uint64_t{width} * channelsOf(h.colour) * h.depth;  // < 2^35: no overflow
  return static_cast<size_t>((bits + 7) / 8);
}

// Adam7: pass origin and step in each direction.
struct pass {
  uint32_t x0, y0, dx, dy;
};
constexpr std::array<pass, 7> kAdam7 = {
    {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}};

inline uint32_t passExtent(uint32_t size, uint32_t origin, uint32_t step) {
  return size > origin ? (size - origin + step - 1) / step : 0;
}

}  // namespace printprep
