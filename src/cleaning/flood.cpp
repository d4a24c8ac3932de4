#include "cleaning/flood.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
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
// marked taken, so neighbours outside the image need no bounds test: a taken
// neighbour is never appended and never lets the flood spread.
enum : uint8_t {
  kFresh = 0,   // never appended
  kQueued = 1,  // appended, not yet taken
  kTaken = 2,   // taken, the flood did not spread from it
  kWhiten = 3,  // taken, the flood spread from it: to be painted white
};

// Working buffers of the flood, kept from one image to the next so that a
// folder of equal pages allocates (and faults in) its memory once.
struct workspace {
  std::vector<uint8_t> gray;     // framed gray levels
  std::vector<uint8_t> state;    // framed states
  std::vector<uint32_t> ring;    // the queue
};

workspace& buffers() {
  thread_local workspace w;
  return w;
}

// The eight neighbours are read as three rows of four bytes, [x-1, x, x+1,
// unused], at bits 0..3, 4..7 and 8..11 of a 12-bit row-major mask. The
// flood must append them x outer, y inner: (x-1, y-1), (x-1, y), (x-1, y+1),
// (x, y-1), (x, y+1), (x+1, y-1), (x+1, y), (x+1, y+1), which are row-major
// bits 0, 4, 8, 1, 9, 2, 6, 10. This table maps a row-major mask to a mask
// in that order, so its lowest set bit is the next neighbour to append.
constexpr std::array<uint8_t, 8> kOrderBits = {0, 4, 8, 1, 9, 2, 6, 10};

constexpr std::array<uint8_t, 4096> makeOrderTable() {
  std::array<uint8_t, 4096> t{};
  for (unsigned m = 0; m < 4096; ++m) {
    unsigned out = 0;
    for (unsigned k = 0; k < 8; ++k) out |= ((m >> kOrderBits[k]) & 1u) << k;
    t[m] = static_cast<uint8_t>(out);
  }
  return t;
}
constexpr std::array<uint8_t, 4096> kToOrder = makeOrderTable();

inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The row-major mask of the neighbours of framed index p whose gray level
// is close to p's.
inline unsigned closeMask(const uint8_t* gray, size_t p, size_t fw) {
  // Neighbour bits only: the centre (bit 5) and the unused bytes out.
  constexpr unsigned kNeighbours = 0x0757u & ~0x20u;
#if defined(__SSE2__)
  const __m128i g = _mm_set_epi32(0, static_cast<int>(load32(gray + p + fw - 1)), static_cast<int>(load32(gray + p - 1)),
                                  static_cast<int>(load32(gray + p - fw - 1)));
  const __m128i centre = _mm_set1_epi8(static_cast<char>(gray[p]));
  const __m128i diff = _mm_or_si128(_mm_subs_epu8(g, centre), _mm_subs_epu8(centre, g));
  const __m128i near = _mm_cmpeq_epi8(_mm_subs_epu8(diff, _mm_set1_epi8(kJoin)), _mm_setzero_si128());
  return static_cast<unsigned>(_mm_movemask_epi8(near)) & kNeighbours;
#else
  unsigned near = 0;
  const size_t rows[3] = {p - fw - 1, p - 1, p + fw - 1};
  const int pg = gray[p];
  for (unsigned r = 0; r < 3; ++r) {
    for (unsigned c = 0; c < 3; ++c) {
      const int d = gray[rows[r] + c] - pg;
      if (d >= -kJoin && d <= kJoin) near |= 1u << (4 * r + c);
    }
  }
  return near & kNeighbours;
#endif
}

// The states of the eight neighbours, one byte each in append order. They
// are read byte by byte: the flood has just written some of them byte by
// byte, and a wider read over fresh byte stores would stall until they land.
inline uint64_t neighbourStates(const uint8_t* state, size_t p, const ptrdiff_t* offsets) {
  uint64_t v = 0;
  for (unsigned k = 0; k < 8; ++k) {
    v |= uint64_t{state[static_cast<size_t>(static_cast<ptrdiff_t>(p) + offsets[k])]} << (8 * k);
  }
  return v;
}

// Bit 0 of each byte of v (the others zero) gathered into an 8-bit mask.
inline unsigned gatherBits(uint64_t v) { return static_cast<unsigned>((v * 0x0102040810204080ull) >> 56); }

}  // namespace

