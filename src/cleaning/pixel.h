// Colour rules shared by the decoders. Pixel colours are 16-bit per channel
// (an 8-bit value v widens to 257 * v), red, green and blue premultiplied by
// alpha; the gray level of a colour is (r + g + b) / 768, rounded down, with
// alpha taking no part. All arithmetic is exact integer arithmetic.
#pragma once

#include <cstdint>

namespace printprep {

inline constexpr uint32_t widen8(uint32_t v) { return v * 257; }

// Gray level of a 16-bit colour.
inline constexpr uint8_t grayOf16(uint32_t r, uint32_t g, uint32_t b) {
  return static_cast<uint8_t>((r + g + b) / 768);
}

// Gray level of an opaque 8-bit colour. Differs from (r + g + b) / 3 for
// 254 of the possible sums, always by one upwards.
inline constexpr uint8_t grayOf8(uint32_t r, uint32_t g, uint32_t b) {
  return static_cast<uint8_t>((257 * (r + g + b)) / 768);
}

// 8-bit channel c with separate 8-bit alpha a, premultiplied, as 16 bits.
inline constexpr uint32_t premultiply8(uint32_t c, uint32_t a) { return 257 * c * a / 255; }

// 16-bit channel c with separate 16-bit alpha a, premultiplied.
inline constexpr uint32_t premultiply16(uint32_t c, uint32_t a) {
  return static_cast<uint32_t>(uint64_t{c} * a / 65535);
}

// Gray level of an 8-bit colour with separate alpha.
inline constexpr uint8_t grayOf8Alpha(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  return grayOf16(premultiply8(r, a), premultiply8(g, a), premultiply8(b, a));
}

// Gray level of a 16-bit colour with separate alpha.
inline constexpr uint8_t grayOf16Alpha(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  return grayOf16(premultiply16(r, a), premultiply16(g, a), premultiply16(b, a));
}

struct rgb16 {
  uint32_t r, g, b;
};

namespace detail {
// Arithmetic shift right = division by 2^n rounding down, for negatives too.
inline constexpr int32_t floorShift(int32_t v, int n) { return v >> n; }
inline constexpr uint32_t clampTo(int32_t v, int32_t hi) {
  return v < 0 ? 0u : (v > hi ? static_cast<uint32_t>(hi) : static_cast<uint32_t>(v));
}
}  // namespace detail

// YCbCr (8-bit samples) to red, green and blue: base = 65793 * Y and the
// usual JFIF coefficients, scaled by 65536, divided by 2^shift rounding down,
// then limited to what 24 - shift bits hold. Shift 8 gives 16-bit channels,
// shift 16 gives 8-bit ones (used for YCCK). The shift is a template
// parameter so that the per-pixel loops shift and limit by constants.
template <int shift>
inline constexpr rgb16 ycbcrToRgb(int32_t y, int32_t cb, int32_t cr) {
  static_assert(shift == 8 || shift == 16);
  constexpr int32_t hi = (int32_t{1} << (24 - shift)) - 1;
  const int32_t base = 65793 * y;
  const int32_t r = base + 91881 * (cr - 128);
  const int32_t g = base - 22554 * (cb - 128) - 46802 * (cr - 128);
  const int32_t b = base + 116130 * (cb - 128);
  return {detail::clampTo(detail::floorShift(r, shift), hi), detail::clampTo(detail::floorShift(g, shift), hi),
          detail::clampTo(detail::floorShift(b, shift), hi)};
}

// Ink values c, m, y, k (0 = no ink) to 16-bit red, green and blue.
inline constexpr rgb16 cmykTo16(uint32_t c, uint32_t m, uint32_t y, uint32_t k) {
  const uint32_t w = 65535 - 257 * k;
  return {(65535 - 257 * c) * w / 65535, (65535 - 257 * m) * w / 65535, (65535 - 257 * y) * w / 65535};
}

inline constexpr uint8_t grayOfYcbcr(int32_t y, int32_t cb, int32_t cr) {
  const rgb16 c = ycbcrToRgb<8>(y, cb, cr);
  return grayOf16(c.r, c.g, c.b);
}

inline constexpr uint8_t grayOfCmyk(uint32_t c, uint32_t m, uint32_t y, uint32_t k) {
  const rgb16 v = cmykTo16(c, m, y, k);
  return grayOf16(v.r, v.g, v.b);
}

static_assert(grayOf8(255, 2, 0) == 86);
static_assert(grayOf8(255, 0, 0) == 85);
static_assert(grayOf8Alpha(255, 255, 255, 128) == 128);
static_assert(grayOf16(0x80FF, 0x80FF, 0x80FF) == 128);
static_assert(grayOfYcbcr(128, 128, 128) == 128);
static_assert(ycbcrToRgb<8>(12, 128, 120).r == 212 && ycbcrToRgb<8>(12, 128, 120).g == 4546 &&
              ycbcrToRgb<8>(12, 128, 120).b == 3084);
static_assert(ycbcrToRgb<16>(200, 100, 150).r == ycbcrToRgb<8>(200, 100, 150).r >> 8 &&
              ycbcrToRgb<16>(255, 20, 250).r == 255 && ycbcrToRgb<16>(0, 240, 10).r == 0);
static_assert(grayOfYcbcr(12, 128, 120) == 10);
static_assert(grayOfCmyk(0, 0, 0, 0) == 255);
static_assert(grayOfCmyk(255, 0, 0, 0) == 170);

}  // namespace printprep
