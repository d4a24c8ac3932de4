#include "cleaning/flood.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "cleaning/flood_queue.h"
#include "common/buffer.h"
#include "common/cpu.h"

#if defined(PRINTPREP_X86_KERNELS)
#include <immintrin.h>
#endif

namespace printprep {
namespace {

// Neighbour window: `step` pixels to each side.
constexpr int32_t step = 1;
// Gray levels within `distance` of each other join the flood; with integer
// gray levels |q - p| <= 6.0 is |q - p| <= 6.
constexpr double distance = 6.0;
constexpr int kJoin = static_cast<int>(distance);
static_assert(step == 1, "the neighbour layout below assumes a 3 x 3 window");

// Per-pixel state. A pixel is "taken" once the flood has processed it; only
// taken pixels count as visited. A frame of one pixel around the image is
// marked taken, so neighbours outside the image need no bounds test.
enum : uint8_t {
  kFresh = 0,   // never appended
  kQueued = 1,  // appended, not yet taken
  kTaken = 2,   // taken, the flood did not spread from it
  kWhiten = 3,  // taken, the flood spread from it: to be painted white
};

// The eight neighbours in the order the flood appends them, x outer and y
// inner: (x-1, y-1), (x-1, y), (x-1, y+1), (x, y-1), (x, y+1), (x+1, y-1),
// (x+1, y), (x+1, y+1). Neighbour k and neighbour 7 - k lie on opposite
// sides, so closeness bit k of a pixel is bit 7 - k of that neighbour.
constexpr int kDx[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
constexpr int kDy[8] = {-1, 0, 1, -1, 1, -1, 0, 1};

inline uint8_t closeBit(uint8_t a, uint8_t b, unsigned k) {
  const uint8_t d = a > b ? static_cast<uint8_t>(a - b) : static_cast<uint8_t>(b - a);
  return static_cast<uint8_t>((d <= kJoin ? 1u : 0u) << k);
}

// Closeness masks of the pixels 1 .. w-2 of one row whose rows above and
// below are up and down (the caller clears the bits of neighbours outside
// the image). Plain byte arithmetic that compilers turn into vector code, in
// one version per instruction set (cpu.h).
PRINTPREP_KERNEL_INLINE void closeRowBody(const uint8_t* __restrict up, const uint8_t* __restrict mid,
                                          const uint8_t* __restrict down, size_t w, uint8_t* __restrict out) {
  for (size_t x = 1; x + 1 < w; ++x) {
    const uint8_t g = mid[x];
    out[x] = static_cast<uint8_t>(closeBit(g, up[x - 1], 0) | closeBit(g, mid[x - 1], 1) | closeBit(g, down[x - 1], 2) |
                                  closeBit(g, up[x], 3) | closeBit(g, down[x], 4) | closeBit(g, up[x + 1], 5) |
                                  closeBit(g, mid[x + 1], 6) | closeBit(g, down[x + 1], 7));
  }
}

void closeRowPlain(const uint8_t* __restrict up, const uint8_t* __restrict mid, const uint8_t* __restrict down,
                   size_t w, uint8_t* __restrict out) {
  closeRowBody(up, mid, down, w, out);
}

#if defined(PRINTPREP_X86_KERNELS)
PRINTPREP_TARGET_AVX2 void closeRowAvx2(const uint8_t* __restrict up, const uint8_t* __restrict mid,
                                        const uint8_t* __restrict down, size_t w, uint8_t* __restrict out) {
  closeRowBody(up, mid, down, w, out);
}
#endif

// Closeness mask of pixel (x, y): bit k set when neighbour k lies inside
// the image and its gray level is close to the pixel's.
uint8_t closeAt(const uint8_t* gray, size_t w, size_t h, size_t x, size_t y) {
  const uint8_t g = gray[y * w + x];
  unsigned m = 0;
  for (unsigned k = 0; k < 8; ++k) {
    const ptrdiff_t nx = static_cast<ptrdiff_t>(x) + kDx[k];
    const ptrdiff_t ny = static_cast<ptrdiff_t>(y) + kDy[k];
    if (nx < 0 || ny < 0 || nx >= static_cast<ptrdiff_t>(w) || ny >= static_cast<ptrdiff_t>(h)) continue;
    m |= closeBit(g, gray[static_cast<size_t>(ny) * w + static_cast<size_t>(nx)], k);
  }
  return static_cast<uint8_t>(m);
}

// The closeness masks of every pixel into the framed plane (frame: 0).
void closenessPlane(const uint8_t* gray, size_t w, size_t h, uint8_t* close, size_t fw) {
  auto* closeRow = closeRowPlain;
#if defined(PRINTPREP_X86_KERNELS)
  if (activeKernels() == kernelSet::avx2) closeRow = closeRowAvx2;
#endif
  std::memset(close, 0, fw);
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* mid = gray + y * w;
    // The rows outside the image stand in for themselves; the bits they
    // give are cleared below, and the edge pixels are redone whole.
    const uint8_t* up = y > 0 ? mid - w : mid;
    const uint8_t* down = y + 1 < h ? mid + w : mid;
    uint8_t* out = close + (y + 1) * fw + 1;
    out[-1] = 0;
    out[w] = 0;
    closeRow(up, mid, down, w, out);
    if (y == 0 || y + 1 == h) {
      for (size_t x = 1; x + 1 < w; ++x) out[x] = closeAt(gray, w, h, x, y);
    }
    out[0] = closeAt(gray, w, h, 0, y);
    out[w - 1] = closeAt(gray, w, h, w - 1, y);
  }
  std::memset(close + (h + 1) * fw, 0, fw);
}

// Bit 0 of each byte of v (the others zero) gathered into an 8-bit mask.
inline unsigned gatherBits(uint64_t v) { return static_cast<unsigned>((v * 0x0102040810204080ull) >> 56); }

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
constexpr runGeometry kAlongRow = {{0, 3, 5}, {2, 4, 7}, 1, 6};     // sides: row above, row below
constexpr runGeometry kDownColumn = {{0, 1, 2}, {5, 6, 7}, 3, 4};  // sides: column left, column right

// Bits of up to 64 bytes: for each byte whether it satisfies a test, bit i
// for byte i. Bytes beyond count are left out. With kSse2, 16 bytes at a
// time (reading up to 15 bytes past count, which the frame and the plane's
// end leave room for); else byte by byte.
struct byteBits {
  uint64_t planes[8] = {};  // bit k of each byte (closeness masks)
  uint64_t nonZero = 0;     // states: appended at some time (not fresh)
  uint64_t aboveOne = 0;    // states: taken
};

inline uint64_t validBits(size_t count) { return count >= 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1; }

template <bool kSse2>
inline void planesOf(const uint8_t* bytes, size_t count, byteBits* out) {
  if constexpr (!kSse2) {
    for (size_t i = 0; i < count; ++i) {
      for (unsigned k = 0; k < 8; ++k) out->planes[k] |= uint64_t{(bytes[i] >> k) & 1u} << i;
    }
    return;
  }
#if defined(PRINTPREP_X86_KERNELS)
  for (size_t at = 0; at < count; at += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
    // Shifting 16-bit lanes left by 7 - k brings bit k of each byte to the
    // byte's top bit, which movemask collects.
    out->planes[0] |= uint64_t(static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(v, 7)))) << at;
    out->planes[1] |= uint64_t(static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(v, 6)))) << at;
    out->planes[2] |= uint64_t(static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(v, 5)))) << at;
    out->planes[3] |= uint64_t(static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(v, 4)))) << at;
    out->planes[4] |= uint64_t(static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(v, 3)))) << at;
    out->planes[5] |= uint64_t(static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(v, 2)))) << at;
    out->planes[6] |= uint64_t(static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(v, 1)))) << at;
    out->planes[7] |= uint64_t(static_cast<uint32_t>(_mm_movemask_epi8(v))) << at;
  }
  for (uint64_t& p : out->planes) p &= validBits(count);
