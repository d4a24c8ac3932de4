// The flood's steps: taking points from its queue one at a time by the
// rules as written, or a run of them at once with the same outcome.
// Included by the flood's driver (flood.cpp) alone: one version per kernel
// set, compiled there.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "cleaning/flood_bits.h"
#include "cleaning/flood_queue.h"
#include "common/cpu.h"

namespace printprep {

// Internal linkage, as in the one file that includes this; the steps
// themselves are left outside (see flood.cpp).
namespace {

// Per-pixel state. A pixel is "taken" once the flood has processed it; only
// taken pixels count as visited. A frame of one pixel around the image is
// marked taken, so neighbours outside the image need no bounds test.
enum : uint8_t {
  kFresh = 0,   // never appended
  kQueued = 1,  // appended, not yet taken
  kTaken = 2,   // taken, the flood did not spread from it
  kWhiten = 3,  // taken, the flood spread from it: to be painted white
};

// The flood takes points from a first-in first-out queue; a point's
// neighbours within the 3 x 3 window, scanned x outer and y inner, are
// appended when they are not yet taken and their gray level is close, and
// the point is whitened when at least one was. A position appended several
// times is taken at its first copy and every later copy is dropped, so
// appending each position only once gives the same order of taking and the
// same whitened pixels with a queue of at most one entry per pixel.

// A run: n consecutive queue entries at p0, p0 + d, ..., p0 + (n - 1) d,
// d = 1 (along a row) or the framed width (down a column). The flood's
// fronts move as such runs: horizontal along the top and bottom, vertical
// along the left and right sides, each run feeding the next layer's run on
// one side of it. The masks below hold one bit per run pixel (bit j for
// pixel j) or per cell of a line beside the run (bit b for the cell level
// with run position b - 1, so bits 0 and n + 1 lie just beyond the run's
// two ends).
constexpr size_t kMaxRun = 62;  // n + 2 cells fit 64 bits
constexpr size_t kMinRun = 4;   // shorter runs go pixel by pixel
// Queue entries whose cache lines are fetched ahead of their turn.
constexpr size_t kPrefetchAhead = 48;

// Neighbour numbers (append order) seen from a run pixel: the two side
// lines at offsets -1, 0 and +1 along the run, the pixel before it and the
// pixel after it on the run's own line.
struct runGeometry {
  unsigned sideA[3];
  unsigned sideB[3];
  unsigned before;
  unsigned after;
};
constexpr runGeometry kAlongRow = {{0, 3, 5}, {2, 4, 7}, 1, 6};    // sides: row above, row below
constexpr runGeometry kDownColumn = {{0, 1, 2}, {5, 6, 7}, 3, 4};  // sides: column left, column right

}  // namespace

// The planes of one flood and the steps that take points from its queue.
template <bool kSse2>
class floodSteps {
 public:
  // notWhite: the framed bit plane of pixels the canvas does not hold white
  // (flood_reach.h); left: how many of them the flood reaches.
  floodSteps(uint8_t* close, uint8_t* state, size_t fw, floodQueue& queue, const uint64_t* notWhite, size_t left)
      : close_(close), state_(state), fw_(fw), queue_(queue), notWhite_(notWhite), left_(left) {
    const ptrdiff_t sw = static_cast<ptrdiff_t>(fw);
    const ptrdiff_t offsets[8] = {-sw - 1, -1, sw - 1, -sw, sw, -sw + 1, 1, sw + 1};
    std::copy(offsets, offsets + 8, offsets_);
  }

  // Appends framed position at unless it was appended before.
  void seed(size_t at) {
    if (state_[at] != kFresh) return;
    state_[at] = kQueued;
    queue_.ensureCapacity(1);
    queue_.push(at);
  }

  // Takes points until the queue is empty or every reached pixel that is
  // not white has been taken: what the flood would do after that settles
  // only pixels that are white already.
  void run();

 private:
  // What a run does to one of its side lines (one bit per cell).
  struct lineOutcome {
    uint64_t appended;   // cells it appends
    uint64_t swapStart;  // first cells of the pairs that trade places
    uint64_t whiten;     // run pixels it whitens
  };

  void takeOne(size_t p);
  bool takeRun(size_t p0, size_t n, size_t d);
  void gatherRun(size_t p0, size_t n, size_t d, size_t firstA, size_t firstB);
  static lineOutcome sideLine(const byteBits& close, const unsigned k[3], const byteBits& cells, uint64_t cellsValid);
  void appendSideCells(const lineOutcome& l, size_t first, size_t d);
  size_t notWhite(size_t p) const { return (notWhite_[p / 64] >> (p % 64)) & 1; }

