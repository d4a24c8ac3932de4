// Which pixels of a folder's pages owe their colour to the order of the
// background flood, and which would be decided by layers alone.
//
// A pixel the flood reaches is whitened exactly when a close neighbour is
// taken after it. The canvas only shows that for a reached pixel at or
// below the mean threshold (the rest is white either way). The flood takes
// its pixels layer by layer (a pixel's layer is its distance from the
// border in close steps, whatever the order inside a layer), so such a
// pixel is decided by layers alone when a close neighbour lies one layer
// further out (whitened) or none lies in its own layer or further (kept);
// only when its latest close neighbours share its layer does the order
// inside that layer decide. A new flood that worked layer by layer would
// need that order only for the last kind.
//
// For each page it runs the flood as its rules read (a first-in first-out
// queue that takes repeats, a pixel visited when taken), with each entry's
// layer beside it, and counts the kinds; then prints the folder's totals.
//
//   flood_layers DIR
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cleaning/image.h"
#include "cleaning/threshold.h"
#include "cleaning/workspace.h"
#include "common/fs.h"
#include "synthpage.h"

namespace {

struct counts {
  uint64_t pixels = 0;
  uint64_t reached = 0;
  uint64_t shown = 0;       // reached, at or below the threshold
  uint64_t furtherOut = 0;  // of those: a close neighbour one layer further
  uint64_t noneLater = 0;   // no close neighbour in its layer or further
  uint64_t sameLayer = 0;   // its latest close neighbours share its layer
};

constexpr uint32_t kNone = UINT32_MAX;

void countPage(const printprep::grayImage& img, counts* c) {
  const int w = static_cast<int>(img.width), h = static_cast<int>(img.height);
  const size_t n = img.gray.size();
  const std::vector<uint8_t>& g = img.gray;
  uint64_t sum = 0;
  for (uint8_t v : g) sum += v;
  const uint8_t threshold = printprep::thresholdForMean(sum / n);

  struct entry {
    uint32_t at, layer;
  };
  std::vector<entry> queue;
  queue.reserve(2 * n);
  for (int x = 0; x < w; ++x) {
    queue.push_back({static_cast<uint32_t>(x), 0});
    queue.push_back({static_cast<uint32_t>((h - 1) * w + x), 0});
  }
  for (int y = 0; y < h; ++y) {
    queue.push_back({static_cast<uint32_t>(y * w), 0});
    queue.push_back({static_cast<uint32_t>(y * w + w - 1), 0});
  }
  std::vector<uint32_t> layer(n, kNone);  // set when taken
  auto close = [&](size_t a, size_t b) { return std::abs(int{g[a]} - int{g[b]}) <= 6; };
  for (size_t head = 0; head < queue.size(); ++head) {
    const entry e = queue[head];
    if (layer[e.at] != kNone) continue;
    const int px = static_cast<int>(e.at) % w, py = static_cast<int>(e.at) / w;
    for (int nx = px - 1; nx <= px + 1; ++nx) {
      for (int ny = py - 1; ny <= py + 1; ++ny) {
        if (nx < 0 || nx >= w || ny < 0 || ny >= h || (nx == px && ny == py)) continue;
        const size_t o = static_cast<size_t>(ny) * w + nx;
        if (layer[o] == kNone && close(o, e.at)) queue.push_back({static_cast<uint32_t>(o), e.layer + 1});
      }
    }
    layer[e.at] = e.layer;
  }

  c->pixels += n;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t p = static_cast<size_t>(y) * w + x;
      if (layer[p] == kNone) continue;
      ++c->reached;
      if (g[p] > threshold) continue;
      ++c->shown;
      bool further = false, same = false;
      for (int nx = x - 1; nx <= x + 1; ++nx) {
        for (int ny = y - 1; ny <= y + 1; ++ny) {
          if (nx < 0 || nx >= w || ny < 0 || ny >= h || (nx == x && ny == y)) continue;
          const size_t o = static_cast<size_t>(ny) * w + nx;
          if (!close(o, p)) continue;
          further |= layer[o] == layer[p] + 1;
          same |= layer[o] == layer[p];
        }
      }
      if (further) {
        ++c->furtherOut;
      } else if (same) {
        ++c->sameLayer;
      } else {
        ++c->noneLater;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: flood_layers DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  auto listing = printprep::listDirectory(dir);
  if (!listing) return 1;
  printprep::cleaningWorkspace ws;
  std::vector<uint8_t> bytes;
  counts c;
  size_t pages = 0;
  for (const auto& e : listing.value()) {
    if (e.isDirectory || e.name[0] == '.') continue;
    if (!pagegen::readWholeFile(dir + "/" + e.name, &bytes).ok()) continue;
    auto img = printprep::decodeImage(bytes, ws);
    if (!img || img->gray.empty()) continue;
    countPage(img.value(), &c);
    ++pages;
  }
  if (pages == 0 || c.shown == 0) {
    std::printf("flood layers: %zu pages, no reached pixel at or below the threshold\n", pages);
    return 0;
  }
  const auto pct = [](uint64_t a, uint64_t b) { return 100.0 * static_cast<double>(a) / static_cast<double>(b); };
  std::printf(
      "flood layers, %zu pages: reached %.1f %% of the pixels; the flood decides the colour of %.2f %% (reached, at or "
      "below the threshold); of those, decided by layers %.2f %% (%.2f %% a close neighbour further out, %.2f %% none "
      "as late), by the order inside a layer %.2f %% (%.0f pixels a page)\n",
      pages, pct(c.reached, c.pixels), pct(c.shown, c.pixels), pct(c.furtherOut + c.noneLater, c.shown),
      pct(c.furtherOut, c.shown), pct(c.noneLater, c.shown), pct(c.sameLayer, c.shown),
      static_cast<double>(c.sameLayer) / static_cast<double>(pages));
  return 0;
}
