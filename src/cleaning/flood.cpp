#include "cleaning/flood.h"

#include <cstdint>
#include <vector>

namespace printprep {
namespace {

// Neighbour window: `step` pixels to each side.
constexpr int32_t step = 1;
// Gray levels within `distance` of each other join the flood; with integer
// gray levels |q - p| <= 6.0 is |q - p| <= 6.
constexpr double distance = 6.0;
constexpr int kJoin = static_cast<int>(distance);
static_assert(step == 1, "the neighbour offsets below assume a 3 x 3 window");

// Per-pixel state: not yet taken, taken, taken and to be whitened.
enum : uint8_t { kFresh = 0, kTaken = 1, kWhiten = 2 };

// First-in first-out queue of pixel indices in a ring buffer that doubles
// when full. Positions are packed as y * width + x, which fits 32 bits for
// every image the decoders accept.
class pixelQueue {
 public:
  explicit pixelQueue(size_t initialCapacity) {
    size_t cap = 1024;
    while (cap < initialCapacity) cap *= 2;
    ring_.resize(cap);
    mask_ = cap - 1;
  }
  bool empty() const { return head_ == tail_; }
  void push(uint32_t v) {
    if (tail_ - head_ == ring_.size()) grow();
    ring_[tail_ & mask_] = v;
    ++tail_;
  }
  uint32_t pop() { return ring_[head_++ & mask_]; }

 private:
  void grow() {
    std::vector<uint32_t> bigger(ring_.size() * 2);
    for (size_t i = head_; i != tail_; ++i) bigger[i - head_] = ring_[i & mask_];
    tail_ -= head_;
    head_ = 0;
    ring_.swap(bigger);
    mask_ = ring_.size() - 1;
  }
  std::vector<uint32_t> ring_;
  size_t mask_ = 0;
  size_t head_ = 0;  // counters only grow; positions are taken modulo size
  size_t tail_ = 0;
};

inline bool joins(uint8_t a, uint8_t b) {
  const int d = int{a} - int{b};
  return d <= kJoin && d >= -kJoin;
}

}  // namespace

void whitenBackground(const grayImage& source, canvas& c) {
  const uint32_t w = source.width;
  const uint32_t h = source.height;
  const uint8_t* gray = source.gray.data();
  std::vector<uint8_t> mark(source.gray.size(), kFresh);
  pixelQueue queue(2 * (size_t{w} + h));

  // Seeds: top and bottom row column by column, then left and right column
  // row by row. Corners (and the pixels of one-pixel-thin images) are
  // seeded more than once; the copies are dropped when taken.
  for (uint32_t x = 0; x < w; ++x) {
    queue.push(x);
    queue.push((h - 1) * w + x);
  }
  for (uint32_t y = 0; y < h; ++y) {
    queue.push(y * w);
    queue.push(y * w + (w - 1));
  }

  // Neighbours in the order x outer, y inner: (x-1, y-1), (x-1, y),
  // (x-1, y+1), (x, y-1), (x, y+1), (x+1, y-1), (x+1, y), (x+1, y+1). The
  // order in which they are appended decides which pixels are taken last,
  // and so which stay unwhitened.
  const int64_t sw = w;
  const int64_t offsets[8] = {-sw - 1, -1, sw - 1, -sw, sw, -sw + 1, 1, sw + 1};
  const int dx[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
  const int dy[8] = {-1, 0, 1, -1, 1, -1, 0, 1};

  while (!queue.empty()) {
    const uint32_t p = queue.pop();
    if (mark[p] != kFresh) continue;
    const uint8_t pg = gray[p];
    const uint32_t px = p % w;
    const uint32_t py = p / w;
    bool spread = false;
    if (px > 0 && py > 0 && px + 1 < w && py + 1 < h) {
      // Inner pixel: every neighbour exists.
      for (int k = 0; k < 8; ++k) {
        const uint32_t n = static_cast<uint32_t>(p + offsets[k]);
        if (mark[n] == kFresh && joins(gray[n], pg)) {
          queue.push(n);
          spread = true;
        }
      }
    } else {
      for (int k = 0; k < 8; ++k) {
        const int64_t nx = int64_t{px} + dx[k];
        const int64_t ny = int64_t{py} + dy[k];
        if (nx < 0 || ny < 0 || nx >= int64_t{w} || ny >= int64_t{h}) continue;
        const uint32_t n = static_cast<uint32_t>(ny * sw + nx);
        if (mark[n] == kFresh && joins(gray[n], pg)) {
          queue.push(n);
          spread = true;
        }
      }
    }
    mark[p] = spread ? kWhiten : kTaken;
  }

  uint8_t* out = c.gray.data();
  for (size_t i = 0; i < mark.size(); ++i) {
    if (mark[i] == kWhiten) out[i] = 255;
  }
}

}  // namespace printprep
