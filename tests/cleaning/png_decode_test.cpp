// PNG decoding: acceptance rules on small files built here, gray levels
// against the colour rules worked out independently, filters and Adam7
// against plain encodings of the same pixels, and the PngSuite when present.
#include <gtest/gtest.h>

#include <libdeflate.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cleaning/clean.h"
#include "cleaning/image.h"
#include "cleaning/png_decode.h"
#include "cleaning/workspace.h"
#include "estimate_check.h"
#include "testkit.h"

namespace printprep {
namespace {

using bytes = std::vector<uint8_t>;

using testkit::zlibOf;

struct chunk {
  std::string type;
  bytes data;
};

bytes pngOf(const std::vector<chunk>& chunks) {
  bytes png = testkit::pngSignature();
  for (const chunk& c : chunks) testkit::appendChunk(png, c.type, c.data);
  return png;
}

bytes concat(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- An independent encoder: samples -> packed rows -> filters -> Adam7 ----

struct rawImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t depth = 8;
  uint8_t colour = 0;
  std::vector<uint32_t> samples;  // channels per pixel, row-major
};

uint32_t channels(uint8_t colour) {
  switch (colour) {
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 1;
  }
}

bytes packRow(const rawImage& im, const std::vector<uint32_t>& rowSamples) {
  bytes out;
  if (im.depth == 16) {
    for (uint32_t s : rowSamples) {
      out.push_back(static_cast<uint8_t>(s >> 8));
      out.push_back(static_cast<uint8_t>(s));
    }
  } else if (im.depth == 8) {
    for (uint32_t s : rowSamples) out.push_back(static_cast<uint8_t>(s));
  } else {
    out.assign((rowSamples.size() * im.depth + 7) / 8, 0);
    for (size_t i = 0; i < rowSamples.size(); ++i) {
      const size_t bit = i * im.depth;
      out[bit / 8] = static_cast<uint8_t>(out[bit / 8] | (rowSamples[i] << (8 - im.depth - bit % 8)));
    }
  }
  return out;
}

uint8_t paethPredictor(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  if (pb <= pc) return static_cast<uint8_t>(b);
  return static_cast<uint8_t>(c);
}

// One row with its filter type byte in front; prev is the row above (empty
// for the first row of a pass).
bytes filterRow(const bytes& row, const bytes& prev, size_t bpp, uint8_t type) {
  bytes out{type};
  for (size_t i = 0; i < row.size(); ++i) {
    const int a = i >= bpp ? row[i - bpp] : 0;
    const int b = prev.empty() ? 0 : prev[i];
    const int c = (!prev.empty() && i >= bpp) ? prev[i - bpp] : 0;
    int pred = 0;
    switch (type) {
      case 1: pred = a; break;
      case 2: pred = b; break;
      case 3: pred = (a + b) / 2; break;
      case 4: pred = paethPredictor(a, b, c); break;
      default: break;
    }
    out.push_back(static_cast<uint8_t>(row[i] - pred));
  }
  return out;
}

// Rows of the sub-image (x0 + i*dx, y0 + j*dy), filtered, appended to out.
// filter -1 cycles through the five types row by row.
void appendRows(const rawImage& im, uint32_t x0, uint32_t y0, uint32_t dx, uint32_t dy, int filter, size_t* rowCounter,
                bytes* out) {
  const uint32_t ch = channels(im.colour);
  const size_t bpp = std::max<size_t>(1, ch * im.depth / 8);
  bytes prev;
  for (uint32_t y = y0; y < im.height; y += dy) {
    std::vector<uint32_t> rowSamples;
    for (uint32_t x = x0; x < im.width; x += dx) {
      for (uint32_t c = 0; c < ch; ++c) rowSamples.push_back(im.samples[(size_t{y} * im.width + x) * ch + c]);
    }
    if (rowSamples.empty()) return;  // empty passes have no rows at all
    const bytes row = packRow(im, rowSamples);
    const uint8_t type = static_cast<uint8_t>(filter >= 0 ? filter : static_cast<int>((*rowCounter)++ % 5));
    const bytes f = filterRow(row, prev, bpp, type);
    out->insert(out->end(), f.begin(), f.end());
    prev = row;
  }
}

bytes filteredData(const rawImage& im, bool adam7, int filter) {
  bytes out;
  size_t counter = 0;
  if (!adam7) {
    appendRows(im, 0, 0, 1, 1, filter, &counter, &out);
  } else {
    const uint32_t passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                   {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    for (const auto& p : passes) appendRows(im, p[0], p[1], p[2], p[3], filter, &counter, &out);
  }
  return out;
}

bytes encode(const rawImage& im, bool adam7, int filter, const std::vector<chunk>& extra = {}) {
  std::vector<chunk> chunks{{"IHDR", testkit::ihdrData(im.width, im.height, im.depth, im.colour, adam7 ? 1 : 0)}};
  chunks.insert(chunks.end(), extra.begin(), extra.end());
  chunks.push_back({"IDAT", zlibOf(filteredData(im, adam7, filter))});
  chunks.push_back({"IEND", {}});
  return pngOf(chunks);
}

// The gray level our colour rules give a pixel, worked out from the
// samples: 16-bit channels (8-bit ones widened by 257, low depths first
// scaled to 8 bits), premultiplied by alpha, summed, divided by 768.
uint8_t expectedGray(const rawImage& im, const uint32_t* s) {
  const uint64_t depthMax = (uint64_t{1} << im.depth) - 1;
  auto to16 = [&](uint32_t v) -> uint64_t {
    if (im.depth == 16) return v;
    return uint64_t{v} * (255 / depthMax) * 257;
  };
  uint64_t r = 0, g = 0, b = 0, a = 65535;
  switch (im.colour) {
    case 0: r = g = b = to16(s[0]); break;
    case 2: r = to16(s[0]), g = to16(s[1]), b = to16(s[2]); break;
    case 4: r = g = b = to16(s[0]), a = to16(s[1]); break;
    case 6: r = to16(s[0]), g = to16(s[1]), b = to16(s[2]), a = to16(s[3]); break;
    default: ADD_FAILURE();
  }
  if (im.depth == 8) {
    // 8-bit alpha: c becomes 257 * c8 * a8 / 255.
    const uint64_t a8 = a / 257;
    r = 257 * (r / 257) * a8 / 255, g = 257 * (g / 257) * a8 / 255, b = 257 * (b / 257) * a8 / 255;
  } else {
    r = r * a / 65535, g = g * a / 65535, b = b * a / 65535;
  }
  return static_cast<uint8_t>((r + g + b) / 768);
}

uint32_t lcg(uint32_t* state) {
  *state = *state * 1664525u + 1013904223u;
  return *state >> 8;
}

rawImage randomImage(uint32_t w, uint32_t h, uint8_t depth, uint8_t colour, uint32_t seed) {
  rawImage im{w, h, depth, colour, {}};
  const uint32_t mask = depth == 16 ? 0xFFFF : (1u << depth) - 1;
  for (size_t i = 0; i < size_t{w} * h * channels(colour); ++i) {
    // Mostly smooth with jumps, so every filter sees carries and wraps.
    const uint32_t v = (i % 7 == 0) ? lcg(&seed) : static_cast<uint32_t>(i * 37 + seed % 11);
    im.samples.push_back(v & mask);
  }
  // Extremes somewhere in every image: 0 and the maximum of each sample.
  im.samples[0] = 0;
  im.samples.back() = mask;
  return im;
}

std::vector<uint8_t> expectedGrays(const rawImage& im) {
  std::vector<uint8_t> out;
  const uint32_t ch = channels(im.colour);
  for (size_t i = 0; i < size_t{im.width} * im.height; ++i) out.push_back(expectedGray(im, &im.samples[i * ch]));
  return out;
}

std::vector<uint8_t> decodeOk(const bytes& png) {
  result<grayImage> r = decodePng(png);
  EXPECT_TRUE(r.ok()) << r.errorMessage();
  if (!r.ok()) return {};
  EXPECT_EQ(r->gray.size(), size_t{r->width} * r->height);
  return r->gray;
}

// ---- Colour rules ----

struct kind {
  uint8_t colour, depth;
};
const kind kKinds[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
// Sizes that leave Adam7 passes empty or ragged.
const uint32_t kSizes[][2] = {{1, 1}, {3, 2}, {9, 7}, {17, 11}};

TEST(PngDecode, EveryColourTypeDepthFilterAndInterlaceGivesTheRuleGray) {
  uint32_t seed = 1;
  for (const kind& k : kKinds) {
    for (const auto& s : kSizes) {
      const rawImage im = randomImage(s[0], s[1], k.depth, k.colour, seed++);
      const std::vector<uint8_t> want = expectedGrays(im);
      SCOPED_TRACE(testing::Message() << "colour " << int{k.colour} << " depth " << int{k.depth} << " size " << s[0]
                                      << "x" << s[1]);
      for (int filter = -1; filter <= 4; ++filter) {
        SCOPED_TRACE(testing::Message() << "filter " << filter);
        EXPECT_EQ(decodeOk(encode(im, false, filter)), want);
        EXPECT_EQ(decodeOk(encode(im, true, filter)), want);
      }
    }
  }
}

// Telling pixels of every kind, each row one small file: the colour rules,
// the widening of low depths, transparency keys compared with raw samples,
// and palettes grown by tRNS or read beyond their end.
TEST(PngDecode, TellingGrayLevels) {
  // Two entries: white and (255, 2, 0). The tRNS of three bytes gives white
  // alpha 128, keeps entry 1 opaque and adds a black entry 2 with alpha 200.
  const bytes plte = {255, 255, 255, 255, 2, 0};
  const bytes trns = {128, 255, 200};
  struct row {
    const char* what;
    rawImage im;
    std::vector<chunk> extra;  // between IHDR and IDAT
    std::vector<uint8_t> gray;
    bool adam7 = false;
  };
  std::vector<row> rows = {
      {"opaque 8-bit colours: (255,2,0) is 86, (255,0,0) is 85, neutrals keep their value",
       {4, 1, 8, 2, {255, 2, 0, 255, 0, 0, 7, 7, 7, 255, 255, 255}},
       {},
       {86, 85, 7, 255}},
      {"opaque 8-bit gray keeps its value", {3, 1, 8, 0, {0, 128, 255}}, {}, {0, 128, 255}},
      {"white with alpha 128 is 128; alpha 0 is black whatever the colour",
       {3, 1, 8, 6, {255, 255, 255, 128, 255, 255, 255, 0, 10, 20, 30, 255}},
       {},
       {128, 0, 20}},
      {"gray with alpha", {2, 1, 8, 4, {255, 128, 200, 0}}, {}, {128, 0}},
      {"16-bit gray gives its high byte", {3, 1, 16, 0, {0x80FF, 0x00FF, 0xFF00}}, {}, {128, 0, 255}},
      {"16-bit colour sums the 16-bit channels", {1, 1, 16, 2, {0xFFFF, 0x0000, 0x0100}}, {}, {85}},
      {"1-bit gray widens by 255", {2, 1, 1, 0, {0, 1}}, {}, {0, 255}},
      {"2-bit gray widens by 85", {4, 1, 2, 0, {0, 1, 2, 3}}, {}, {0, 85, 170, 255}},
      {"4-bit gray widens by 17", {3, 1, 4, 0, {1, 9, 15}}, {}, {17, 153, 255}},

      // Only the key's low byte counts at 8 bits: 0x0105 keys sample 5.
      {"key, 8-bit gray", {3, 1, 8, 0, {5, 6, 1}}, {{"tRNS", {0x01, 0x05}}}, {0, 6, 1}},
      // The raw 4-bit sample 3 is keyed, not its widened value 51.
      {"key, 4-bit gray", {3, 1, 4, 0, {3, 4, 15}}, {{"tRNS", {0x00, 0x03}}}, {0, 68, 255}},
      {"key, 4-bit gray, equal to a widened value", {2, 1, 4, 0, {3, 15}}, {{"tRNS", {0x00, 0x33}}}, {51, 255}},
      {"key, 1-bit gray", {2, 1, 1, 0, {1, 0}}, {{"tRNS", {0x00, 0x01}}}, {0, 0}},
      {"key, 16-bit gray compares all 16 bits", {2, 1, 16, 0, {0x0105, 0xFF05}}, {{"tRNS", {0x01, 0x05}}}, {0, 255}},
      {"key, 16-bit gray, not keyed", {2, 1, 16, 0, {0xFF05, 0x0105}}, {{"tRNS", {0x00, 0x05}}}, {255, 1}},
      {"key, 8-bit colour",
       {3, 1, 8, 2, {10, 20, 30, 10, 20, 31, 255, 255, 255}},
       {{"tRNS", {0xAB, 10, 0xCD, 20, 0xEF, 30}}},
       {0, 20, 255}},
      {"key, 16-bit colour",
       {2, 1, 16, 2, {0x1000, 0x2000, 0x3000, 0x1000, 0x2000, 0x3001}},
       {{"tRNS", {0x10, 0x00, 0x20, 0x00, 0x30, 0x00}}},
       {0, 32}},

      // Index 3 lies beyond the table and reads as opaque black.
      {"palette grown by tRNS", {4, 1, 2, 3, {0, 1, 2, 3}}, {{"PLTE", plte}, {"tRNS", trns}}, {128, 86, 0, 0}},
      {"palette without tRNS", {4, 1, 2, 3, {0, 1, 2, 3}}, {{"PLTE", plte}}, {255, 86, 0, 0}},
      {"8-bit indices up to 255 against 2 entries", {3, 1, 8, 3, {1, 0, 255}}, {{"PLTE", plte}}, {86, 255, 0}},
      // Packed indices are unpacked from the high bits first.
      {"1-bit indices, Adam7",
       {9, 1, 1, 3, {1, 0, 0, 1, 1, 1, 0, 0, 1}},
       {{"PLTE", plte}},
       {86, 255, 255, 86, 86, 86, 255, 255, 86},
       true},
      {"4-bit indices", {3, 1, 4, 3, {1, 15, 0}}, {{"PLTE", plte}}, {86, 0, 255}},
  };
  // A full 256-entry palette: every index is its own gray.
  row full{"256-entry palette, Adam7", {16, 16, 8, 3, {}}, {{"PLTE", {}}}, {}, true};
  for (uint32_t i = 0; i < 256; ++i) {
    full.extra[0].data.insert(full.extra[0].data.end(), 3, static_cast<uint8_t>(i));
    full.im.samples.push_back(255 - i);
    full.gray.push_back(static_cast<uint8_t>(255 - i));
  }
  rows.push_back(full);
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(decodeOk(encode(r.im, r.adam7, r.adam7 ? -1 : 0, r.extra)), r.gray);
  }
}

// ---- Acceptance ----

// A 2 x 2 8-bit gray image's IDAT payload.
bytes goodIdat() { return zlibOf({0, 10, 20, 0, 30, 40}); }

struct fileCase {
  std::string what;
  bytes png;
  std::optional<pngError> refusal;  // none: accepted
};

std::vector<fileCase> acceptanceCases() {
  const bytes ihdr = testkit::ihdrData(2, 2, 8, 0);
  const bytes idat = goodIdat();
  const bytes ihdrRgb = testkit::ihdrData(2, 2, 8, 2);
  const bytes idatRgb = zlibOf({0, 1, 2, 3, 4, 5, 6, 0, 7, 8, 9, 10, 11, 12});
  const bytes ihdrPal = testkit::ihdrData(2, 2, 8, 3);
  const bytes plte2 = {0, 0, 0, 255, 255, 255};
  const bytes idatPal = zlibOf({0, 0, 1, 0, 1, 0});
  auto ihdrWith = [&](size_t at, uint8_t v) {
    bytes d = ihdr;
    d[at] = v;
    return d;
  };
  bytes idatFirstHalf(idat.begin(), idat.begin() + 5), idatSecondHalf(idat.begin() + 5, idat.end());
  bytes damagedZlib = idat;
  damagedZlib[1] ^= 0xFF;  // header check bits
  bytes plte257(3 * 257, 0), trns257(257, 255);

  std::vector<fileCase> cases = {
      {"minimal gray image", pngOf({{"IHDR", ihdr}, {"IDAT", idat}, {"IEND", {}}}), std::nullopt},
      {"bytes after IEND are ignored", concat(pngOf({{"IHDR", ihdr}, {"IDAT", idat}, {"IEND", {}}}), {1, 2, 3}),
       std::nullopt},
      {"ancillary and unknown chunks are skipped",
       pngOf({{"IHDR", ihdr},
              {"gAMA", {0, 0, 0xB1, 0x8F}},
              {"zzZz", {1}},
              {"IDAT", idat},
              {"tEXt", {'a', 0}},
              {"IEND", {}}}),
       std::nullopt},
      {"image data split over IDAT chunks, one of them empty",
       pngOf({{"IHDR", ihdr}, {"IDAT", idatFirstHalf}, {"IDAT", {}}, {"IDAT", idatSecondHalf}, {"IEND", {}}}),
       std::nullopt},
      {"bytes after the zlib stream inside IDAT are ignored",
       pngOf({{"IHDR", ihdr}, {"IDAT", concat(idat, {9, 9, 9})}, {"IEND", {}}}), std::nullopt},
      {"PLTE in a truecolour image is ignored",
       pngOf({{"IHDR", ihdrRgb}, {"PLTE", plte2}, {"tRNS", {0, 1, 0, 2, 0, 3}}, {"IDAT", idatRgb}, {"IEND", {}}}),
       std::nullopt},
      {"palette image with a shorter tRNS",
       pngOf({{"IHDR", ihdrPal}, {"PLTE", plte2}, {"tRNS", {7}}, {"IDAT", idatPal}, {"IEND", {}}}), std::nullopt},
      {"palette image with an empty tRNS",
       pngOf({{"IHDR", ihdrPal}, {"PLTE", plte2}, {"tRNS", {}}, {"IDAT", idatPal}, {"IEND", {}}}), std::nullopt},
      {"tRNS of 256 bytes, longer than the palette",
       pngOf({{"IHDR", ihdrPal}, {"PLTE", plte2}, {"tRNS", bytes(256, 9)}, {"IDAT", idatPal}, {"IEND", {}}}),
       std::nullopt},

      {"empty file", {}, pngError::truncated},
      {"signature only", testkit::pngSignature(), pngError::truncated},
      {"damaged signature", concat({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0B}, bytes(40, 0)),
       pngError::badSignature},
      {"IEND missing", pngOf({{"IHDR", ihdr}, {"IDAT", idat}}), pngError::truncated},
      {"IDAT missing", pngOf({{"IHDR", ihdr}, {"IEND", {}}}), pngError::noImageData},
      {"IHDR not first", pngOf({{"gAMA", {0, 0, 0xB1, 0x8F}}, {"IHDR", ihdr}, {"IDAT", idat}, {"IEND", {}}}),
       pngError::badChunkOrder},
      {"IHDR of 14 bytes", pngOf({{"IHDR", concat(ihdr, {0})}, {"IDAT", idat}, {"IEND", {}}}), pngError::badHeader},
      {"second IHDR", pngOf({{"IHDR", ihdr}, {"IHDR", ihdr}, {"IDAT", idat}, {"IEND", {}}}), pngError::badChunkOrder},
      {"width 0", pngOf({{"IHDR", testkit::ihdrData(0, 2, 8, 0)}, {"IDAT", zlibOf({0, 0})}, {"IEND", {}}}),
       pngError::badHeader},
      {"height 0", pngOf({{"IHDR", testkit::ihdrData(2, 0, 8, 0)}, {"IDAT", zlibOf({})}, {"IEND", {}}}),
       pngError::badHeader},
      {"width of 2^31", pngOf({{"IHDR", testkit::ihdrData(0x80000000u, 1, 1, 0)}, {"IDAT", idat}, {"IEND", {}}}),
       pngError::badHeader},
      {"100000 x 100000 fails without allocating",
       pngOf({{"IHDR", testkit::ihdrData(100000, 100000, 8, 0)}, {"IDAT", idat}, {"IEND", {}}}), pngError::tooLarge},
      {"compression method 1", pngOf({{"IHDR", ihdrWith(10, 1)}, {"IDAT", idat}, {"IEND", {}}}), pngError::badMethod},
      {"filter method 1", pngOf({{"IHDR", ihdrWith(11, 1)}, {"IDAT", idat}, {"IEND", {}}}), pngError::badMethod},
      {"interlace method 2", pngOf({{"IHDR", ihdrWith(12, 2)}, {"IDAT", idat}, {"IEND", {}}}), pngError::badMethod},
      {"filter type 5 in a row", pngOf({{"IHDR", ihdr}, {"IDAT", zlibOf({0, 1, 2, 5, 3, 4})}, {"IEND", {}}}),
       pngError::badFilter},
      {"image data one byte short", pngOf({{"IHDR", ihdr}, {"IDAT", zlibOf({0, 1, 2, 0, 3})}, {"IEND", {}}}),
       pngError::badImageData},
      {"image data one byte long", pngOf({{"IHDR", ihdr}, {"IDAT", zlibOf({0, 1, 2, 0, 3, 4, 0})}, {"IEND", {}}}),
       pngError::badImageData},
      {"Adam7 image with data sized for a plain one", pngOf({{"IHDR", ihdrWith(12, 1)}, {"IDAT", idat}, {"IEND", {}}}),
       pngError::badImageData},
      // 10000 x 10000 gray needs 100 MB of rows; no deflate stream of a few
      // bytes inflates to that, so it is refused before the rows are had.
      {"image data far too short for IHDR's size",
       pngOf({{"IHDR", testkit::ihdrData(10000, 10000, 8, 0)}, {"IDAT", idat}, {"IEND", {}}}), pngError::badImageData},
      {"damaged zlib stream", pngOf({{"IHDR", ihdr}, {"IDAT", damagedZlib}, {"IEND", {}}}), pngError::badImageData},
      {"truncated zlib stream", pngOf({{"IHDR", ihdr}, {"IDAT", idatFirstHalf}, {"IEND", {}}}), pngError::badImageData},
      {"IDAT chunks not consecutive",
       pngOf({{"IHDR", ihdr}, {"IDAT", idatFirstHalf}, {"tEXt", {'a', 0}}, {"IDAT", idatSecondHalf}, {"IEND", {}}}),
       pngError::badChunkOrder},
      {"PLTE in a gray image", pngOf({{"IHDR", ihdr}, {"PLTE", plte2}, {"IDAT", idat}, {"IEND", {}}}),
       pngError::badPalette},
      {"PLTE in a gray image with alpha",
       pngOf({{"IHDR", testkit::ihdrData(1, 1, 8, 4)}, {"PLTE", plte2}, {"IDAT", zlibOf({0, 1, 2})}, {"IEND", {}}}),
       pngError::badPalette},
      {"palette image without PLTE", pngOf({{"IHDR", ihdrPal}, {"IDAT", idatPal}, {"IEND", {}}}),
       pngError::badChunkOrder},
      {"PLTE after IDAT", pngOf({{"IHDR", ihdrPal}, {"IDAT", idatPal}, {"PLTE", plte2}, {"IEND", {}}}),
       pngError::badChunkOrder},
      {"two PLTE", pngOf({{"IHDR", ihdrPal}, {"PLTE", plte2}, {"PLTE", plte2}, {"IDAT", idatPal}, {"IEND", {}}}),
       pngError::badChunkOrder},
      {"PLTE length not a multiple of 3",
       pngOf({{"IHDR", ihdrPal}, {"PLTE", {0, 0, 0, 255}}, {"IDAT", idatPal}, {"IEND", {}}}), pngError::badPalette},
      {"empty PLTE", pngOf({{"IHDR", ihdrPal}, {"PLTE", {}}, {"IDAT", idatPal}, {"IEND", {}}}), pngError::badPalette},
      {"PLTE of 257 entries", pngOf({{"IHDR", ihdrPal}, {"PLTE", plte257}, {"IDAT", idatPal}, {"IEND", {}}}),
       pngError::badPalette},
      {"malformed PLTE in a truecolour image",
       pngOf({{"IHDR", ihdrRgb}, {"PLTE", {1, 2}}, {"IDAT", idatRgb}, {"IEND", {}}}), pngError::badPalette},
      {"PLTE longer than 2^depth",
       pngOf({{"IHDR", testkit::ihdrData(2, 2, 1, 3)},
              {"PLTE", bytes(9, 0)},
              {"IDAT", zlibOf({0, 0, 0, 0})},
              {"IEND", {}}}),
       pngError::badPalette},
      {"tRNS before PLTE", pngOf({{"IHDR", ihdrPal}, {"tRNS", {1}}, {"PLTE", plte2}, {"IDAT", idatPal}, {"IEND", {}}}),
       pngError::badChunkOrder},
      {"PLTE after tRNS in a truecolour image",
       pngOf({{"IHDR", ihdrRgb}, {"tRNS", {0, 1, 0, 2, 0, 3}}, {"PLTE", plte2}, {"IDAT", idatRgb}, {"IEND", {}}}),
       pngError::badChunkOrder},
      {"tRNS after IDAT", pngOf({{"IHDR", ihdr}, {"IDAT", idat}, {"tRNS", {0, 1}}, {"IEND", {}}}),
       pngError::badChunkOrder},
      {"two tRNS", pngOf({{"IHDR", ihdr}, {"tRNS", {0, 1}}, {"tRNS", {0, 1}}, {"IDAT", idat}, {"IEND", {}}}),
       pngError::badChunkOrder},
      {"tRNS of 257 bytes",
       pngOf({{"IHDR", ihdrPal}, {"PLTE", plte2}, {"tRNS", trns257}, {"IDAT", idatPal}, {"IEND", {}}}),
       pngError::badTransparency},
      {"gray tRNS of 1 byte", pngOf({{"IHDR", ihdr}, {"tRNS", {1}}, {"IDAT", idat}, {"IEND", {}}}),
       pngError::badTransparency},
      {"gray tRNS of 6 bytes", pngOf({{"IHDR", ihdr}, {"tRNS", bytes(6, 0)}, {"IDAT", idat}, {"IEND", {}}}),
       pngError::badTransparency},
      {"truecolour tRNS of 2 bytes", pngOf({{"IHDR", ihdrRgb}, {"tRNS", {0, 1}}, {"IDAT", idatRgb}, {"IEND", {}}}),
       pngError::badTransparency},
      {"tRNS in gray with alpha",
       pngOf({{"IHDR", testkit::ihdrData(1, 1, 8, 4)}, {"tRNS", {0, 1}}, {"IDAT", zlibOf({0, 1, 2})}, {"IEND", {}}}),
       pngError::badTransparency},
      {"tRNS in truecolour with alpha",
       pngOf({{"IHDR", testkit::ihdrData(1, 1, 8, 6)},
              {"tRNS", bytes(6, 0)},
              {"IDAT", zlibOf({0, 1, 2, 3, 4})},
              {"IEND", {}}}),
       pngError::badTransparency},
  };
  // Colour types and depths outside the standard pairs.
  const uint8_t badPairs[][2] = {{0, 3}, {0, 32}, {1, 8}, {2, 1}, {2, 4}, {3, 16},
                                 {4, 4}, {5, 8},  {6, 1}, {7, 8}, {2, 0}, {0, 0}};
  for (const auto& p : badPairs) {
    cases.push_back({"colour type " + std::to_string(p[0]) + " with depth " + std::to_string(p[1]),
                     pngOf({{"IHDR", testkit::ihdrData(2, 2, p[1], p[0])}, {"IDAT", idat}, {"IEND", {}}}),
                     pngError::badColourType});
  }
  return cases;
}

TEST(PngDecode, AcceptanceRules) {
  for (const fileCase& c : acceptanceCases()) {
    result<grayImage> r = decodePng(c.png);
    EXPECT_EQ(r.ok(), !c.refusal.has_value()) << c.what << ": " << r.errorMessage();
    EXPECT_EQ(r.reason<pngError>(), c.refusal) << c.what << ": " << r.errorMessage();
  }
}

// The header reader that the size peek and the memory estimate use refuses
// only what decoding refuses, for the same reason, and reads the size of
// every file decoding accepts.
TEST(PngDecode, HeaderReaderAgreesWithTheDecoder) {
  // The peek is asked of files before their memory is charged: a lack of
  // memory there gives no size rather than a throw.
  static_assert(noexcept(peekImageSize(std::span<const uint8_t>())));
  for (const fileCase& c : acceptanceCases()) {
    SCOPED_TRACE(c.what);
    const result<pngHeader> header = readPngHeader(c.png);
    const result<grayImage> decoded = decodePng(c.png);
    if (!header) {
      EXPECT_EQ(header.reason<pngError>(), decoded.reason<pngError>()) << header.errorMessage();
      continue;
    }
    if (!decoded) continue;  // refused after the header
    EXPECT_EQ(header->width, decoded->width);
    EXPECT_EQ(header->height, decoded->height);
    EXPECT_EQ(peekImageSize(c.png).width, decoded->width);
    EXPECT_EQ(peekImageSize(c.png).height, decoded->height);
  }
}

// The memory estimate bounds what cleaning takes for every file the tables
// accept: the hand-made odd ones, and every colour type, depth and
// interlacing.
TEST(PngDecode, EstimateBoundsThePeakOfEveryAcceptedFile) {
  if (const auto why = estimatecheck::whyUnmeasurable()) GTEST_SKIP() << *why;
  testkit::tempDir d;
  for (const fileCase& c : acceptanceCases()) {
    SCOPED_TRACE(c.what);
    if (!c.refusal) estimatecheck::expectEstimateBoundsPeak(d, c.png);
  }
  uint32_t seed = 1;
  for (const kind& k : kKinds) {
    for (const auto& s : kSizes) {
      const rawImage im = randomImage(s[0], s[1], k.depth, k.colour, seed++);
      SCOPED_TRACE(testing::Message() << "colour " << int{k.colour} << " depth " << int{k.depth} << " size " << s[0]
                                      << "x" << s[1]);
      for (bool adam7 : {false, true}) estimatecheck::expectEstimateBoundsPeak(d, encode(im, adam7, -1));
    }
  }
}

// Image data that cannot inflate to the rows IHDR implies is refused before
// the rows (16384 x 16384 gray: 268 MB) are had from the workspace.
TEST(PngDecode, ImageDataTooShortForIhdrIsRefusedBeforeTheRowsAreHad) {
  cleaningWorkspace ws;
  const bytes png =
      pngOf({{"IHDR", testkit::ihdrData(16384, 16384, 8, 0)}, {"IDAT", zlibOf(bytes(1000, 0))}, {"IEND", {}}});
  EXPECT_EQ(decodePng(png, ws).reason<pngError>(), pngError::badImageData);
  EXPECT_EQ(ws.rows.data(), nullptr);
}

// An inflater that cannot get its memory is a lack of memory, not bad
// image data: the page is then tried again when more memory is free.
TEST(PngDecode, InflaterWithoutMemoryIsALackOfMemory) {
  const bytes png = pngOf({{"IHDR", testkit::ihdrData(2, 2, 8, 0)}, {"IDAT", goodIdat()}, {"IEND", {}}});
  cleaningWorkspace ws;  // its decompressor is made at the first inflate
  ws.fileBytes = png;
  libdeflate_set_memory_allocator([](size_t) -> void* { return nullptr; }, std::free);
  const result<grayImage> decoded = decodePng(png, ws);
  auto prepared = prepareCleaned(ws);
  libdeflate_set_memory_allocator(std::malloc, std::free);
  EXPECT_EQ(decoded.reason<resourceError>(), resourceError::outOfMemory) << decoded.errorMessage();
  const auto* failed = std::get_if<cleaningFailure>(&prepared);
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed->memoryShort) << failed->reason.message;
  EXPECT_TRUE(decodePng(png, ws).ok());
}

TEST(PngDecode, ChunkWhoseLengthRunsPastTheEndFails) {
  bytes png = pngOf({{"IHDR", testkit::ihdrData(2, 2, 8, 0)}, {"IDAT", goodIdat()}, {"IEND", {}}});
  // Raise the IDAT length (which starts right after signature + IHDR) past
  // the end of the file; and above the largest length PNG allows.
  const size_t idatAt = 8 + 12 + 13;
  const std::pair<uint8_t, pngError> cases[] = {{0x00, pngError::truncated}, {0xFF, pngError::badChunkLength}};
  for (const auto& [top, reason] : cases) {
    bytes bad = png;
    bad[idatAt] = top;
    bad[idatAt + 2] = 0xFF;
    EXPECT_EQ(decodePng(bad).reason<pngError>(), reason) << "length starting " << int{top};
  }
}

TEST(PngDecode, OneWrongCrcInAnyChunkFails) {
  const bytes idat = goodIdat();
  const bytes png = pngOf({{"IHDR", testkit::ihdrData(2, 2, 8, 0)},
                           {"tRNS", {0, 10}},
                           {"tEXt", {'k', 0, 'v'}},
                           {"IDAT", bytes(idat.begin(), idat.begin() + 4)},
                           {"IDAT", bytes(idat.begin() + 4, idat.end())},
                           {"IEND", {}}});
  ASSERT_TRUE(decodePng(png).ok());
  size_t at = 8;
  int chunks = 0;
  while (at < png.size()) {
    const size_t length =
        (size_t{png[at]} << 24) | (size_t{png[at + 1]} << 16) | (size_t{png[at + 2]} << 8) | png[at + 3];
    const size_t crcAt = at + 8 + length;
    for (size_t byte = crcAt; byte < crcAt + 4; ++byte) {
      bytes bad = png;
      bad[byte] ^= 0x01;
      EXPECT_EQ(decodePng(bad).reason<pngError>(), pngError::badCrc)
          << "CRC byte " << byte - crcAt << " of chunk " << chunks;
    }
    // A changed data byte under an unchanged CRC fails as well.
    if (length > 0) {
      bytes bad = png;
      bad[at + 8] ^= 0x01;
      EXPECT_EQ(decodePng(bad).reason<pngError>(), pngError::badCrc) << "data of chunk " << chunks;
    }
    at = crcAt + 4;
    ++chunks;
  }
  EXPECT_EQ(chunks, 6);
}

TEST(PngDecode, EveryTruncationFails) {
  const rawImage im = randomImage(5, 5, 8, 3, 7);
  const bytes plte(3 * 256, 128);
  const bytes png = encode(im, true, -1, {{"PLTE", plte}, {"tRNS", {1, 2, 3}}});
  ASSERT_TRUE(decodePng(png).ok());
  for (size_t n = 0; n < png.size(); ++n) {
    EXPECT_EQ(decodePng(std::span<const uint8_t>(png.data(), n)).reason<pngError>(), pngError::truncated)
        << "first " << n << " bytes";
  }
}

// ---- PngSuite ----

std::string pngSuiteDir() {
  const std::string corpus = testkit::corpusDir();
  if (corpus.empty() || !std::filesystem::is_directory(corpus + "/pngsuite")) return "";
  return corpus + "/pngsuite";
}

TEST(PngSuite, AcceptsValidFilesAndRejectsTheCorruptOnes) {
  const std::string dir = pngSuiteDir();
  if (dir.empty())
    GTEST_SKIP()
        << "needs ../shared/corpus/pngsuite, the conformance files (doc/testing.md), not found beside the project";
  // Our rules agree with the suite's own verdicts: the files whose names
  // start with "x" are corrupt, each for the reason given here, and
  // everything else is valid.
  const std::map<std::string, pngError> corrupt = {
      {"xc1n0g08.png", pngError::badColourType},  // colour type 1
      {"xc9n2c08.png", pngError::badColourType},  // colour type 9
      {"xcrn0g04.png", pngError::badSignature},   // line feeds turned into CR LF
      {"xcsn0g01.png", pngError::badCrc},         // IDAT checksum
      {"xd0n2c08.png", pngError::badColourType},  // bit depth 0
      {"xd3n2c08.png", pngError::badColourType},  // bit depth 3
      {"xd9n2c08.png", pngError::badColourType},  // bit depth 99
      {"xdtn0g01.png", pngError::noImageData},    // no IDAT
      {"xhdn0g08.png", pngError::badCrc},         // IHDR checksum
      {"xlfn0g04.png", pngError::badSignature},   // CR LF turned into line feeds
      {"xs1n0g01.png", pngError::badSignature},   // signature byte 1 with its top bit cleared
      {"xs2n0g01.png", pngError::badSignature},   // signature byte 2 is 'Q'
      {"xs4n0g01.png", pngError::badSignature},   // signature byte 4 in lower case
      {"xs7n0g01.png", pngError::badSignature},   // signature byte 7 a space, not ^Z
  };
  int files = 0;
  size_t corruptMet = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".png") continue;
    ++files;
    const std::string name = entry.path().filename().string();
    const bytes data = testkit::readFile(entry.path().string());
    result<grayImage> r = decodePng(data);
    const auto bad = corrupt.find(name);
    const bool valid = bad == corrupt.end();
    EXPECT_EQ(r.ok(), valid) << name << ": " << r.errorMessage();
    if (!valid) {
      ++corruptMet;
      EXPECT_EQ(r.reason<pngError>(), bad->second) << name << ": " << r.errorMessage();
    }
    EXPECT_EQ(name[0] == 'x', !valid) << name << ": the suite marks corrupt files by a leading x";
    EXPECT_EQ(decodeImage(data).ok(), valid) << name;
    if (r.ok()) {
      EXPECT_EQ(r->gray.size(), size_t{r->width} * r->height) << name;
    }
  }
  EXPECT_GT(files, 150);
  EXPECT_EQ(corruptMet, corrupt.size());
}

