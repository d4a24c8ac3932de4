// Differential target for the background flood: whitenBackground against
// the rules taken literally (a queue of points with repeats, a point
// visited when it is taken, its neighbours scanned x outer and y inner),
// on two images per input: the input decoded as an image file (up to 64 K
// pixels), and the input read as gray levels, its first byte giving the
// width (1 to 256), so that the fuzzer can steer shapes directly. Aborts on
// the first pixel that differs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <span>
#include <vector>

#include "cleaning/flood.h"
#include "cleaning/image.h"
#include "cleaning/workspace.h"

namespace {

using namespace printprep;

constexpr uint64_t kMaxFuzzPixels = uint64_t{1} << 16;

// Which pixels the rules whiten: every point taken for the first time
// whitens when it appends a neighbour.
std::vector<bool> literalWhitened(const grayImage& src) {
  const int w = static_cast<int>(src.width);
  const int h = static_cast<int>(src.height);
  auto g = [&](int x, int y) { return src.gray[static_cast<size_t>(y) * src.width + static_cast<size_t>(x)]; };
  struct point {
    int x, y;
  };
  std::deque<point> queue;
  for (int x = 0; x < w; ++x) {
    queue.push_back({x, 0});
    queue.push_back({x, h - 1});
  }
  for (int y = 0; y < h; ++y) {
    queue.push_back({0, y});
    queue.push_back({w - 1, y});
  }
  std::vector<bool> visited(src.gray.size(), false);
  std::vector<bool> whitened(src.gray.size(), false);
  while (!queue.empty()) {
    const point p = queue.front();
    queue.pop_front();
    const size_t at = static_cast<size_t>(p.y) * src.width + static_cast<size_t>(p.x);
    if (visited[at]) continue;
    visited[at] = true;
    bool spread = false;
    for (int nx = p.x - 1; nx <= p.x + 1; ++nx) {
      for (int ny = p.y - 1; ny <= p.y + 1; ++ny) {
        if (nx < 0 || nx >= w || ny < 0 || ny >= h || (nx == p.x && ny == p.y)) continue;
        if (visited[static_cast<size_t>(ny) * src.width + static_cast<size_t>(nx)]) continue;
        if (std::abs(static_cast<double>(g(nx, ny)) - static_cast<double>(g(p.x, p.y))) <= 6.0) {
          queue.push_back({nx, ny});
          spread = true;
        }
      }
    }
    whitened[at] = spread;
  }
  return whitened;
}

void compare(const grayImage& src, floodBuffers& buffers) {
  if (src.width == 0 || src.height == 0 || uint64_t{src.width} * src.height > kMaxFuzzPixels) return;
  // The canvas holds something else than the source, which the flood must
  // leave where it does not whiten.
  canvas c{src.width, src.height, std::vector<uint8_t>(src.gray.size())};
  for (size_t i = 0; i < c.gray.size(); ++i) c.gray[i] = static_cast<uint8_t>(i * 7 % 251);
  const std::vector<uint8_t> before = c.gray;
  if (!whitenBackground(src, c, buffers)) std::abort();
  const std::vector<bool> want = literalWhitened(src);
  for (size_t i = 0; i < c.gray.size(); ++i) {
    const uint8_t expected = want[i] ? uint8_t{255} : before[i];
    if (c.gray[i] != expected) {
      std::fprintf(stderr, "flood differs at pixel (%zu, %zu) of %u x %u: %u, the rules give %u\n", i % src.width,
                   i / src.width, src.width, src.height, c.gray[i], expected);
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static cleaningWorkspace ws;
  const std::span<const uint8_t> bytes(data, size);
  const result<grayImage> decoded = decodeImage(bytes, ws);
  if (decoded) compare(decoded.value(), ws.flood);
  if (size >= 2) {
    grayImage raw;
    raw.width = uint32_t{data[0]} + 1;
    raw.height = static_cast<uint32_t>((size - 1) / raw.width);
    raw.gray.assign(data + 1, data + 1 + size_t{raw.width} * raw.height);
    compare(raw, ws.flood);
  }
  return 0;
}