#endif
}

template <bool kSse2>
inline void statesOf(const uint8_t* bytes, size_t count, byteBits* out) {
  if constexpr (!kSse2) {
    for (size_t i = 0; i < count; ++i) {
      out->nonZero |= uint64_t{bytes[i] != 0} << i;
      out->aboveOne |= uint64_t{bytes[i] > 1} << i;
    }
    return;
  }
#if defined(PRINTPREP_X86_KERNELS)
  for (size_t at = 0; at < count; at += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
    const auto zero = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
    const auto taken = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(v, _mm_set1_epi8(1))));
    out->nonZero |= uint64_t(~zero & 0xFFFFu) << at;
    out->aboveOne |= uint64_t(taken) << at;
  }
  out->nonZero &= validBits(count);
  out->aboveOne &= validBits(count);
#endif
}

// The flood takes points from a first-in first-out queue; a point's
// neighbours within the 3 x 3 window, scanned x outer and y inner, are
// appended when they are not yet taken and their gray level is close, and
// the point is whitened when at least one was. A position appended several
// times is taken at its first copy and every later copy is dropped, so
// appending each position only once gives the same order of taking and the
// same whitened pixels with a queue of at most one entry per pixel.
}  // namespace

// The planes of one flood and the steps that take points from its queue:
// one point by the rules as written, or a run of them at once with the
// same outcome.
template <bool kSse2>
class floodSteps {
 public:
  floodSteps(uint8_t* close, uint8_t* state, size_t fw, floodQueue& queue)
      : close_(close), state_(state), fw_(fw), queue_(queue) {
    const ptrdiff_t sw = static_cast<ptrdiff_t>(fw);
    const ptrdiff_t offsets[8] = {-sw - 1, -1, sw - 1, -sw, sw, -sw + 1, 1, sw + 1};
    std::copy(offsets, offsets + 8, offsets_);
  }

