// The three cleaning passes on gray tables: the threshold rule, the flood's
// exact order, and the whole cleaning of small images.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "cleaning/clean.h"
#include "cleaning/flood.h"
#include "cleaning/flood_close.h"
#include "cleaning/flood_queue.h"
#include "cleaning/flood_reach.h"
#include "cleaning/flood_reference.h"
#include "cleaning/threshold.h"
#include "common/cpu.h"
#include "common/fs.h"
#include "testkit.h"

namespace printprep {
namespace {

// One workspace for the file's cleanings, reused from test to test as the
// tool reuses it from page to page.
cleaningWorkspace ws;

grayImage makeImage(uint32_t w, uint32_t h, std::vector<uint8_t> gray) { return grayImage{w, h, std::move(gray)}; }

// Among the means, 33, 129 and 253 are where dividing in double precision
// would give one lower.
TEST(Threshold, SinglePrecisionRuleIsTenEleventhsForEveryMean) {
  for (uint64_t mean = 0; mean <= 255; ++mean) {
    EXPECT_EQ(thresholdForMean(mean), 10 * mean / 11) << "mean " << mean;
  }
}

TEST(Threshold, KeepsLevelsUpToThresholdAndWhitensAbove) {
  // Mean 33 exactly (sum 33 * 8): threshold 30.
  grayImage src = makeImage(4, 2, {30, 31, 0, 29, 60, 60, 24, 30});
  canvas c{4, 2, {}};
  ASSERT_TRUE(thresholdPass(src, c, 264));
  EXPECT_EQ(c.gray, (std::vector<uint8_t>{30, 255, 0, 29, 255, 255, 24, 30}));

  // The mean rounds down: 10 and 11 give mean 10, threshold 9, both white.
  grayImage two = makeImage(2, 1, {10, 11});
  canvas c2{2, 1, {}};
  ASSERT_TRUE(thresholdPass(two, c2, 21));
  EXPECT_EQ(c2.gray, (std::vector<uint8_t>{255, 255}));
}

// Each pass checks what it takes and refuses anything else, leaving the
// canvas as it was; so does the whole cleaning.
TEST(Passes, RefuseSourcesAndCanvasesOutsideTheirPreconditions) {
  const canvas untouched{7, 7, {1, 2, 3}};
  auto expectUntouched = [&](const canvas& c) {
    EXPECT_EQ(c.width, untouched.width);
    EXPECT_EQ(c.height, untouched.height);
    EXPECT_EQ(c.gray, untouched.gray);
  };
  struct row {
    const char* what;
    grayImage source;
  };
  const row rows[] = {
      {"no columns", makeImage(0, 2, {})},
      {"no rows", makeImage(2, 0, {})},
      {"gray table shorter than 2 x 2", makeImage(2, 2, {1, 2, 3})},
      {"gray table longer than 2 x 2", makeImage(2, 2, {1, 2, 3, 4, 5})},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    canvas c = untouched;
    EXPECT_FALSE(thresholdPass(r.source, c, 0));
    expectUntouched(c);
    EXPECT_FALSE(whitenBackground(r.source, c, ws.flood));
    expectUntouched(c);
    EXPECT_FALSE(cleanImage(r.source, ws).ok());
  }
  const grayImage white = makeImage(2, 2, {255, 255, 255, 255});
  canvas c = untouched;
  EXPECT_FALSE(thresholdPass(white, c, 4 * 255 + 1)) << "a gray sum no 2 x 2 table has";
  expectUntouched(c);
  EXPECT_FALSE(whitenBackground(white, c, ws.flood)) << "a canvas of another size";
  expectUntouched(c);
}

using floodtest::referenceWhiten;

std::vector<uint8_t> whiten(const grayImage& src, std::vector<uint8_t> canvasGray) {
  canvas c{src.width, src.height, std::move(canvasGray)};
  EXPECT_TRUE(whitenBackground(src, c, ws.flood));
  return c.gray;
}

// The canvases each flood test is run with. The flood stops once it has
// taken every reached pixel the canvas does not hold white, so what the
// canvas holds decides how far it runs: to its end (nothing white) or to a
// point in its middle (the threshold's white, a few scattered pixels, one
// pixel deep inside).
struct canvasCase {
  const char* name;
  std::vector<uint8_t> gray;
};

std::vector<canvasCase> canvasesFor(const grayImage& src, uint32_t seed) {
  const size_t n = src.gray.size();
  std::vector<canvasCase> out;
  out.push_back({"nothing white", std::vector<uint8_t>(n, 1)});
  uint64_t sum = 0;
  for (uint8_t g : src.gray) sum += g;
  const uint8_t t = thresholdForMean(sum / n);
  std::vector<uint8_t> thresholded(n);
  for (size_t i = 0; i < n; ++i) thresholded[i] = src.gray[i] <= t ? src.gray[i] : 255;
  out.push_back({"thresholded", std::move(thresholded)});
  std::mt19937 rng(seed);
  std::vector<uint8_t> scattered(n, 255);
  for (auto& v : scattered) v = rng() % 23 == 0 ? 7 : 255;
  out.push_back({"scattered", std::move(scattered)});
  std::vector<uint8_t> deep(n, 255);
  deep[(src.height / 2) * size_t{src.width} + src.width / 2] = 0;
  out.push_back({"one pixel in the middle", std::move(deep)});
  return out;
}

// whitenBackground against the plain rules on src, with every canvas.
void expectPlainRules(const grayImage& src, const std::string& what, uint32_t seed) {
  for (const canvasCase& cc : canvasesFor(src, seed)) {
    EXPECT_EQ(whiten(src, cc.gray), referenceWhiten(src, cc.gray)) << what << ", canvas " << cc.name;
  }
}

// The 5 x 4 example: its threshold is 117 (sum 2585, mean 129), and the two
// background pixels (0,2) and (4,2) are taken last and stay gray.
const std::vector<uint8_t> kExample = {100, 102, 104, 101, 99,  103, 230, 20, 230, 100,
                                       98,  230, 230, 230, 105, 101, 103, 97, 100, 102};

TEST(Clean, WorkedExamplePixelForPixel) {
  grayImage src = makeImage(5, 4, kExample);
  uint64_t sum = 0;
  for (uint8_t g : kExample) sum += g;
  ASSERT_EQ(sum, 2585u);
  const canvas c = cleanImage(src, ws).value();
  const std::vector<uint8_t> want = {255, 255, 255, 255, 255, 255, 255, 20,  255, 255,
                                     98,  255, 255, 255, 105, 255, 255, 255, 255, 255};
  EXPECT_EQ(c.gray, want);
}

TEST(Flood, AllBlackImagesKeepExactlyOnePixel) {
  struct row {
    uint32_t w, h, keepX, keepY;
  };
  const row rows[] = {{2, 2, 1, 1}, {3, 3, 1, 1}, {4, 3, 2, 1}, {6, 6, 3, 3}, {5, 1, 4, 0}, {1, 5, 0, 3}};
  for (const row& r : rows) {
    grayImage src = makeImage(r.w, r.h, std::vector<uint8_t>(r.w * r.h, 0));
    const canvas c = cleanImage(src, ws).value();
    for (uint32_t y = 0; y < r.h; ++y) {
      for (uint32_t x = 0; x < r.w; ++x) {
        const uint8_t want = (x == r.keepX && y == r.keepY) ? 0 : 255;
        EXPECT_EQ(c.gray[y * r.w + x], want) << r.w << "x" << r.h << " at (" << x << "," << y << ")";
      }
    }
  }
}

TEST(Flood, SmallCases) {
  // A 1 x 1 image is taken once, has no neighbour and is not whitened.
  EXPECT_EQ(cleanImage(makeImage(1, 1, {0}), ws)->gray, std::vector<uint8_t>{0});
  EXPECT_EQ(cleanImage(makeImage(1, 1, {200}), ws)->gray, std::vector<uint8_t>{255});

  // Differences of exactly 6 join, 7 do not: in a 3 x 3 image whose centre
  // differs from its ring, the centre is whitened only in the first.
  auto ring = [](uint8_t centre) {
    std::vector<uint8_t> g(9, 50);
    g[4] = centre;
    return makeImage(3, 3, g);
  };
  const std::vector<uint8_t> start(9, 0);
  EXPECT_EQ(whiten(ring(56), start)[4], 0);  // joined, but taken last: no close neighbour left
  EXPECT_EQ(whiten(ring(57), start)[4], 0);  // never joined
  // A centre that joins keeps the last ring pixel from being left with
  // every close neighbour taken: the two sides of the limit differ.
  EXPECT_EQ(whiten(ring(56), start), referenceWhiten(ring(56), start));
  EXPECT_EQ(whiten(ring(57), start), referenceWhiten(ring(57), start));
  EXPECT_NE(whiten(ring(56), start), whiten(ring(57), start));
  // Joining is told by the ring pixels that spread into it.
  const std::vector<uint8_t> joined = whiten(ring(44), start);
  const std::vector<uint8_t> apart = whiten(ring(43), start);
  EXPECT_EQ(joined, referenceWhiten(ring(44), start));
  EXPECT_EQ(apart, referenceWhiten(ring(43), start));
  EXPECT_NE(joined, apart);

  // A border pixel far from all its neighbours is visited but not whitened.
  std::vector<uint8_t> g(16, 100);
  g[0] = 200;
  EXPECT_EQ(whiten(makeImage(4, 4, g), std::vector<uint8_t>(16, 7))[0], 7);
}

TEST(Flood, FollowsSourceLevelsNotTheCanvas) {
  // 6 x 4 of level 250 with a dark line (2,0), (2,1), (2,2) of level 20
  // running into the top border: threshold 200; the line's two upper pixels
  // are whitened, its last one keeps 20.
  std::vector<uint8_t> g(24, 250);
  g[0 * 6 + 2] = g[1 * 6 + 2] = g[2 * 6 + 2] = 20;
  const canvas c = cleanImage(makeImage(6, 4, g), ws).value();
  std::vector<uint8_t> want(24, 255);
  want[2 * 6 + 2] = 20;
  EXPECT_EQ(c.gray, want);
}

TEST(Flood, MatchesThePlainRulesOnRandomImages) {
  std::mt19937 rng(12345);
  const uint32_t sizes[][2] = {{1, 1}, {1, 7}, {9, 1}, {2, 3}, {17, 13}, {64, 48}, {3, 200}, {150, 90}};
  for (const auto& s : sizes) {
    for (int levels : {3, 9, 20}) {
      // Few distinct levels close together make long, branching floods.
      std::uniform_int_distribution<int> d(0, levels);
      std::vector<uint8_t> g(size_t{s[0]} * s[1]);
      for (auto& v : g) v = static_cast<uint8_t>(100 + 4 * d(rng));
      const grayImage src = makeImage(s[0], s[1], g);
      expectPlainRules(src, std::to_string(s[0]) + "x" + std::to_string(s[1]) + " levels " + std::to_string(levels),
                       s[0] * 31 + s[1]);
    }
  }
}

// Shapes on which the order of taking decides many pixels: fronts that run
// along corridors, meet themselves, or cross levels that join only one way.
struct shape {
  const char* name;
  uint32_t w, h;
  std::vector<uint8_t> gray;
};

// A one-pixel corridor of level 100 spiralling in from the border, between
// walls of level 200.
shape spiral(uint32_t n) {
  std::vector<uint8_t> g(size_t{n} * n, 200);
  int x0 = 0, y0 = 0, x1 = static_cast<int>(n) - 1, y1 = static_cast<int>(n) - 1;
  auto at = [&](int x, int y) -> uint8_t& { return g[static_cast<size_t>(y) * n + static_cast<size_t>(x)]; };
  while (x0 <= x1 && y0 <= y1) {
    for (int x = x0; x <= x1; ++x) at(x, y0) = 100;
    for (int y = y0; y <= y1; ++y) at(x1, y) = 100;
    for (int x = x1; x >= x0; --x) at(x, y1) = 100;
    for (int y = y1; y >= y0 + 2; --y) at(x0, y) = 100;
    x0 += 2, y0 += 2, x1 -= 2, y1 -= 2;
    if (x0 <= x1) at(x0 - 1, y0) = 100;  // the step inwards
  }
  return {"spiral", n, n, std::move(g)};
}

// A maze of one-pixel corridors (level 90 to 96, varying) carved by a
// random depth-first walk between walls of level 30, open to the border.
shape maze(uint32_t cells, uint32_t seed) {
  const uint32_t n = 2 * cells + 1;
  std::vector<uint8_t> g(size_t{n} * n, 30);
  std::mt19937 rng(seed);
  std::vector<uint8_t> seen(size_t{cells} * cells, 0);
  std::vector<std::pair<uint32_t, uint32_t>> stack = {{0, 0}};
  seen[0] = 1;
  auto open = [&](uint32_t x, uint32_t y) { g[size_t{y} * n + x] = static_cast<uint8_t>(90 + rng() % 7); };
  open(1, 1);
  while (!stack.empty()) {
    const auto [cx, cy] = stack.back();
    std::vector<std::pair<int, int>> next;
    for (const auto& [dx, dy] : {std::pair{1, 0}, std::pair{-1, 0}, std::pair{0, 1}, std::pair{0, -1}}) {
      const int nx = static_cast<int>(cx) + dx, ny = static_cast<int>(cy) + dy;
      if (nx >= 0 && ny >= 0 && nx < static_cast<int>(cells) && ny < static_cast<int>(cells) &&
          !seen[static_cast<size_t>(ny) * cells + static_cast<size_t>(nx)]) {
        next.push_back({nx, ny});
      }
    }
    if (next.empty()) {
      stack.pop_back();
      continue;
    }
    const auto [nx, ny] = next[rng() % next.size()];
    seen[static_cast<size_t>(ny) * cells + static_cast<size_t>(nx)] = 1;
    open(cx + 1 + static_cast<uint32_t>(nx), cy + 1 + static_cast<uint32_t>(ny));  // the wall between
    open(2 * static_cast<uint32_t>(nx) + 1, 2 * static_cast<uint32_t>(ny) + 1);
    stack.push_back({static_cast<uint32_t>(nx), static_cast<uint32_t>(ny)});
  }
  open(0, 1);  // entrances from the border
  open(n - 1, n - 2);
  return {"maze", n, n, std::move(g)};
}

// Checkerboard of a and b in blocks of the given size.
shape checkerboard(const char* name, uint32_t w, uint32_t h, uint32_t block, uint8_t a, uint8_t b) {
  std::vector<uint8_t> g(size_t{w} * h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) g[size_t{y} * w + x] = ((x / block + y / block) % 2) ? b : a;
  }
  return {name, w, h, std::move(g)};
}

// Level 120 with obstacles of level 10 that make the front split and meet
// itself: a closed ring, a room with one door, a comb of long teeth.
shape obstacles(uint32_t w, uint32_t h) {
  std::vector<uint8_t> g(size_t{w} * h, 120);
  auto set = [&](uint32_t x, uint32_t y) { g.at(size_t{y} * w + x) = 10; };
  for (uint32_t i = 5; i < 25; ++i) set(i, 5), set(i, 24), set(5, i), set(24, i);                     // ring
  for (uint32_t i = 0; i < 20; ++i) set(30 + i, 5), set(30 + i, 24), set(30, 5 + i), set(49, 5 + i);  // room ...
  g[size_t{24} * w + 40] = 120;                                                                       // ... with a door
  for (uint32_t x = 55; x < w - 2; x += 3) {
    for (uint32_t y = 1; y < h - 8; ++y) set(x, y);  // comb teeth from the top
  }
  return {"obstacles", w, h, std::move(g)};
}

// Random levels in a band of the given width: with a band near 6 most
// neighbours join but some do not, so fronts break up everywhere.
shape band(uint32_t w, uint32_t h, int width, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> g(size_t{w} * h);
  for (auto& v : g) v = static_cast<uint8_t>(100 + static_cast<int>(rng() % static_cast<uint32_t>(width + 1)));
  return {"band", w, h, std::move(g)};
}

// A random walk of levels along rows and columns with steps of 5 to 8:
// joins and breaks right at the distance of 6.
shape steps(uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> g(size_t{w} * h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const int base = x > 0 ? g[size_t{y} * w + x - 1] : (y > 0 ? g[size_t{y - 1} * w] : 128);
      const int step = 5 + static_cast<int>(rng() % 4);
      const int v = base + ((rng() & 1) ? step : -step);
      g[size_t{y} * w + x] = static_cast<uint8_t>(v < 40 ? v + 2 * step : (v > 215 ? v - 2 * step : v));
    }
  }
  return {"steps", w, h, std::move(g)};
}