  uint8_t* const close_;
  uint8_t* const state_;
  const size_t fw_;
  floodQueue& queue_;
  const uint64_t* const notWhite_;
  size_t left_;
  // Framed index offsets of the neighbours, in the order they are appended.
  ptrdiff_t offsets_[8];
  uint8_t bytesA_[80] = {}, bytesB_[80] = {}, closes_[80] = {};
};

// One taken point, exactly as the rules say: its fresh close neighbours are
// appended in window order, and it is whitened when a close neighbour is
// not yet taken.
template <bool kSse2>
inline void floodSteps<kSse2>::takeOne(size_t p) {
  uint8_t* const state = state_;
  const unsigned near = close_[p];
  // The neighbours' states, one byte each in append order.
  const size_t up = p - fw_;
  const size_t down = p + fw_;
  const uint64_t states = uint64_t{state[up - 1]} | uint64_t{state[p - 1]} << 8 | uint64_t{state[down - 1]} << 16 |
                          uint64_t{state[up]} << 24 | uint64_t{state[down]} << 32 | uint64_t{state[up + 1]} << 40 |
                          uint64_t{state[p + 1]} << 48 | uint64_t{state[down + 1]} << 56;
  constexpr uint64_t kLow = 0x0101010101010101ull;
  const unsigned fresh = near & ~gatherBits((states | (states >> 1)) & kLow);
  const unsigned open = near & ~gatherBits((states >> 1) & kLow);
  for (unsigned bits = fresh; bits != 0; bits &= bits - 1) {
    const size_t n = static_cast<size_t>(static_cast<ptrdiff_t>(p) + offsets_[__builtin_ctz(bits)]);
    state[n] = kQueued;
    queue_.push(n);
  }
  state[p] = open != 0 ? kWhiten : kTaken;
  left_ -= notWhite(p);
}

// The n points of a run at p0 taken together, with the outcome of taking
// them one by one: refused (false, nothing changed) unless all appends fall
// on one side line. Run pixel j appends side cell b when the cell is fresh
// and close to it, unless an earlier run pixel did, so a cell's appender is
// the first of the pixels at b - 2, b - 1, b (offsets +1, 0 and -1) that is
// close to it. Appends go in order of (appender, window position); along
// one side line that is the order of the cells, except that cells b and
// b + 1 trade places when b is appended through offset -1 and b + 1 through
// offset +1 (the later cell has the earlier appender). Pixel j is whitened
// when a close neighbour is not taken once j is: a side cell not taken
// before the run (run pixels take no side cell), the next run pixel, or the
// cell beyond an end.
template <bool kSse2>
inline bool floodSteps<kSse2>::takeRun(size_t p0, size_t n, size_t d) {
  uint8_t* const state = state_;
  const bool alongRow = d == 1;
  const runGeometry& g = alongRow ? kAlongRow : kDownColumn;
  const size_t side = alongRow ? fw_ : 1;
  const size_t firstA = p0 - d - side;  // side cell b is at first + b * d
  const size_t firstB = p0 - d + side;
  gatherRun(p0, n, d, firstA, firstB);
  byteBits cl, a, b;
  planesOf<kSse2>(closes_, n, &cl);
  statesOf<kSse2>(bytesA_, n + 2, &a);
  statesOf<kSse2>(bytesB_, n + 2, &b);
  const uint64_t cellsValid = validBits(n + 2);

  const uint8_t beforeState = state[p0 - d];
  const uint8_t afterState = state[p0 + n * d];
  const bool closeBefore = (cl.planes[g.before] & 1) != 0;
  const bool closeAfter = ((cl.planes[g.after] >> (n - 1)) & 1) != 0;
  // A fresh cell beyond an end would be appended between side cells.
  if ((closeBefore && beforeState == kFresh) || (closeAfter && afterState == kFresh)) return false;

  const lineOutcome la = sideLine(cl, g.sideA, a, cellsValid);
  const lineOutcome lb = sideLine(cl, g.sideB, b, cellsValid);
  if (la.appended != 0 && lb.appended != 0) return false;

  uint64_t whiten = la.whiten | lb.whiten | (cl.planes[g.after] & validBits(n - 1));
  if (closeBefore && beforeState < kTaken) whiten |= 1;
  if (closeAfter && afterState < kTaken) whiten |= uint64_t{1} << (n - 1);
  if (la.appended != 0) {
    appendSideCells(la, firstA, d);
  } else {
    appendSideCells(lb, firstB, d);
  }
  uint8_t* px = state + p0;
  for (size_t j = 0; j < n; ++j, px += d) *px = static_cast<uint8_t>(kTaken + ((whiten >> j) & 1));
  if (alongRow) {
    // The run's n bits (n < 64) from at most two words.
    const size_t s = p0 % 64;
    uint64_t bits = notWhite_[p0 / 64] >> s;
    if (s != 0) bits |= notWhite_[p0 / 64 + 1] << (64 - s);
    left_ -= static_cast<size_t>(__builtin_popcountll(bits & validBits(n)));
  } else {
    for (size_t j = 0; j < n; ++j) left_ -= notWhite(p0 + j * d);
  }
  return true;
}

// The closeness masks of the run's pixels and the states of its two side
// lines (n + 2 cells each) into the gathering buffers.
template <bool kSse2>
PRINTPREP_KERNEL_INLINE void floodSteps<kSse2>::gatherRun(size_t p0, size_t n, size_t d, size_t firstA, size_t firstB) {
  if (d == 1) {
    std::memcpy(closes_, close_ + p0, n);
    std::memcpy(bytesA_, state_ + firstA, n + 2);
    std::memcpy(bytesB_, state_ + firstB, n + 2);
    return;
  }
  for (size_t j = 0; j < n; ++j) closes_[j] = close_[p0 + j * d];
  for (size_t b = 0; b < n + 2; ++b) {
    bytesA_[b] = state_[firstA + b * d];
    bytesB_[b] = state_[firstB + b * d];
  }
}

// One side line, whose cells have the states cells, seen from the run
// pixels' closeness bits k (offsets -1, 0, +1 along the run).
template <bool kSse2>
PRINTPREP_KERNEL_INLINE typename floodSteps<kSse2>::lineOutcome floodSteps<kSse2>::sideLine(const byteBits& close,
                                                                                            const unsigned k[3],
                                                                                            const byteBits& cells,
                                                                                            uint64_t cellsValid) {
  const uint64_t viaMinus = close.planes[k[0]];      // cell b = j
  const uint64_t viaZero = close.planes[k[1]] << 1;  // cell b = j + 1
  const uint64_t viaPlus = close.planes[k[2]] << 2;  // cell b = j + 2
  const uint64_t appended = ~cells.nonZero & cellsValid & (viaMinus | viaZero | viaPlus);
  const uint64_t onlyMinus = viaMinus & ~viaZero & ~viaPlus;
  const uint64_t swapStart = appended & onlyMinus & ((appended & viaPlus) >> 1);
  const uint64_t open = ~cells.aboveOne;
  const uint64_t whiten =
      (close.planes[k[0]] & open) | (close.planes[k[1]] & (open >> 1)) | (close.planes[k[2]] & (open >> 2));
  return lineOutcome{appended, swapStart, whiten};
}

// Appends the cells of one side line (cell b at first + b * d) in order,
// except that each pair that trades places goes out when its first cell's
// turn comes, second cell first.
template <bool kSse2>
PRINTPREP_KERNEL_INLINE void floodSteps<kSse2>::appendSideCells(const lineOutcome& l, size_t first, size_t d) {
  uint8_t* const state = state_;
  uint64_t swapped = l.swapStart | (l.swapStart << 1);
  for (uint64_t bits = l.appended & ~swapped; bits != 0 || swapped != 0;) {
    unsigned at;
    if (swapped != 0 && (bits == 0 || __builtin_ctzll(swapped) < __builtin_ctzll(bits))) {
      at = static_cast<unsigned>(__builtin_ctzll(swapped));
      swapped &= ~(uint64_t{3} << at);
      const size_t q1 = first + (at + 1) * d;
      const size_t q0 = first + at * d;
      state[q1] = kQueued;
      queue_.push(q1);
      state[q0] = kQueued;
      queue_.push(q0);
      continue;
    }
    at = static_cast<unsigned>(__builtin_ctzll(bits));
    bits &= bits - 1;
    const size_t q = first + at * d;
    state[q] = kQueued;
    queue_.push(q);
  }
}

template <bool kSse2>
void floodSteps<kSse2>::run() {
  while (!queue_.empty() && left_ != 0) {
    queue_.ensureCapacity(kMaxRun + 8);
    // The fronts down the left and right sides touch a new row, so new
    // cache lines, at every pixel; the queue says which ones long before
    // they are needed.
    queue_.fetchAhead(kPrefetchAhead, [this](size_t q) {
      __builtin_prefetch(close_ + q);
      __builtin_prefetch(state_ + q - fw_);
      __builtin_prefetch(state_ + q + fw_);
    });
    // A run is looked for among the entries up to the ring's wrap point.
    const std::span<const uint32_t> entries = queue_.front(kMaxRun);
    const uint32_t p = entries[0];
    size_t n = 1;
    uint32_t d = 0;
    if (entries.size() >= kMinRun && (entries[1] == p + 1 || entries[1] == p + fw_)) {
      d = entries[1] - p;
      uint32_t expect = entries[1] + d;
      n = 2;
      while (n < entries.size() && entries[n] == expect) ++n, expect += d;
    }
    if (n >= kMinRun && takeRun(p, n, d)) {
      queue_.drop(n);
      continue;
    }
    // Pixel by pixel; a refused run is taken whole this way, so it is not
    // looked at again from each of its pixels.
    for (size_t i = 0; i < n; ++i) {
      queue_.ensureCapacity(8);
      takeOne(queue_.pop());
    }
  }
}

}  // namespace printprep
