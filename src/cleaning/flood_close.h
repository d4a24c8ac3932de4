// The flood's neighbour test, computed for every pixel before the flood
// starts: a closeness mask per pixel, bit k set when neighbour k (in the
// order the flood appends them) lies inside the image and its gray level
// is within `distance` of the pixel's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace printprep {

// The eight neighbours in the order the flood appends them, x outer and y
// inner: (x-1, y-1), (x-1, y), (x-1, y+1), (x, y-1), (x, y+1), (x+1, y-1),
// (x+1, y), (x+1, y+1). Neighbour k and neighbour 7 - k lie on opposite
// sides, so closeness bit k of a pixel is bit 7 - k of that neighbour.
constexpr int kDx[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
constexpr int kDy[8] = {-1, 0, 1, -1, 1, -1, 0, 1};

// The closeness masks of every pixel of the w x h gray table into the plane
// close, framed by one cell on each side (fw = w + 2 cells a row), whose
// frame is set to 0. The widest kernel set the processor offers does the
// inner pixels (cpu.h).
void closenessPlane(const uint8_t* gray, size_t w, size_t h, uint8_t* close, size_t fw);

}  // namespace printprep
