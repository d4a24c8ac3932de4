// The gray level of every pixel of an unfiltered PNG row, by the image's
// colour type, bit depth, palette and transparency.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "cleaning/png_format.h"

namespace printprep {

// Turns unfiltered rows into gray levels. For depths of 8 bits or fewer with
// one sample per pixel (gray and palette) every possible raw sample's gray
// level is looked up in a 256-entry table; the other kinds compute it per
// pixel.
class grayConverter {
 public:
  // palette: the PLTE data (of a palette image; empty otherwise); trns: the
  // tRNS data, empty when there is none.
  grayConverter(const pngHeader& h, std::span<const uint8_t> palette, std::span<const uint8_t> trns);

  // Gray levels of the count pixels of row into out[0], out[step], ...
  void convert(const uint8_t* row, uint32_t count, uint8_t* out, size_t step) const;

 private:
  // One per colour type, for 8 and 16-bit samples (and fewer bits where the
  // type allows them).
  void convertTableSamples(const uint8_t* row, uint32_t count, uint8_t* out, size_t step) const;
  void convertGray16(const uint8_t* row, uint32_t count, uint8_t* out, size_t step) const;
  void convertTruecolour(const uint8_t* row, uint32_t count, uint8_t* out, size_t step) const;
  void convertGrayAlpha(const uint8_t* row, uint32_t count, uint8_t* out, size_t step) const;
  void convertTruecolourAlpha(const uint8_t* row, uint32_t count, uint8_t* out, size_t step) const;

  pngHeader h_;
  bool keyed_ = false;
  std::array<uint32_t, 3> key_{};
  std::array<uint8_t, 256> lut_{};
};

}  // namespace printprep
