// The cleaned PNG form: read back with an independent reader (chunk order,
// CRCs, IHDR fields, pixels) and the filter chosen for each row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "cleaning/png_encode.h"
#include "cleaning/workspace.h"
#include "testkit.h"

namespace printprep {
namespace {

testkit::rgbImage roundTrip(const canvas& c) {
  std::vector<uint8_t> png;
  cleaningWorkspace ws;
  EXPECT_TRUE(encodePng(c, ws, &png));
  testkit::rgbImage im;
  const std::string why = testkit::readRgbPng(png, &im);
  EXPECT_EQ(why, "");
  return im;
}

TEST(EncodePng, RoundTripsPixelsAsEqualChannels) {
  canvas c{7, 5, {}};
  for (size_t i = 0; i < 35; ++i) c.gray.push_back(static_cast<uint8_t>(i * 37 + (i % 3) * 90));
  const testkit::rgbImage im = roundTrip(c);
  ASSERT_EQ(im.width, 7u);
  ASSERT_EQ(im.height, 5u);
  for (size_t i = 0; i < 35; ++i) {
    EXPECT_EQ(im.rgb[3 * i], c.gray[i]);
    EXPECT_EQ(im.rgb[3 * i + 1], c.gray[i]);
    EXPECT_EQ(im.rgb[3 * i + 2], c.gray[i]);
  }
  // 1 x 1 and a row wider than one IDAT chunk's worth of data.
  EXPECT_EQ(roundTrip(canvas{1, 1, {42}}).rgb, (std::vector<uint8_t>{42, 42, 42}));
  canvas wide{100000, 2, std::vector<uint8_t>(200000)};
  for (size_t i = 0; i < wide.gray.size(); ++i) wide.gray[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  const testkit::rgbImage w = roundTrip(wide);
  std::vector<uint8_t> tripled;
  for (const uint8_t g : wide.gray) tripled.insert(tripled.end(), {g, g, g});
  EXPECT_TRUE(w.rgb == tripled) << "every pixel of the wide image";
}

TEST(EncodePng, RefusesACanvasThatDoesNotHoldItsSize) {
  cleaningWorkspace ws;
  std::vector<uint8_t> png;
  EXPECT_FALSE(encodePng(canvas{4, 3, std::vector<uint8_t>(11)}, ws, &png)) << "one byte short";
  EXPECT_FALSE(encodePng(canvas{4, 3, std::vector<uint8_t>(13)}, ws, &png)) << "one byte long";
  EXPECT_FALSE(encodePng(canvas{0, 3, {}}, ws, &png)) << "no columns";
  EXPECT_FALSE(encodePng(canvas{3, 0, {}}, ws, &png)) << "no rows";
  EXPECT_TRUE(encodePng(canvas{4, 3, std::vector<uint8_t>(12)}, ws, &png));
}

// The rows of a 4 x 3 canvas take 3 * 13 bytes: a buffer of any other size,
// or a canvas that does not hold its size, is refused before a byte of the
// buffer is written.
TEST(EncodePng, FilterRowsWritesOnlyABufferOfTheirSize) {
  const canvas good{4, 3, std::vector<uint8_t>(12, 200)};
  const struct {
    const char* what;
    canvas c;
    size_t outBytes;
    bool ok;
  } cases[] = {
      {"the size", good, 39, true},
      {"one byte short", good, 38, false},
      {"one byte long", good, 40, false},
      {"empty", good, 0, false},
      {"canvas one byte short", canvas{4, 3, std::vector<uint8_t>(11)}, 39, false},
      {"no pixels", canvas{0, 3, {}}, 3, true},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    std::vector<uint8_t> out(t.outBytes, 0xAB);
    std::vector<uint8_t> zeroRow;
    EXPECT_EQ(filterRows(t.c, out, zeroRow).ok(), t.ok);
    if (t.ok) {
      for (size_t y = 0; y < t.c.height; ++y) EXPECT_LE(out[y * (1 + 3 * t.c.width)], 4) << "filter type of row " << y;
    } else {
      EXPECT_EQ(std::count(out.begin(), out.end(), 0xAB), static_cast<long>(t.outBytes)) << "bytes written";
    }
  }
}

TEST(EncodePng, ChoosesFirstStrictlySmallestFilter) {
  // Row 0 (above it all zeros) is `above`, row 1 is `row`; the filter type
  // chosen for row 1, with the scores of Up, Paeth, None, Sub, Average.
  struct rowCase {
    std::vector<uint8_t> above, row;
    uint8_t want;
    const char* why;
  };
  const rowCase cases[] = {
      {{0, 0, 0, 0}, {0, 0, 0, 0}, 2, "all zero: Up wins every tie"},
      {{50, 200, 10, 90}, {50, 200, 10, 90}, 2, "Up scores 0"},
      {{100, 100, 0, 0}, {100, 0, 100, 100}, 4, "Paeth 200 < 300 for the rest"},
      {{100, 100, 100, 100}, {1, 0, 1, 0}, 0, "None 2 < Sub 4"},
      {{100, 100, 100, 100}, {1, 1, 1, 1}, 1, "Sub 1 < None 4"},
      {{20, 20, 20, 20}, {10, 15, 17, 18}, 3, "Average 0 < Sub 18"},
      {{0, 0, 0, 0}, {50, 50, 50, 50}, 4, "Paeth ties Sub at 50 and comes first"},
  };
  for (const rowCase& rc : cases) {
    canvas c{4, 2, rc.above};
    c.gray.insert(c.gray.end(), rc.row.begin(), rc.row.end());
    const testkit::rgbImage im = roundTrip(c);
    ASSERT_EQ(im.filters.size(), 2u);
    EXPECT_EQ(im.filters[1], rc.want) << rc.why;
    EXPECT_EQ(std::vector<uint8_t>(im.rgb.begin() + 12, im.rgb.end()),
              (std::vector<uint8_t>{rc.row[0], rc.row[0], rc.row[0], rc.row[1], rc.row[1], rc.row[1], rc.row[2],
                                    rc.row[2], rc.row[2], rc.row[3], rc.row[3], rc.row[3]}));
  }
  // On the first row Up equals None and Paeth equals Sub: a flat row picks
  // Paeth (10 < 40), ahead of the equal Sub.
  EXPECT_EQ(roundTrip(canvas{4, 1, {10, 10, 10, 10}}).filters[0], 4);
}

TEST(EncodePng, ScoresOfAVeryWideRowDoNotWrap) {
  // One row of 2^25 pixels of 128 (-128 as a signed byte), the row above all
  // zeros: Up and None score 128 x 2^25 = 2^32 (per gray byte), Paeth and
  // Sub 128 (only the first byte differs from its left neighbour), Average
  // about 2^31. Paeth is the choice; summed in 32 bits, Up and None would
  // score 0 and Up would be chosen.
  constexpr uint32_t kWidth = uint32_t{1} << 25;
  std::vector<uint8_t> png;
  {
    // The workspace's buffers (about 200 MB at this width) are freed before
    // the reading below.
    cleaningWorkspace ws;
    const canvas c{kWidth, 1, std::vector<uint8_t>(kWidth, 128)};
    EXPECT_TRUE(encodePng(c, ws, &png));
  }
  testkit::rgbImage im;
  ASSERT_EQ(testkit::readRgbPng(png, &im), "");
  ASSERT_EQ(im.filters, std::vector<uint8_t>{4});
  ASSERT_EQ(im.rgb.size(), size_t{3} * kWidth);
  EXPECT_EQ(std::count(im.rgb.begin(), im.rgb.end(), uint8_t{128}), std::ptrdiff_t{3} * kWidth);
}

// The filter rule applied literally to the stored RGB row (three bytes per
// pixel, the left byte three back), each candidate scored by the sum of its
// bytes read as signed: the filter type the encoder must write for row y.
uint8_t expectedFilter(const canvas& c, uint32_t y) {
  const size_t n = size_t{c.width} * 3;
  std::vector<uint8_t> cur(n), prev(n, 0);
  for (size_t i = 0; i < n; ++i) {
    cur[i] = c.gray[size_t{y} * c.width + i / 3];
    if (y > 0) prev[i] = c.gray[size_t{y - 1} * c.width + i / 3];
  }
  auto paeth = [](int a, int b, int cc) {
    const int p = a + b - cc, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - cc);
    return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : cc);
  };
  auto score = [&](int type) {
    uint64_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
      const int a = i >= 3 ? cur[i - 3] : 0, b = prev[i], cc = i >= 3 ? prev[i - 3] : 0;
      const int pred[5] = {0, a, b, (a + b) / 2, paeth(a, b, cc)};
      sum += static_cast<uint64_t>(std::abs(static_cast<int8_t>(static_cast<uint8_t>(cur[i] - pred[type]))));
    }
    return sum;
  };
  int best = 2;  // Up, Paeth, None, Sub, Average; ties go to the earlier
  for (int type : {2, 4, 0, 1, 3}) {
    if (score(type) < score(best)) best = type;
  }
  return static_cast<uint8_t>(best);
}