std::vector<shape> stressShapes() {
  std::vector<shape> shapes = {spiral(31),
                               spiral(64),
                               maze(12, 1),
                               maze(40, 2),
                               checkerboard("close checkerboard", 33, 29, 1, 100, 106),
                               checkerboard("far checkerboard", 33, 29, 1, 100, 107),
                               checkerboard("close blocks", 40, 36, 3, 100, 106),
                               checkerboard("far blocks", 40, 36, 2, 100, 107),
                               obstacles(90, 40)};
  for (uint32_t len : {1u, 2u, 3u, 64u, 300u}) {
    for (uint32_t thin : {1u, 2u, 3u}) {
      shapes.push_back(band(len, thin, 7, len * 7 + thin));
      shapes.push_back(band(thin, len, 7, len * 11 + thin));
    }
  }
  for (int width : {5, 6, 7, 8, 9}) {
    shapes.push_back(band(70, 50, width, static_cast<uint32_t>(width)));
    shapes.push_back(band(200, 7, width, static_cast<uint32_t>(width) + 100));
  }
  shapes.push_back(steps(60, 45, 3));
  shapes.push_back(steps(5, 90, 4));
  return shapes;
}

TEST(Flood, MatchesThePlainRulesOnShapesThatStressOrder) {
  const std::vector<shape> shapes = stressShapes();
  for (const shape& sh : shapes) {
    const grayImage src = makeImage(sh.w, sh.h, sh.gray);
    expectPlainRules(src, std::string(sh.name) + " " + std::to_string(sh.w) + "x" + std::to_string(sh.h), sh.w + sh.h);
  }
}

