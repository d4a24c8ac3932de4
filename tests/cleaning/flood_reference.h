// The background flood written out as plainly as its rules read, for the
// tests and the flood's differential fuzz target to hold the real one
// against: points with their gray levels, a queue that takes repeats, a
// point visited when it is taken, its neighbours scanned x outer and y
// inner, and white for every point the flood spread from.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "common/records.h"

namespace printprep::floodtest {

// canvasGray (src's size) with the pixels the flood whitens set to 255.
inline std::vector<uint8_t> referenceWhiten(const grayImage& src, std::vector<uint8_t> canvasGray) {
  struct point {
    int x, y;
    uint8_t gray, grayNew;
  };
  const int w = static_cast<int>(src.width), h = static_cast<int>(src.height);
  auto at = [&](int x, int y) { return static_cast<size_t>(y) * src.width + static_cast<size_t>(x); };
  auto g = [&](int x, int y) { return src.gray[at(x, y)]; };
  std::deque<point> queue;
  for (int x = 0; x < w; ++x) {
    queue.push_back({x, 0, g(x, 0), 0});
    queue.push_back({x, h - 1, g(x, h - 1), 0});
  }
  for (int y = 0; y < h; ++y) {
    queue.push_back({0, y, g(0, y), 0});
    queue.push_back({w - 1, y, g(w - 1, y), 0});
  }
  std::vector<int> visited(src.gray.size(), -1);  // -1, else grayNew
  while (!queue.empty()) {
    const point p = queue.front();
    queue.pop_front();
    if (visited[at(p.x, p.y)] >= 0) continue;
    bool spread = false;
    for (int nx = p.x - 1; nx <= p.x + 1; ++nx) {
      for (int ny = p.y - 1; ny <= p.y + 1; ++ny) {
        if (nx < 0 || nx >= w || ny < 0 || ny >= h) continue;
        if (nx == p.x && ny == p.y) continue;
        if (visited[at(nx, ny)] >= 0) continue;
        const uint8_t q = g(nx, ny);
        if (std::abs(static_cast<double>(q) - static_cast<double>(p.gray)) <= 6.0) {
          queue.push_back({nx, ny, q, 0});
          spread = true;
        }
      }
    }
    visited[at(p.x, p.y)] = spread ? 255 : p.grayNew;
  }
  for (size_t i = 0; i < visited.size(); ++i) {
    if (visited[i] > 0) canvasGray[i] = 255;
  }
  return canvasGray;
}

}  // namespace printprep::floodtest
