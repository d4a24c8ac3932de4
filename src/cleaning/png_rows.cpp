#include "cleaning/png_rows.h"

#include <algorithm>

#include "cleaning/png_decode.h"
#include "common/checked.h"
#include "common/png.h"

namespace printprep {
namespace {

// Reverses the row's filter in place. prev is the unfiltered row above in
// the same pass, or nullptr for a pass's first row, which sees zeros above
// (so there Up is None, and Average and Paeth reduce to forms of Sub). bpp
// is the byte distance to the same byte of the pixel to the left, 1 for
// depths below 8; the first bpp bytes have zeros to their left.
status unfilter(uint8_t filter, uint8_t* row, const uint8_t* prev, size_t rowBytes, size_t bpp) {
  const size_t lead = std::min(bpp, rowBytes);
  switch (filter) {
    case 0: return success();
    case 1:
      for (size_t i = bpp; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
      return success();
    case 2:
      if (prev != nullptr) {
        for (size_t i = 0; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
      }
      return success();
    case 3:
      if (prev == nullptr) {
        for (size_t i = bpp; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(row[i] + (row[i - bpp] >> 1));
      } else {
        for (size_t i = 0; i < lead; ++i) row[i] = static_cast<uint8_t>(row[i] + (prev[i] >> 1));
        for (size_t i = bpp; i < rowBytes; ++i) {
          row[i] = static_cast<uint8_t>(row[i] + ((uint32_t{row[i - bpp]} + prev[i]) >> 1));
        }
      }
      return success();
    case 4:
      if (prev == nullptr) {
        for (size_t i = bpp; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
      } else {
        for (size_t i = 0; i < lead; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
        for (size_t i = bpp; i < rowBytes; ++i) {
          row[i] = static_cast<uint8_t>(row[i] + paethPredictor(row[i - bpp], prev[i], prev[i - bpp]));
        }
      }
      return success();
    default: return fail(pngError::badFilter, "png: bad filter type");
  }
}

// Unfilters the rows of one pass (or of the whole image) that start at
// data[*at] and writes their gray levels: pass pixel (i, j) lands at column
// x0 + i * dx, row y0 + j * dy.
status decodePass(const pngHeader& h, const grayConverter& conv, std::span<uint8_t> data, size_t* at, const pass& p,
                  grayImage* image) {
  const uint32_t w = passExtent(h.width, p.x0, p.dx);
  const uint32_t rows = passExtent(h.height, p.y0, p.dy);
  if (w == 0 || rows == 0) return success();
  const size_t rowBytes = rowBytesOf(h, w);
  const size_t bpp = std::max<size_t>(1, channelsOf(h.colour) * h.depth / 8);
  const uint8_t* prev = nullptr;
  for (uint32_t j = 0; j < rows; ++j) {
    uint8_t* row = data.data() + *at + 1;
    status s = unfilter(row[-1], row, prev, rowBytes, bpp);
    if (!s) return s;
    const size_t y = p.y0 + size_t{j} * p.dy;
    conv.convert(row, w, image->gray.data() + y * h.width + p.x0, p.dx);
    prev = row;
    *at += rowBytes + 1;
  }
  return success();
}

}  // namespace

bool filteredSize(const pngHeader& h, size_t* out) {
  auto addRows = [&](uint32_t w, uint32_t rows, size_t* total) {
    if (w == 0 || rows == 0) return true;
    size_t bytes = 0;
    return checkedAdd(rowBytesOf(h, w), 1, &bytes) && checkedMul(bytes, rows, &bytes) &&
           checkedAdd(*total, bytes, total);
  };
  size_t total = 0;
  if (!h.interlaced) {
    if (!addRows(h.width, h.height, &total)) return false;
  } else {
    for (const pass& p : kAdam7) {
      if (!addRows(passExtent(h.width, p.x0, p.dx), passExtent(h.height, p.y0, p.dy), &total)) return false;
    }
  }
  *out = total;
  return true;
}

status unfilterIntoGray(const pngHeader& h, const grayConverter& conv, std::span<uint8_t> filtered, grayImage* image) {
  size_t pos = 0;
  if (!h.interlaced) return decodePass(h, conv, filtered, &pos, pass{0, 0, 1, 1}, image);
  for (const pass& p : kAdam7) {
    if (status s = decodePass(h, conv, filtered, &pos, p, image); !s) return s;
  }
  return success();
}

}  // namespace printprep
