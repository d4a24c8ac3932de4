// The cleaned PNG form: read back with an independent reader (chunk order,
// CRCs, IHDR fields, pixels) and the filter chosen for each row.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "cleaning/png_encode.h"
#include "testkit.h"

namespace printprep {
namespace {

testkit::rgbImage roundTrip(const canvas& c) {
  std::vector<uint8_t> png;
  encodePng(c, &png);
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
  ASSERT_EQ(w.rgb.size(), 600000u);
  EXPECT_EQ(w.rgb[3 * 123456], wide.gray[123456]);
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
              (std::vector<uint8_t>{rc.row[0], rc.row[0], rc.row[0], rc.row[1], rc.row[1], rc.row[1],
                                    rc.row[2], rc.row[2], rc.row[2], rc.row[3], rc.row[3], rc.row[3]}));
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
  // Encoded on a thread of its own, whose buffers kept for the next image
  // (about 200 MB at this width) are freed before the reading below.
  std::thread([&png] {
    const canvas c{kWidth, 1, std::vector<uint8_t>(kWidth, 128)};
    encodePng(c, &png);
  }).join();
  testkit::rgbImage im;
  ASSERT_EQ(testkit::readRgbPng(png, &im), "");
  ASSERT_EQ(im.filters, std::vector<uint8_t>{4});
  ASSERT_EQ(im.rgb.size(), size_t{3} * kWidth);
  EXPECT_EQ(std::count(im.rgb.begin(), im.rgb.end(), uint8_t{128}), std::ptrdiff_t{3} * kWidth);
}

}  // namespace
}  // namespace printprep
