// Size arithmetic on numbers that come from files. Every product of a width,
// a height or a byte count read from a file goes through these before it is
// used to allocate or index.
#pragma once

#include <cstddef>
#include <cstdint>

namespace printprep {

// Largest image the tool accepts, in pixels (16384 x 16384). A cleaned image
// costs a few bytes per pixel at once (gray table, flood marks, queue,
// decoder buffers), so this keeps one image within a few GiB. Larger images
// are a load failure of their entry.
inline constexpr uint64_t kMaxPixels = uint64_t{1} << 28;

// Largest input file read into memory, in bytes.
inline constexpr uint64_t kMaxFileBytes = uint64_t{1} << 31;

// a * b into *out; false when the product does not fit in size_t.
inline bool checkedMul(size_t a, size_t b, size_t* out) {
  if (a != 0 && b > SIZE_MAX / a) return false;
  *out = a * b;
  return true;
}

// a + b into *out; false on overflow.
inline bool checkedAdd(size_t a, size_t b, size_t* out) {
  if (b > SIZE_MAX - a) return false;
  *out = a + b;
  return true;
}

// True when a width x height image is within kMaxPixels (and so every
// per-pixel buffer of a few bytes per pixel fits in size_t).
inline bool pixelCountAllowed(uint64_t width, uint64_t height) {
  if (width == 0 || height == 0) return true;
  return width <= kMaxPixels && height <= kMaxPixels / width;
}

}  // namespace printprep