  // Appends framed position at unless it was appended before.
  void seed(size_t at) {
    if (state_[at] != kFresh) return;
    state_[at] = kQueued;
    queue_.ensureRoom(1);
    queue_.push(at);
  }

  // Takes points until the queue is empty.
  void run();

 private:
  void takeOne(size_t p);
  bool takeRun(size_t p0, size_t n, size_t d);

  uint8_t* const close_;
  uint8_t* const state_;
  const size_t fw_;
  floodQueue& queue_;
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
  const uint8_t* const close = close_;
  const bool alongRow = d == 1;
  const runGeometry& g = alongRow ? kAlongRow : kDownColumn;
  const size_t side = alongRow ? fw_ : 1;
  const size_t firstA = p0 - d - side;  // side cell b is at first + b * d
  const size_t firstB = p0 - d + side;
  if (alongRow) {
    std::memcpy(closes_, close + p0, n);
    std::memcpy(bytesA_, state + firstA, n + 2);
    std::memcpy(bytesB_, state + firstB, n + 2);
  } else {
    for (size_t j = 0; j < n; ++j) closes_[j] = close[p0 + j * d];
    for (size_t b = 0; b < n + 2; ++b) {
      bytesA_[b] = state[firstA + b * d];
      bytesB_[b] = state[firstB + b * d];
    }
  }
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

  struct lineOutcome {
    uint64_t appended, swapStart, whiten;
  };
  auto line = [&](const unsigned k[3], const byteBits& s) {
    const uint64_t viaMinus = cl.planes[k[0]];      // cell b = j
    const uint64_t viaZero = cl.planes[k[1]] << 1;  // cell b = j + 1
    const uint64_t viaPlus = cl.planes[k[2]] << 2;  // cell b = j + 2
    const uint64_t appended = ~s.nonZero & cellsValid & (viaMinus | viaZero | viaPlus);
    const uint64_t onlyMinus = viaMinus & ~viaZero & ~viaPlus;
    const uint64_t swapStart = appended & onlyMinus & ((appended & viaPlus) >> 1);
    const uint64_t open = ~s.aboveOne;
    const uint64_t whiten = (cl.planes[k[0]] & open) | (cl.planes[k[1]] & (open >> 1)) | (cl.planes[k[2]] & (open >> 2));
    return lineOutcome{appended, swapStart, whiten};
  };
  const lineOutcome la = line(g.sideA, a);
  const lineOutcome lb = line(g.sideB, b);
  if (la.appended != 0 && lb.appended != 0) return false;

