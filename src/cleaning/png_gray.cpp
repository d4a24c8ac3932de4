/*
 * Reduces unfiltered PNG rows to one gray byte per pixel. The constructor does the work that is
 * the same for every row: it reads the transparent colour key and, for gray of up to 8 bits and
 * for palette images, fills a table indexed by the raw sample. convert then picks a loop by colour
 * type and depth, which either looks samples up in that table or computes each pixel from its
 * big-endian samples. Converting changes no member, so one converter serves all rows and passes of
 * an image.
 */
#include "cleaning/png_gray.h"

#include <algorithm>

#include "cleaning/pixel.h"

namespace printprep {

grayConverter::grayConverter(const pngHeader& h, std::span<const uint8_t> palette, std::span<const uint8_t> trns)
    : h_(h) {
  if (h.colour == kGray || h.colour == kTruecolour) {
    keyed_ = !trns.empty();
    if (keyed_) {
      // Each key sample is two bytes, high byte first: one sample for gray, three for truecolour.
      // key_ has three entries and the loop does not check that, so trns must hold fewer than 8
      // bytes here.
      for (size_t i = 0; i < trns.size() / 2; ++i) {
        const uint32_t v = (uint32_t{trns[2 * i]} << 8) | trns[2 * i + 1];
        // At 8 bits or fewer a sample is compared with the key's low byte.
        key_[i] = h.depth == 16 ? v : (v & 0xFF);
      }
    }
  }
  if (h.colour == kGray && h.depth <= 8) {
    // Widen 1, 2 and 4-bit samples to 8 bits by 255, 85 and 17.
    const uint32_t factor = 255u / ((1u << h.depth) - 1);
    const uint32_t count = 1u << h.depth;
    for (uint32_t s = 0; s < count; ++s) {
      const uint32_t v = s * factor;
      // The key is matched against the raw sample s, not the widened v: at depth 4 a key of 5
      // matches s = 5, whose gray is taken from v = 85.
      lut_[s] = (keyed_ && s == key_[0]) ? grayOf8Alpha(v, v, v, 0) : grayOf8(v, v, v);
    }
  } else if (h.colour == kPalette) {
    // The table is the palette, grown with black entries to the tRNS
    // length when that is longer; indices beyond it read as opaque black.
    lut_.fill(grayOf8(0, 0, 0));
    // With 4 colours (12 bytes) and 6 tRNS bytes, entries is 6, and entries 4 and 5 are black with
    // their own alpha. Neither count may exceed 256, the size of lut_.
    const size_t entries = std::max(palette.size() / 3, trns.size());
    for (size_t i = 0; i < entries; ++i) {
      const bool inPalette = i < palette.size() / 3;
      const uint32_t r = inPalette ? palette[3 * i] : 0;
      const uint32_t g = inPalette ? palette[3 * i + 1] : 0;
      const uint32_t b = inPalette ? palette[3 * i + 2] : 0;
      lut_[i] = i < trns.size() ? grayOf8Alpha(r, g, b, trns[i]) : grayOf8(r, g, b);
    }
  }
}

// row starts after the filter byte. step is the distance between output pixels, so an interlaced
// pass can write straight to its columns. An unknown colour type leaves out untouched.
void grayConverter::convert(const uint8_t* row, uint32_t count, uint8_t* out, size_t step) const {
  switch (h_.colour) {
    case kGray:
      if (h_.depth == 16) return convertGray16(row, count, out, step);
      return convertTableSamples(row, count, out, step);
    case kPalette: return convertTableSamples(row, count, out, step);
    case kTruecolour: return convertTruecolour(row, count, out, step);
    case kGrayAlpha: return convertGrayAlpha(row, count, out, step);
    case kTruecolourAlpha: return convertTruecolourAlpha(row, count, out, step);
    default: return;
  }
}

// Gray and palette samples of 8 bits or fewer, through the table.
void grayConverter::convertTableSamples(const uint8_t* row, uint32_t count, uint8_t* out, size_t step) const {
  const uint32_t depth = h_.depth;
  if (depth == 8) {
    for (uint32_t x = 0; x < count; ++x, out += step) *out = lut_[row[x]];
    return;
  }
  // Packed samples, leftmost pixel in the high bits of each byte.
  const uint32_t mask = (1u << depth) - 1;
  for (uint32_t x = 0; x < count; ++x, out += step) {
    // At depth 2, pixel 5 starts at bit 10: byte 1, shift 8 - 2 - 2 = 4, so bits 5 and 4 of that
    // byte.
    const uint32_t bit = x * depth;
    const uint32_t shift = 8 - depth - (bit & 7);
    *out = lut_[(uint32_t{row[bit >> 3]} >> shift) & mask];
  }
}

void grayConverter::convertGray16(const uint8_t* row, uint32_t count, uint8_t* out, size_t step) const {
  for (uint32_t x = 0; x < count; ++x, out += step) {
    // size_t{x} widens the index before doubling, so it cannot wrap at 32 bits.
    const uint32_t v = (uint32_t{row[2 * size_t{x}]} << 8) | row[2 * size_t{x} + 1];
    *out = (keyed_ && v == key_[0]) ? grayOf16Alpha(v, v, v, 0) : grayOf16(v, v, v);
  }
}

void grayConverter::convertTruecolour(const uint8_t* row, uint32_t count, uint8_t* out, size_t step) const {
  if (h_.depth == 8) {
    for (uint32_t x = 0; x < count; ++x, out += step) {
      const uint8_t* p = row + 3 * size_t{x};
      const uint32_t r = p[0], g = p[1], b = p[2];
      // A pixel is transparent only when all three samples equal the key.
      const bool clear = keyed_ && r == key_[0] && g == key_[1] && b == key_[2];
      *out = clear ? grayOf8Alpha(r, g, b, 0) : grayOf8(r, g, b);
    }
    return;
  }
  for (uint32_t x = 0; x < count; ++x, out += step) {
    const uint8_t* p = row + 6 * size_t{x};
    const uint32_t r = (uint32_t{p[0]} << 8) | p[1];
    const uint32_t g = (uint32_t{p[2]} << 8) | p[3];
    const uint32_t b = (uint32_t{p[4]} << 8) | p[5];
    const bool clear = keyed_ && r == key_[0] && g == key_[1] && b == key_[2];
    *out = clear ? grayOf16Alpha(r, g, b, 0) : grayOf16(r, g, b);
  }
}

// Alpha comes with each pixel here; the constructor leaves keyed_ false for this colour type.
void grayConverter::convertGrayAlpha(const uint8_t* row, uint32_t count, uint8_t* out, size_t step) const {
  if (h_.depth == 8) {
    for (uint32_t x = 0; x < count; ++x, out += step) {
      const uint32_t v = row[2 * size_t{x}], a = row[2 * size_t{x} + 1];
      *out = grayOf8Alpha(v, v, v, a);
    }
    return;
  }
  for (uint32_t x = 0; x < count; ++x, out += step) {
    const uint8_t* p = row + 4 * size_t{x};
    const uint32_t v = (uint32_t{p[0]} << 8) | p[1];
    const uint32_t a = (uint32_t{p[2]} << 8) | p[3];
    *out = grayOf16Alpha(v, v, v, a);
  }
}

void grayConverter::convertTruecolourAlpha(const uint8_t* row, uint32_t count, uint8_t* out, size_t step) const {
  if (h_.depth == 8) {
    for (uint32_t x = 0; x < count; ++x, out += step) {
      const uint8_t* p = row + 4 * size_t{x};
      *out = grayOf8Alpha(p[0], p[1], p[2], p[3]);
    }
    return;
  }
  for (uint32_t x = 0; x < count; ++x, out += step) {
    const uint8_t* p = row + 8 * size_t{x};
    *out = grayOf16Alpha((uint32_t{p[0]} << 8) | p[1], (uint32_t{p[2]} << 8) | p[3], (uint32_t{p[4]} << 8) | p[5],
                         (uint32_t{p[6]} << 8) | p[7]);
  }
}

}  // namespace printprep
