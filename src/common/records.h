// Records shared by the cleaning routine, the batch driver and the document.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace printprep {

// Page record: one cleaned image file and its pixel size.
struct img {
  std::string src;
  int32_t width = 0;
  int32_t height = 0;
};

// Working raster of one image. Every pixel the cleaning writes is opaque with
// equal red, green and blue, so one gray byte per pixel says all an RGBA
// raster would: pixel (x, y) is (g, g, g, 255) with g = gray[y * width + x].
struct canvas {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> gray;  // row-major, width * height bytes
};

}  // namespace printprep