TEST(EncodePng, FilterOfEveryRowFollowsTheRuleAtAnyWidth) {
  std::mt19937 rng(5);
  for (uint32_t w : {1u, 2u, 31u, 32u, 33u, 34u, 64u, 65u, 97u, 300u}) {
    // Noise, ramps, sparse dark marks on white, black and white, and a flat
    // gray with small noise: each favours a different filter.
    for (int kind = 0; kind < 5; ++kind) {
      canvas c{w, 6, std::vector<uint8_t>(size_t{w} * 6)};
      for (size_t i = 0; i < c.gray.size(); ++i) {
        const uint32_t r = static_cast<uint32_t>(rng());
        const uint8_t values[5] = {static_cast<uint8_t>(r), static_cast<uint8_t>(i * 3 + r % 3),
                                   static_cast<uint8_t>(r % 10 ? 255 : r >> 8), static_cast<uint8_t>(r & 1 ? 0 : 255),
                                   static_cast<uint8_t>(124 + r % 9)};
        c.gray[i] = values[kind];
      }
      const testkit::rgbImage im = roundTrip(c);
      ASSERT_EQ(im.filters.size(), 6u);
      for (uint32_t y = 0; y < 6; ++y) {
        EXPECT_EQ(im.filters[y], expectedFilter(c, y)) << "width " << w << " kind " << kind << " row " << y;
      }
      for (size_t i = 0; i < c.gray.size(); ++i) {
        ASSERT_EQ(im.rgb[3 * i], c.gray[i]) << "width " << w << " kind " << kind << " pixel " << i;
        ASSERT_EQ(im.rgb[3 * i + 2], c.gray[i]) << "width " << w << " kind " << kind << " pixel " << i;
      }
    }
  }
}

}  // namespace
}  // namespace printprep
