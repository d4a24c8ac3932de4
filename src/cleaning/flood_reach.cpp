#include "cleaning/flood_reach.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "cleaning/flood_bits.h"
#include "common/cpu.h"

namespace printprep {
namespace {

// The reached set is a fixed point: a pixel is reached when it is on the
// border or close to a reached neighbour. Rows of 64 pixels a word are
// swept from top to bottom (each row takes what its row above reaches, then
// spreads along itself both ways) and back from bottom to top, until a
// sweep changes nothing. A path that turns back on itself k times needs
// about k sweeps; the pages this tool sees settle in a few.
constexpr unsigned kMaxSweeps = 24;

// The scratch's bit rows, h rows of wpr words each.
enum plane : size_t { kEast, kNorth, kNorthWest, kNorthEast, kNotWhite, kReached, kPlanes };

// Eight bytes as a little-endian word, so that byte i holds bits 8i..8i+7.
inline uint64_t load8(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// Bit 0x80 of each byte that is not 0.
inline uint64_t nonZeroBytes(uint64_t v) {
  constexpr uint64_t kSeven = 0x7F7F7F7F7F7F7F7Full;
  return (((v & kSeven) + kSeven) | v) & ~kSeven;
}

// Spreads g toward higher bits through the pixels that p lets in (bit x of
// p: pixel x joins pixel x - 1), at any distance within the word.
inline uint64_t spreadUp(uint64_t g, uint64_t p) {
  g |= p & (g << 1);
  p &= p << 1;
  g |= p & (g << 2);
  p &= p << 2;
  g |= p & (g << 4);
  p &= p << 4;
  g |= p & (g << 8);
  p &= p << 8;
  g |= p & (g << 16);
  p &= p << 16;
  return g | (p & (g << 32));
}

// The same toward lower bits (bit x of q: pixel x joins pixel x + 1).
inline uint64_t spreadDown(uint64_t g, uint64_t q) {
  g |= q & (g >> 1);
  q &= q >> 1;
  g |= q & (g >> 2);
  q &= q >> 2;
  g |= q & (g >> 4);
  q &= q >> 4;
  g |= q & (g >> 8);
  q &= q >> 8;
  g |= q & (g >> 16);
  q &= q >> 16;
  return g | (q & (g >> 32));
}

// Spreads the reached pixels r of one row along it, both ways, through the
// close pairs east (bit x: pixels x and x + 1 are close).
void spreadAlong(uint64_t* r, const uint64_t* east, size_t wpr) {
  uint64_t carry = 0;
  for (size_t i = 0; i < wpr; ++i) {
    r[i] = spreadUp(r[i] | carry, east[i] << 1);
    carry = (r[i] >> 63) & (east[i] >> 63);
  }
  carry = 0;
  for (size_t i = wpr; i-- > 0;) {
    r[i] = spreadDown(r[i] | (carry << 63), east[i]);
    carry = i > 0 ? r[i] & (east[i - 1] >> 63) & 1 : 0;
  }
}

// Bit x of a row shifted to bit x + 1 (shl) or x - 1 (shr), across words.
inline uint64_t shl1(const uint64_t* row, size_t i) { return (row[i] << 1) | (i > 0 ? row[i - 1] >> 63 : 0); }
inline uint64_t shr1(const uint64_t* row, size_t i, size_t wpr) {
  return (row[i] >> 1) | (i + 1 < wpr ? row[i + 1] << 63 : 0);
}

// The scratch as h rows of wpr words for each plane.
struct bitRows {
  uint64_t* scratch;
  size_t w, h, wpr;
  uint64_t* row(plane k, size_t y) const { return scratch + (k * h + y) * wpr; }
};

// The closeness bits the sweeps use, and the pixels not yet white: each
// word's closeness bits gathered by the flood's own planesOf (SSE2 or byte
// by byte), the canvas's eight bytes at a time.
template <bool kSse2>
void readPlanes(const bitRows& b, const uint8_t* close, size_t fw, const uint8_t* canvas) {
  // Closeness bit of each plane (flood_close.h's neighbour order).
  constexpr unsigned kBit[4] = {6, 3, 0, 5};
  for (size_t y = 0; y < b.h; ++y) {
    const uint8_t* c = close + (y + 1) * fw + 1;
    const uint8_t* v = canvas + y * b.w;
    for (size_t i = 0; i < b.wpr; ++i) {
      const size_t x0 = 64 * i;
      const size_t n = std::min<size_t>(64, b.w - x0);
      byteBits bits;
      planesOf<kSse2>(c + x0, n, &bits);
      for (unsigned k = 0; k < 4; ++k) b.row(static_cast<plane>(k), y)[i] = bits.planes[kBit[k]];
      uint64_t open = 0;
      size_t x = 0;
      for (; x + 8 <= n; x += 8) open |= uint64_t{gatherBits(nonZeroBytes(~load8(v + x0 + x)) >> 7)} << x;
      for (; x < n; ++x) open |= uint64_t{v[x0 + x] != 255} << x;
      b.row(kNotWhite, y)[i] = open;
    }
  }
}

// The framed plane of pixels not yet white, for the flood to count off.
void markFramed(const bitRows& b, size_t fw, uint64_t* notWhite) {
  std::memset(notWhite, 0, framedBitWords(fw, b.h + 2) * 8);
  for (size_t y = 0; y < b.h; ++y) {
    const uint64_t* open = b.row(kNotWhite, y);
    const size_t base = (y + 1) * fw + 1;
    for (size_t i = 0; i < b.wpr; ++i) {
      const size_t at = base + 64 * i;
      const unsigned s = at % 64;
      notWhite[at / 64] |= open[i] << s;
      if (s != 0) notWhite[at / 64 + 1] |= open[i] >> (64 - s);
    }
  }
}

// The seeds: the border.
void seedBorder(const bitRows& b) {
  const uint64_t lastValid = validBits(b.w - 64 * (b.wpr - 1));
  for (size_t y = 0; y < b.h; ++y) {
    uint64_t* r = b.row(kReached, y);
    if (y == 0 || y + 1 == b.h) {
      for (size_t i = 0; i < b.wpr; ++i) r[i] = ~uint64_t{0};
      r[b.wpr - 1] = lastValid;
    } else {
      std::memset(r, 0, b.wpr * 8);
      r[0] |= 1;
      r[(b.w - 1) / 64] |= uint64_t{1} << ((b.w - 1) % 64);
    }
  }
}

// Adds to row y what the row before it in the sweep's direction reaches:
// straight across or diagonally. Returns the pixels it added.
uint64_t takeFromNeighbourRow(const bitRows& b, size_t y, bool down) {
  uint64_t* r = b.row(kReached, y);
  const size_t wpr = b.wpr;
  const size_t from = down ? y - 1 : y + 1;
  const uint64_t* f = b.row(kReached, from);
  // The closeness bits belong to the lower row of the pair.
  const size_t lower = down ? y : from;
  const uint64_t* north = b.row(kNorth, lower);
  const uint64_t* nw = b.row(kNorthWest, lower);
  const uint64_t* ne = b.row(kNorthEast, lower);
  uint64_t added = 0;
  for (size_t i = 0; i < wpr; ++i) {
    uint64_t in;
    if (down) {
      in = (north[i] & f[i]) | (nw[i] & shl1(f, i)) | (ne[i] & shr1(f, i, wpr));
    } else {
      // (x, y) and (x - 1, y + 1) are close when (x - 1, y + 1) is close
      // to its north-east neighbour; likewise north-west.
      const uint64_t viaNe = (ne[i] & f[i]) << 1 | (i > 0 ? (ne[i - 1] & f[i - 1]) >> 63 : 0);
      const uint64_t viaNw = (nw[i] & f[i]) >> 1 | (i + 1 < wpr ? (nw[i + 1] & f[i + 1]) << 63 : 0);
      in = (north[i] & f[i]) | viaNe | viaNw;
    }
    added |= in & ~r[i];
    r[i] |= in;
  }
  return added;
}

// Sweep 0 goes down and spreads every row along itself; later sweeps
// alternate, and look at a row only when the row before it in their
// direction has changed since the row was last looked at (in this sweep or
// the one before), spreading only the rows they add to. Settled when a
// sweep after the first adds nothing. changed[y]: the last sweep that
// changed row y.
bool sweepUntilSettled(const bitRows& b, uint64_t* changed) {
  for (size_t y = 0; y < b.h; ++y) changed[y] = 0;
  for (unsigned sweep = 0; sweep < kMaxSweeps; ++sweep) {
    const bool down = sweep % 2 == 0;
    bool added = false;
    for (size_t k = 0; k < b.h; ++k) {
      const size_t y = down ? k : b.h - 1 - k;
      const bool hasFrom = down ? y > 0 : y + 1 < b.h;
      if (sweep > 0 && (!hasFrom || changed[down ? y - 1 : y + 1] + 1 < sweep)) continue;
      const uint64_t in = hasFrom ? takeFromNeighbourRow(b, y, down) : 0;
      if (in != 0 || sweep == 0) spreadAlong(b.row(kReached, y), b.row(kEast, y), b.wpr);
      if (in != 0) {
        added = true;
        changed[y] = sweep;
      }
    }
    if (sweep > 0 && !added) return true;
  }
  return false;
}

}  // namespace

size_t reachScratchWords(size_t w, size_t h) { return kPlanes * h * ((w + 63) / 64) + h; }

size_t reachedNotWhite(const uint8_t* close, size_t w, size_t h, size_t fw, const uint8_t* canvas, uint64_t* scratch,
                       uint64_t* notWhite) {
  const bitRows b{scratch, w, h, (w + 63) / 64};
#if defined(PRINTPREP_X86_KERNELS)
  if (activeKernels() != kernelSet::plain) {
    readPlanes<true>(b, close, fw, canvas);
  } else {
    readPlanes<false>(b, close, fw, canvas);
  }
#else
  readPlanes<false>(b, close, fw, canvas);
#endif
  markFramed(b, fw, notWhite);
  seedBorder(b);
  if (!sweepUntilSettled(b, scratch + kPlanes * h * b.wpr)) return kReachUnsettled;
  size_t count = 0;
  for (size_t y = 0; y < h; ++y) {
    const uint64_t* r = b.row(kReached, y);
    const uint64_t* open = b.row(kNotWhite, y);
    for (size_t i = 0; i < b.wpr; ++i) count += static_cast<size_t>(std::popcount(r[i] & open[i]));
  }
  return count;
}

}  // namespace printprep