// The pixels the flood reaches, found by sweeps over bit rows, are those a
// plain breadth-first search from the border finds: at widths on both
// sides of a word's 64 pixels, on the shapes above, and with the canvases
// above, with the plain kernels and the widest. A path that turns back on
// itself more often than the sweeps allow (the 64 x 64 spiral, the 81 x 81
// maze) is reported unsettled, never counted short.
TEST(FloodReach, FindsWhatTheFloodReaches) {
  std::vector<shape> shapes = stressShapes();
  for (uint32_t w : {1u, 8u, 63u, 64u, 65u, 127u, 128u, 129u, 200u}) {
    for (uint32_t h : {1u, 2u, 9u}) shapes.push_back(band(w, h, 7, w * 13 + h));
  }
  for (int width : {5, 6, 7}) shapes.push_back(band(130, 70, width, static_cast<uint32_t>(width) + 7));
  for (const shape& sh : shapes) {
    const grayImage src = makeImage(sh.w, sh.h, sh.gray);
    const size_t w = sh.w, h = sh.h, fw = w + 2;
    // The plain search.
    std::vector<uint8_t> reached(w * h, 0);
    std::vector<size_t> todo;
    for (size_t y = 0; y < h; ++y) {
      for (size_t x = 0; x < w; ++x) {
        if (x == 0 || y == 0 || x + 1 == w || y + 1 == h) reached[y * w + x] = 1, todo.push_back(y * w + x);
      }
    }
    while (!todo.empty()) {
      const size_t p = todo.back();
      todo.pop_back();
      const int px = static_cast<int>(p % w), py = static_cast<int>(p / w);
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const int nx = px + dx, ny = py + dy;
          if (nx < 0 || ny < 0 || nx >= static_cast<int>(w) || ny >= static_cast<int>(h)) continue;
          const size_t q = static_cast<size_t>(ny) * w + static_cast<size_t>(nx);
          if (!reached[q] && std::abs(int{sh.gray[q]} - int{sh.gray[p]}) <= 6) reached[q] = 1, todo.push_back(q);
        }
      }
    }
    std::vector<uint8_t> close(fw * (h + 2) + 15);  // read up to 15 bytes past the plane
    closenessPlane(src.gray.data(), w, h, close.data(), fw);
    std::vector<uint64_t> scratch(reachScratchWords(w, h)), notWhite(framedBitWords(fw, h + 2));
    const bool windsTooOften =
        (std::string(sh.name) == "spiral" && sh.w == 64) || (std::string(sh.name) == "maze" && sh.w == 81);
    for (const canvasCase& cc : canvasesFor(src, sh.w)) {
      SCOPED_TRACE(std::string(sh.name) + " " + std::to_string(w) + "x" + std::to_string(h) + ", canvas " + cc.name);
      size_t want = 0;
      for (size_t i = 0; i < w * h; ++i) want += reached[i] && cc.gray[i] != 255;
      for (const kernelSet set : {kernelSet::plain, kernelSet::avx2}) {
        limitKernels(set);
        const size_t got = reachedNotWhite(close.data(), w, h, fw, cc.gray.data(), scratch.data(), notWhite.data());
        EXPECT_EQ(got, windsTooOften ? kReachUnsettled : want) << "kernels " << static_cast<int>(set);
      }
      for (size_t y = 0; y < h + 2; ++y) {
        for (size_t x = 0; x < fw; ++x) {
          const size_t p = y * fw + x;
          const bool inside = x >= 1 && y >= 1 && x <= w && y <= h;
          const bool bit = (notWhite[p / 64] >> (p % 64)) & 1;
          ASSERT_EQ(bit, inside && cc.gray[(y - 1) * w + (x - 1)] != 255) << "cell " << x << "," << y;
        }
      }
    }
  }
}