  uint64_t whiten = la.whiten | lb.whiten | (cl.planes[g.after] & validBits(n - 1));
  if (closeBefore && beforeState < kTaken) whiten |= 1;
  if (closeAfter && afterState < kTaken) whiten |= uint64_t{1} << (n - 1);
  const lineOutcome& l = la.appended != 0 ? la : lb;
  const size_t first = la.appended != 0 ? firstA : firstB;
  // Cells in order, except that each pair that trades places goes out when
  // its first cell's turn comes, second cell first.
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
  uint8_t* px = state + p0;
  for (size_t j = 0; j < n; ++j, px += d) *px = static_cast<uint8_t>(kTaken + ((whiten >> j) & 1));
  return true;
}

template <bool kSse2>
void floodSteps<kSse2>::run() {
  while (!queue_.empty()) {
    queue_.ensureRoom(kMaxRun + 8);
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
      queue_.ensureRoom(8);
      takeOne(queue_.pop());
    }
  }
}

// One version per kernel set (whitenBackground chooses). Left outside the
// anonymous namespace: with internal linkage GCC 12 inlines the run steps
// below differently and the flood took 6 % longer (make bench).
template <bool kSse2>
void flood(const grayImage& source, canvas& c, floodBuffers& buffers) {
  const size_t w = source.width;
  const size_t h = source.height;
  const size_t fw = w + 2;  // framed width
  const size_t fh = h + 2;
  const size_t cells = fw * fh;

  uint8_t* const close = buffers.planes().scratchFor(2 * cells);
  if (close == nullptr) throw std::bad_alloc();
  uint8_t* const state = close + cells;
  closenessPlane(source.gray.data(), w, h, close, fw);
  // The frame is taken: never appended, never a reason to whiten.
  std::memset(state, kTaken, fw + 1);
  for (size_t y = 0; y < h; ++y) {
    const size_t row = (y + 1) * fw + 1;
    std::memset(state + row, kFresh, w);
    state[row + w] = state[row + w + 1] = kTaken;
  }
  std::memset(state + (h + 1) * fw, kTaken, fw);

  floodQueue queue(buffers.ring);
  floodSteps<kSse2> steps(close, state, fw, queue);
  // Seeds: the top and bottom row column by column, then the left and right
  // column row by row. Corners (and a thin image's pixels) come more than
  // once; only their first copy counts.
  for (size_t x = 0; x < w; ++x) {
    steps.seed((0 + 1) * fw + (x + 1));
    steps.seed(h * fw + (x + 1));
  }
  for (size_t y = 0; y < h; ++y) {
    steps.seed((y + 1) * fw + 1);
    steps.seed((y + 1) * fw + w);
  }
  steps.run();

  uint8_t* out = c.gray.data();
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* row = state + (y + 1) * fw + 1;
    uint8_t* dst = out + y * w;
    for (size_t x = 0; x < w; ++x) dst[x] = row[x] == kWhiten ? uint8_t{255} : dst[x];
  }
}

status whitenBackground(const grayImage& source, canvas& c, floodBuffers& buffers) {
  if (!holdsPixels(source)) return fail("flood: source is not a gray table of at least one pixel");
  if (c.width != source.width || c.height != source.height || c.gray.size() != source.gray.size()) {
    return fail("flood: canvas not the size of the source");
  }
#if defined(PRINTPREP_X86_KERNELS)
  if (activeKernels() != kernelSet::plain) {
    flood<true>(source, c, buffers);
    return success();
  }
#endif
  flood<false>(source, c, buffers);
  return success();
}

}  // namespace printprep
