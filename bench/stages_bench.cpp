// Each stage of cleaning one 300-dpi A4 scan, on a synthetic page with uneven
// paper, dark text and a shadow touching the border. per_px is the time per
// pixel of the page (13.5n = 13.5 ns).
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cleaning/clean.h"
#include "cleaning/flood.h"
#include "cleaning/image.h"
#include "cleaning/png_encode.h"
#include "cleaning/threshold.h"
#include "common/buffer.h"
#include "common/fs.h"
#include "common/zlib.h"
#include "document/pdf.h"
#include "document/pdf_memory.h"
#include "synthpage.h"

namespace {

constexpr int kWidth = 2480;
constexpr int kHeight = 3508;

struct fixture {
  std::vector<uint8_t> jpeg;  // the page as JPEG q90 4:2:0
  printprep::grayImage page;  // its gray table
  printprep::canvas cleaned;  // after both passes
  std::string cleanedPath;    // the cleaned PNG on disk
};

const fixture& pageFixture() {
  static const fixture f = [] {
    fixture x;
    const std::string dir = "/tmp/printprep-bench-" + std::to_string(::getpid());
    (void)printprep::makeDirectories(dir, 0755);
    const std::string jpg = dir + "/page.jpg";
    pagegen::writePage(jpg, kWidth, kHeight, pagegen::drawPage(kWidth, kHeight, 1));
    (void)pagegen::readWholeFile(jpg, &x.jpeg);
    x.page = printprep::decodeImage(x.jpeg).value();
    printprep::cleaningWorkspace ws;
    x.cleaned = printprep::cleanImage(x.page, ws).value();
    x.cleanedPath = dir + "/page.jpg.png";
    std::vector<uint8_t> png;
    (void)printprep::encodePng(x.cleaned, ws, &png);
    (void)printprep::replaceFile(x.cleanedPath, png, 0666, printprep::outputFile::durability::none);
    return x;
  }();
  return f;
}

// Time per pixel of the page.
void report(benchmark::State& state) {
  state.counters["per_px"] =
      benchmark::Counter(static_cast<double>(kWidth) * kHeight,
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_DecodeJpeg(benchmark::State& state) {
  const fixture& f = pageFixture();
  for (auto _ : state) benchmark::DoNotOptimize(printprep::decodeImage(f.jpeg));
  report(state);
}

void BM_GraySum(benchmark::State& state) {
  const fixture& f = pageFixture();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const uint8_t g : f.page.gray) sum += g;
    benchmark::DoNotOptimize(sum);
  }
  report(state);
}

void BM_Threshold(benchmark::State& state) {
  const fixture& f = pageFixture();
  uint64_t sum = 0;
  for (const uint8_t g : f.page.gray) sum += g;
  printprep::canvas c{f.page.width, f.page.height, {}};
  for (auto _ : state) {
    (void)printprep::thresholdPass(f.page, c, sum);
    benchmark::ClobberMemory();
  }
  report(state);
}

// The flood on the thresholded page, as the tool runs it (Arg 0), and on
// a canvas without a white pixel (Arg 1), where it runs to its end: the
// flood stops once it has taken every reached pixel that is not white. The
// canvas is set again before each run, outside the timing.
void BM_Flood(benchmark::State& state) {
  const fixture& f = pageFixture();
  printprep::canvas start{f.page.width, f.page.height, std::vector<uint8_t>(f.page.gray.size(), 0)};
  if (state.range(0) == 0) {
    uint64_t sum = 0;
    for (const uint8_t g : f.page.gray) sum += g;
    (void)printprep::thresholdPass(f.page, start, sum);
  }
  printprep::canvas c = start;
  printprep::floodBuffers buffers;
  for (auto _ : state) {
    state.PauseTiming();
    c.gray = start.gray;
    state.ResumeTiming();
    (void)printprep::whitenBackground(f.page, c, buffers);
    benchmark::ClobberMemory();
  }
  state.SetLabel(state.range(0) == 0 ? "thresholded canvas" : "no white pixel");
  report(state);
}

// The memory traffic of the flood alone, as a floor for it: the page's
// pixels visited in the order the flood takes them, reading what taking a
// pixel reads (its closeness byte and the states of its 3 x 3 window, from
// framed one-byte-per-pixel planes in huge pages, as the flood keeps them),
// with no work on what is read and no dependence between the steps. Then
// the same reads in raster order: the difference is what the flood's order
// costs in cache and address translation misses on row-major planes.
struct floodOrder {
  size_t fw = 0;
  std::vector<uint32_t> order;   // framed positions in the order of taking
  std::vector<uint32_t> raster;  // the same positions, ascending
  printprep::reusableBuffer close{true}, state{true};
};

const floodOrder& floodOrderFixture() {
  static const floodOrder* f = [] {
    auto* o = new floodOrder;
    const printprep::grayImage& g = pageFixture().page;
    const size_t w = g.width, h = g.height, fw = w + 2;
    o->fw = fw;
    // The flood's order: breadth first from the seeds, one entry per
    // position, neighbours joining when their gray levels differ by at most 6.
    std::vector<uint8_t> seen((h + 2) * fw, 0);
    auto visit = [&](size_t x, size_t y) {
      const size_t at = (y + 1) * fw + x + 1;
      if (seen[at] == 0) seen[at] = 1, o->order.push_back(static_cast<uint32_t>(at));
    };
    for (size_t x = 0; x < w; ++x) visit(x, 0), visit(x, h - 1);
    for (size_t y = 0; y < h; ++y) visit(0, y), visit(w - 1, y);
    for (size_t i = 0; i < o->order.size(); ++i) {
      const size_t x = o->order[i] % fw - 1, y = o->order[i] / fw - 1;
      for (int dx = -1; dx <= 1; ++dx) {
        for (int dy = -1; dy <= 1; ++dy) {
          const size_t nx = x + dx, ny = y + dy;  // wraps below 0
          if ((dx == 0 && dy == 0) || nx >= w || ny >= h) continue;
          if (std::abs(int{g.gray[y * w + x]} - int{g.gray[ny * w + nx]}) <= 6) visit(nx, ny);
        }
      }
    }
    o->raster = o->order;
    std::sort(o->raster.begin(), o->raster.end());
    const size_t cells = (h + 2) * fw;
    std::fill_n(o->close.scratchFor(cells), cells, uint8_t{0x5A});
    std::fill_n(o->state.scratchFor(cells), cells, uint8_t{2});
    return o;
  }();
  return *f;
}

void BM_FloodMemoryFloor(benchmark::State& state) {
  const floodOrder& f = floodOrderFixture();
  const std::vector<uint32_t>& positions = state.range(0) == 0 ? f.order : f.raster;
  const uint8_t* close = f.close.data();
  const uint8_t* st = f.state.data();
  const size_t fw = f.fw;
  for (auto _ : state) {
    unsigned sum = 0;
    for (const uint32_t p : positions) {
      const uint8_t* up = st + p - fw;
      const uint8_t* mid = st + p;
      const uint8_t* down = st + p + fw;
      sum += close[p] + up[-1] + up[0] + up[1] + mid[-1] + mid[1] + down[-1] + down[0] + down[1];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetLabel(state.range(0) == 0 ? "flood order" : "raster order");
  report(state);
}

void BM_EncodePng(benchmark::State& state) {
  const fixture& f = pageFixture();
  std::vector<uint8_t> png;
  printprep::cleaningWorkspace ws;
  for (auto _ : state) {
    if (!printprep::encodePng(f.cleaned, ws, &png)) state.SkipWithError("encoding failed");
    benchmark::DoNotOptimize(png.data());
  }
  report(state);
}

// The two parts of encodePng: choosing each row's filter and writing the
// filtered rows, then deflating them at level 6.
std::vector<uint8_t> filteredPage() {
  const fixture& f = pageFixture();
  std::vector<uint8_t> rows((size_t{3} * f.cleaned.width + 1) * f.cleaned.height);
  std::vector<uint8_t> zeroRow;
  (void)printprep::filterRows(f.cleaned, rows, zeroRow);
  return rows;
}

void BM_FilterRows(benchmark::State& state) {
  const fixture& f = pageFixture();
  std::vector<uint8_t> rows = filteredPage();
  std::vector<uint8_t> zeroRow;
  for (auto _ : state) {
    (void)printprep::filterRows(f.cleaned, rows, zeroRow);
    benchmark::ClobberMemory();
  }
  report(state);
}

void BM_Deflate(benchmark::State& state) {
  const std::vector<uint8_t> rows = filteredPage();
  std::vector<uint8_t> out;
  printprep::zlibContext zlib;
  for (auto _ : state) {
    out.clear();
    if (!printprep::zlibCompress(zlib, rows, 6, &out)) state.SkipWithError("compression failed");
    benchmark::DoNotOptimize(out.data());
  }
  report(state);
}

void BM_PlaceInPdf(benchmark::State& state) {
  const fixture& f = pageFixture();
  for (auto _ : state) {
    pdftest::a4Document doc(1);
    doc.newPage();
    benchmark::DoNotOptimize(doc.placeImageFile(f.cleanedPath, 20, 28.47, 555, 785.06));
    benchmark::DoNotOptimize(pdftest::documentBytes(doc));
  }
  report(state);
}

BENCHMARK(BM_DecodeJpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GraySum)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Threshold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Flood)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloodMemoryFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Deflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodePng)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlaceInPdf)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