// The planes stay within 2.7 bytes a framed pixel (and a few bytes more) at
// any shape, the sweeps' scratch included where they run: a thin image,
// which would need 56 bytes a row for the sweeps, floods without them. An
// A4 page's planes fit in the encoder's rows, so they add nothing to a
// page's memory.
TEST(Flood, PlanesStayWithinTheirBoundAtAnyShape) {
  const uint64_t shapes[][2] = {{1, 1},     {1, 100000}, {100000, 1}, {3, 5000},    {53, 900},
                                {65, 1000}, {101, 777},  {640, 480},  {2480, 3508}, {65535, 3}};
  for (const auto& s : shapes) {
    const uint64_t cells = (s[0] + 2) * (s[1] + 2);
    EXPECT_LE(floodPlaneBytes(s[0], s[1]), cells * 27 / 10 + 32) << s[0] << "x" << s[1];
  }
  EXPECT_LE(floodPlaneBytes(2480, 3508), uint64_t{3} * 2480 * 3508 + 3508);
}

// The sample pages (a JPEG, a PNG and a GIF that look like real scans)
// cleaned by the tool must equal the plain rules applied to their decoded
// gray levels: the optimised passes may never change a pixel.
TEST(Clean, SamplePagesMatchThePlainRules) {
  const std::string examples = std::string(PRINTPREP_SOURCE_DIR) + "/examples";
  testkit::tempDir d;
  for (const char* name : {"page-1.jpg", "page-2.png", "page-3.gif"}) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(testkit::readWholeFile(examples + "/" + name, &bytes).ok());
    testkit::writeFile(d / name, bytes);
    result<grayImage> src = decodeImage(bytes);
    ASSERT_TRUE(src.ok()) << src.errorMessage();
    uint64_t sum = 0;
    for (uint8_t g : src->gray) sum += g;
    canvas thresholded{src->width, src->height, {}};
    ASSERT_TRUE(thresholdPass(src.value(), thresholded, sum));
    const std::vector<uint8_t> want = referenceWhiten(src.value(), thresholded.gray);

    const canvas got = cleanImage(src.value(), ws).value();
    EXPECT_EQ(got.gray, want);
    // Some of the page is whitened by the flood and some text stays dark.
    EXPECT_NE(want, thresholded.gray);
    EXPECT_NE(std::count(want.begin(), want.end(), 255), static_cast<long>(want.size()));
  }
  // And the tool writes exactly those pixels.
  ASSERT_EQ(testkit::runPrintprep({d.path()}).exitStatus, 0);
  for (const char* name : {"page-1.jpg", "page-2.png", "page-3.gif"}) {
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(testkit::readWholeFile(examples + "/" + name, &bytes).ok());
    const canvas c = cleanImage(decodeImage(bytes).value(), ws).value();
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> gray;
    ASSERT_EQ(testkit::readCleanedGray(d / "gray3/" + std::string(name) + ".png", &w, &h, &gray), "");
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    EXPECT_EQ(gray, c.gray) << name;
  }
}