TEST(PngSuite, InterlacedFilesMatchTheirPlainTwins) {
  const std::string dir = pngSuiteDir();
  if (dir.empty())
    GTEST_SKIP()
        << "needs ../shared/corpus/pngsuite, the conformance files (doc/testing.md), not found beside the project";
  int pairs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    // basi*, s??i*: Adam7; the same name with 'n' is the plain encoding.
    size_t flag = std::string::npos;
    if (name.rfind("basi", 0) == 0) flag = 3;
    if (name.size() > 4 && name[0] == 's' && name[3] == 'i') flag = 3;
    if (flag == std::string::npos) continue;
    std::string plainName = name;
    plainName[flag] = 'n';
    if (!std::filesystem::exists(dir + "/" + plainName)) continue;
    result<grayImage> a = decodePng(testkit::readFile(entry.path().string()));
    result<grayImage> b = decodePng(testkit::readFile(dir + "/" + plainName));
    ASSERT_TRUE(a.ok() && b.ok()) << name;
    EXPECT_EQ(a->width, b->width) << name;
    EXPECT_EQ(a->gray, b->gray) << name;
    ++pairs;
  }
  EXPECT_GT(pairs, 20);
}

TEST(PngSuite, BasicFilesGiveTheirSamplesGrayLevels) {
  const std::string dir = pngSuiteDir();
  if (dir.empty())
    GTEST_SKIP()
        << "needs ../shared/corpus/pngsuite, the conformance files (doc/testing.md), not found beside the project";
  struct probe {
    const char* file;
    uint32_t x, y;
    uint8_t gray;
  };
  // Samples read off the files by hand (unfiltered rows), then turned into
  // gray by the rules: 8-bit gray is its value, 16-bit gray its high byte,
  // 4 and 1-bit gray widened by 17 and 255, opaque colour
  // 257 * (r + g + b) / 768.
  const probe probes[] = {
      {"basn0g08.png", 0, 0, 0},    {"basn0g08.png", 5, 1, 37},  {"basn0g08.png", 0, 15, 30},
      {"basn0g08.png", 15, 31, 13}, {"basn0g16.png", 1, 0, 9},   {"basn0g16.png", 2, 31, 80},
      {"basn0g04.png", 4, 0, 17},   {"basn0g04.png", 0, 15, 51}, {"basn0g01.png", 30, 0, 255},
      {"basn0g01.png", 31, 0, 0},   {"basn2c08.png", 1, 0, 255}, {"basn2c08.png", 0, 1, 245},
      {"basn2c08.png", 0, 31, 31},  {"basn2c08.png", 1, 31, 30}, {"basn0g02.png", 4, 0, 85},
  };
  for (const probe& p : probes) {
    result<grayImage> r = decodePng(testkit::readFile(dir + "/" + p.file));
    ASSERT_TRUE(r.ok()) << p.file;
    ASSERT_EQ(r->width, 32u);
    EXPECT_EQ(r->gray[size_t{p.y} * r->width + p.x], p.gray) << p.file << " at " << p.x << "," << p.y;
  }
}

}  // namespace
}  // namespace printprep