// The flood takes points from a first-in first-out queue; a point's
// neighbours within the 3 x 3 window, scanned x outer and y inner, are
// appended when they are not yet taken and their gray level is close, and
// the point is whitened when at least one was. A position appended several
// times is taken at its first copy and every later copy is dropped, so
// appending each position only once gives the same order of taking and the
// same whitened pixels with a queue of at most one entry per pixel.
void whitenBackground(const grayImage& source, canvas& c) {
  const size_t w = source.width;
  const size_t h = source.height;
  const size_t fw = w + 2;  // framed width
  const size_t fh = h + 2;
  const size_t cells = fw * fh + 4;  // + 4: the 4-byte loads of the last row

  workspace& ws = buffers();
  ws.gray.resize(std::max(ws.gray.size(), cells));
  ws.state.resize(std::max(ws.state.size(), cells));
  uint8_t* const gray = ws.gray.data();
  uint8_t* const state = ws.state.data();
  // The frame: the top row (and the first cell of the next), the last
  // cell of each row with the first of the next, the bottom row and the
  // tail the 4-byte loads may reach. Gray levels of the frame are never
  // used, but are set so that nothing uninitialised is read.
  std::memset(gray, 0, fw + 1);
  std::memset(state, kTaken, fw + 1);
  for (size_t y = 0; y < h; ++y) {
    const size_t row = (y + 1) * fw + 1;
    std::memcpy(gray + row, source.gray.data() + y * w, w);
    std::memset(state + row, kFresh, w);
    gray[row + w] = gray[row + w + 1] = 0;
    state[row + w] = state[row + w + 1] = kTaken;
  }
  std::memset(gray + (h + 1) * fw, 0, cells - (h + 1) * fw);
  std::memset(state + (h + 1) * fw, kTaken, cells - (h + 1) * fw);

  // The queue: a ring buffer that doubles when full. Head and tail only
  // grow; slots are taken modulo the size. Positions are framed indices and
  // fit 32 bits for every image the decoders accept.
  if (ws.ring.size() < 4096) ws.ring.resize(4096);
  uint32_t* ring = ws.ring.data();
  size_t mask = ws.ring.size() - 1;
  size_t head = 0;
  size_t tail = 0;
  auto ensureRoom = [&](size_t n) {
    while (tail - head + n > mask + 1) {
      std::vector<uint32_t> bigger((mask + 1) * 2);
      for (size_t i = head; i != tail; ++i) bigger[i - head] = ring[i & mask];
      tail -= head;
      head = 0;
      ws.ring.swap(bigger);
      ring = ws.ring.data();
      mask = ws.ring.size() - 1;
    }
  };

  // Seeds: the top and bottom row column by column, then the left and right
  // column row by row. Corners (and a thin image's pixels) come more than
  // once; only their first copy counts.
  auto seed = [&](size_t x, size_t y) {
    const size_t at = (y + 1) * fw + (x + 1);
    if (state[at] != kFresh) return;
    state[at] = kQueued;
    ensureRoom(1);
    ring[tail++ & mask] = static_cast<uint32_t>(at);
  };
  for (size_t x = 0; x < w; ++x) {
    seed(x, 0);
    seed(x, h - 1);
  }
  for (size_t y = 0; y < h; ++y) {
    seed(0, y);
    seed(w - 1, y);
  }

  // Framed index offsets of the neighbours, in the order they are appended.
  const ptrdiff_t sw = static_cast<ptrdiff_t>(fw);
  const ptrdiff_t offsets[8] = {-sw - 1, -1, sw - 1, -sw, sw, -sw + 1, 1, sw + 1};

  while (head != tail) {
    ensureRoom(8);
    const size_t p = ring[head++ & mask];
    const unsigned close = kToOrder[closeMask(gray, p, fw)];
    const uint64_t states = neighbourStates(state, p, offsets);
    // States are 0..3: 0 never appended, 2 and 3 taken.
    constexpr uint64_t kLow = 0x0101010101010101ull;
    const unsigned fresh = close & ~gatherBits((states | (states >> 1)) & kLow);
    const unsigned open = close & ~gatherBits((states >> 1) & kLow);
    for (unsigned bits = fresh; bits != 0; bits &= bits - 1) {
      const size_t n = static_cast<size_t>(static_cast<ptrdiff_t>(p) + offsets[__builtin_ctz(bits)]);
      state[n] = kQueued;
      ring[tail++ & mask] = static_cast<uint32_t>(n);
    }
    state[p] = open != 0 ? kWhiten : kTaken;
  }

  uint8_t* out = c.gray.data();
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* row = state + (y + 1) * fw + 1;
    uint8_t* dst = out + y * w;
    for (size_t x = 0; x < w; ++x) dst[x] = row[x] == kWhiten ? uint8_t{255} : dst[x];
  }
}

}  // namespace printprep