// The queue keeps first-in first-out order across its growth, and what was
// fetched ahead stays fetched: the position moves with the entries.
TEST(FloodQueue, GrowsInOrderAndKeepsTheFetchPosition) {
  std::vector<uint32_t> storage;
  floodQueue q(storage);
  const size_t start = q.capacity();
  // Wrap the ring first, so that growing has to unroll it.
  for (size_t i = 0; i < start - 10; ++i) q.push(i);
  for (size_t i = 0; i < start - 20; ++i) ASSERT_EQ(q.pop(), i);
  std::vector<uint32_t> fetched;
  q.fetchAhead(6, [&](uint32_t p) { fetched.push_back(p); });
  EXPECT_EQ(fetched, (std::vector<uint32_t>{static_cast<uint32_t>(start - 20), static_cast<uint32_t>(start - 19),
                                            static_cast<uint32_t>(start - 18), static_cast<uint32_t>(start - 17),
                                            static_cast<uint32_t>(start - 16), static_cast<uint32_t>(start - 15)}));
  uint32_t next = static_cast<uint32_t>(start - 10);
  q.ensureCapacity(start);
  for (size_t i = 0; i < start; ++i) q.push(next++);
  EXPECT_EQ(q.capacity(), 2 * start);
  EXPECT_EQ(storage.size(), 2 * start) << "the memory is the caller's, kept for the next image";
  EXPECT_EQ(q.fetchedAhead(), 6u);
  fetched.clear();
  q.fetchAhead(8, [&](uint32_t p) { fetched.push_back(p); });
  EXPECT_EQ(fetched, (std::vector<uint32_t>{static_cast<uint32_t>(start - 14), static_cast<uint32_t>(start - 13)}))
      << "only the entries not fetched before";
  for (uint32_t want = static_cast<uint32_t>(start - 20); want < next; ++want) ASSERT_EQ(q.pop(), want);
  EXPECT_TRUE(q.empty());
  // A second queue over the same storage starts with its grown size.
  floodQueue again(storage);
  EXPECT_EQ(again.capacity(), 2 * start);
}

}  // namespace
}  // namespace printprep
