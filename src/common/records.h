// Records shared by the cleaning routine, the batch driver and the document.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/memory_giver.h"

namespace printprep {

// Page record: one cleaned image file and its pixel size.
struct img {
  std::string cleanedPath;  // under gray3/; not the input image's
  int32_t width = 0;
  int32_t height = 0;
};

// Where each page goes once its cleaned file is written, in listing order:
// the document. It is given the page's record and the PNG bytes just
// written, which it may not keep; when memory runs short for it, giver
// (when given) is asked for more. Its failures are its own: the page's
// line and file stand whatever it does.
class pageSink {
 public:
  virtual void addPage(const img& record, std::span<const uint8_t> png, memoryGiver* giver) = 0;

 protected:
  ~pageSink() = default;
};

// A raster of gray levels: gray[y * width + x] is the level of pixel
// (x, y), row-major, width * height bytes. A decoded image's gray table is
// one (for a GIF, its first frame's own rectangle; width or height may be 0
// for a file that decodes to no pixels).
struct grayImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> gray;
};

// Working raster of one image, of the source's size. Every pixel the
// cleaning writes is opaque with equal red, green and blue, so one gray
// byte per pixel says all an RGBA raster would: pixel (x, y) is
// (g, g, g, 255) with g = gray[y * width + x].
using canvas = grayImage;

}  // namespace printprep
