// GIF decoding: files written here by a small GIF writer with a real LZW
// encoder (code growth, full tables, optional clear and end codes), good
// and broken variants, gray levels of the colour rules, and the public GIF
// suites when present.
#include "cleaning/gif_decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cleaning/clean.h"
#include "cleaning/image.h"
#include "cleaning/workspace.h"
#include "estimate_check.h"
#include "testkit.h"

namespace printprep {
namespace {

using bytes = std::vector<uint8_t>;

// ---- LZW encoder (GIF flavour: codes packed from the low bit up) ----

struct lzwOptions {
  // Each flag turns off one habit of ordinary encoders, and a decoder has to cope with every
  // setting. Shapes below fill these by position: {false, true, true} drops only the leading clear
  // code.
  bool clearFirst = true;
  bool endCode = true;
  // With false the table freezes at 4096 entries, and matching goes on against the old strings
  // with 12-bit codes.
  bool clearWhenFull = true;  // else keep coding with a full table
};

// Packs codes of varying width into bytes. Bits not yet forming a whole byte wait in acc_, and
// count_ says how many there are; between calls it is below 8.
class bitWriter {
 public:
  // The code has to fit in size bits, because nothing is masked here: a higher bit would be or-ed
  // into the place of the next code.
  void put(uint32_t code, uint32_t size) {
    // The new code goes above the waiting bits, so earlier codes take the lower bits. Code 4 and
    // then code 0 at 3 bits each give binary 000100, the 4 in the low three bits.
    acc_ |= uint64_t{code} << count_;
    count_ += size;
    while (count_ >= 8) {
      // The cast keeps the low 8 bits, which are the oldest ones waiting.
      out_.push_back(static_cast<uint8_t>(acc_));
      acc_ >>= 8;
      count_ -= 8;
    }
  }
  bytes finish() {
    // The last partial byte is filled up with zero bits. A reader that finds no end code may take
    // enough of them for another code, so streams without one depend on how many bits are left
    // over.
    if (count_ > 0) out_.push_back(static_cast<uint8_t>(acc_));
    return out_;
  }

 private:
  bytes out_;
  uint64_t acc_ = 0;
  uint32_t count_ = 0;
};

// Greedy LZW: cur is the code of the longest known string matching the input so far. When the next
// index does not extend it, cur is written and the extended string gets the next free code.
// Indices {0, 1, 2, 3} at code size 2 give clear 4, then 0, 1, 2 at 3 bits, then 3 and end code 5
// at 4 bits. Indices must be below the clear code, which is not checked.
bytes lzwEncode(const bytes& indices, uint32_t minCodeSize, lzwOptions opt = {}) {
  const uint32_t clear = 1u << minCodeSize, end = clear + 1;
  bitWriter w;
  // The two codes after the palette indices are taken by clear and end, so the first string gets
  // end + 1, which is 6 at code size 2.
  uint32_t size = minCodeSize + 1, next = end + 1;
  // A string is keyed by the code of its prefix and the index that follows, so strings of any
  // length need only a small fixed key.
  std::map<std::pair<uint32_t, uint8_t>, uint32_t> table;
  // After each data code the decoder will define code `next`; once that
  // needs a wider code, so does everything written from here on.
  auto emit = [&](uint32_t code) {
    // The write comes before the width test, since the code that triggers the growth still goes
    // out at the old width. With code size 2, next is 8 when the third code is written: that one
    // has 3 bits, the following one 4. The width stops at 12.
    w.put(code, size);
    if (next == (1u << size) && size < 12) ++size;
  };
  // Brings the encoder back to where a decoder stands after a clear code: no strings, the starting
  // width and the first free code.
  auto reset = [&] {
    table.clear();
    size = minCodeSize + 1;
    next = end + 1;
  };
  if (opt.clearFirst) w.put(clear, size);
  // Empty input has no first index to start from, and yields only the clear and end codes that are
  // asked for.
  if (!indices.empty()) {
    uint32_t cur = indices[0];
    for (size_t i = 1; i < indices.size(); ++i) {
      const auto key = std::make_pair(cur, indices[i]);
      const auto found = table.find(key);
      if (found != table.end()) {
        cur = found->second;
        continue;
      }
      // The string is written before its extension enters the table, because the width test in
      // emit relies on next still being the old value.
      emit(cur);
      // Codes have at most 12 bits, so 4095 is the last one that can be given out.
      if (next < 4096) {
        table[key] = next++;
      } else if (opt.clearWhenFull) {
        // The clear code goes out at the current width, and only then does reset shrink it. A
        // decoder reads this code before it knows that the width changes.
        w.put(clear, size);
        reset();
      }
      // The index that broke the match is in no written code yet, so it starts the next string,
      // also after a clear.
      cur = indices[i];
    }
    // The loop writes a string only when the following index breaks it, so the last one is still
    // pending here. Going through emit also gives the end code its right width.
    emit(cur);
  }
  if (opt.endCode) w.put(end, size);
  return w.finish();
}

// Data sub-blocks of at most 255 bytes, then the terminator.
bytes subBlocks(const bytes& data, size_t blockSize = 255) {
  // blockSize has to be 1 to 255: the length must fit in one byte, and 0 would keep the loop from
  // advancing. Empty data gives the terminator alone. With 600 bytes the blocks are 255, 255 and
  // 90 long.
  bytes out;
  for (size_t at = 0; at < data.size(); at += blockSize) {
    const size_t n = std::min(blockSize, data.size() - at);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n));
  }
  out.push_back(0);
  return out;
}

// ---- GIF writer ----

void put16(bytes& out, uint32_t v) {
  // GIF stores its 16-bit numbers low byte first; 300 becomes 44, 1. Bits above the sixteenth are
  // dropped.
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// Size field of a table of n entries (n a power of two, 2..256).
uint8_t sizeField(size_t entries) {
  // The format stores f for a table of 2 << f entries: 2 entries give 0, 4 give 1 and 256 give 7.
  uint8_t f = 0;
  while ((size_t{2} << f) < entries) ++f;
  return f;
}

// One image block before it is turned into bytes. The fields are independent and unchecked, so a
// test can change one after makeFrame and get a frame that contradicts its own data.
struct frame {
  uint32_t left = 0, top = 0, width = 0, height = 0;
  bytes localTable;  // rgb triples; empty = use the global table
  bool interlaced = false;
  uint32_t minCodeSize = 2;
  // Stored as they will stand in the file, terminator included; imageBlock adds nothing after
  // them.
  bytes data;  // the LZW code size byte is written from minCodeSize; data are the sub-blocks
};

// The number of indices is not compared with w * h, which lets the tests build frames with too few
// or too many pixels. The same minCodeSize goes to the encoder and into the frame, so the two
// agree unless a test changes one later.
frame makeFrame(uint32_t w, uint32_t h, const bytes& indices, uint32_t minCodeSize = 2, lzwOptions opt = {}) {
  frame f;
  f.width = w;
  f.height = h;
  f.minCodeSize = minCodeSize;
  f.data = subBlocks(lzwEncode(indices, minCodeSize, opt));
  return f;
}

// Signature, logical screen and global table, 13 bytes before the table. An empty table clears the
// flag that announces one.
bytes header(uint32_t screenW, uint32_t screenH, const bytes& globalTable, const char* version = "GIF89a") {
  bytes out(version, version + 6);
  put16(out, screenW);
  put16(out, screenH);
  // The top bit says that a global table follows, the low three bits give its size: 4 entries make
  // 0x81.
  out.push_back(globalTable.empty() ? 0 : static_cast<uint8_t>(0x80 | sizeField(globalTable.size() / 3)));
  out.push_back(0);  // background index
  out.push_back(0);  // aspect
  out.insert(out.end(), globalTable.begin(), globalTable.end());
  return out;
}

// The order of the parts is fixed by the format: descriptor, local table, code size byte, data.
// Whether the frame fits the screen is not looked at here.
bytes imageBlock(const frame& f) {
  bytes out{0x2C};
  put16(out, f.left);
  put16(out, f.top);
  put16(out, f.width);
  put16(out, f.height);
  // The flag only announces interlaced rows. The indices are not reordered, so the caller has to
  // supply them in pass order.
  uint8_t flags = f.interlaced ? 0x40 : 0;
  if (!f.localTable.empty()) flags = static_cast<uint8_t>(flags | 0x80 | sizeField(f.localTable.size() / 3));
  out.push_back(flags);
  out.insert(out.end(), f.localTable.begin(), f.localTable.end());
  out.push_back(static_cast<uint8_t>(f.minCodeSize));
  out.insert(out.end(), f.data.begin(), f.data.end());
  return out;
}

// Bit 0 of the flags byte decides whether index counts as transparent. The index is written even
// when the flag is off, so a test can check that it is then ignored.
bytes graphicControl(bool transparent, uint8_t index) {
  return {0x21, 0xF9, 4, static_cast<uint8_t>(transparent ? 1 : 0), 0, 0, index, 0};
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const bytes kTrailer{0x3B};

// Four entries: black, white, (255, 2, 0), (255, 0, 0).
const bytes kTable4{0, 0, 0, 255, 255, 255, 255, 2, 0, 255, 0, 0};

// The screen is made just large enough for the frame at its offset, so the frame fits by
// construction. Cases with a frame outside the screen put their header and image block together
// themselves.
bytes simpleGif(const frame& f, const bytes& table = kTable4) {
  return cat({header(f.left + f.width, f.top + f.height, table), imageBlock(f), kTrailer});
}

// On failure the error is reported here and an empty vector returned, with width and height left
// as the caller set them. The check that the pixel count is width times height runs for every
// image decoded this way.
std::vector<uint8_t> decodeOk(const bytes& gif, uint32_t* width = nullptr, uint32_t* height = nullptr) {
  result<grayImage> r = decodeGif(gif);
  EXPECT_TRUE(r.ok()) << r.errorMessage();
  if (!r.ok()) return {};
  EXPECT_EQ(r->gray.size(), size_t{r->width} * r->height);
  if (width != nullptr) *width = r->width;
  if (height != nullptr) *height = r->height;
  return r->gray;
}

// A small generator with a fixed sequence for a given seed, so a failing run can be repeated.
// Arithmetic wraps modulo 2^32.
uint32_t lcg(uint32_t* state) {
  *state = *state * 1664525u + 1013904223u;
  // The low bits of such a generator repeat quickly, the lowest merely alternating between 0 and
  // 1, so the bottom eight are dropped.
  return *state >> 8;
}

// ---- Pixels and gray levels ----

TEST(GifDecode, TellingGrayLevels) {
  // Entries: black, white, (255, 2, 0) is 86 not 85, (255, 0, 0) is 85.
  EXPECT_EQ(decodeOk(simpleGif(makeFrame(4, 1, {0, 1, 2, 3}))), (std::vector<uint8_t>{0, 255, 86, 85}));
  // Neutral entries give their value.
  bytes neutral;
  bytes indices;
  std::vector<uint8_t> want;
  // By the formula 257 * (r + g + b) / 768 a neutral entry v gives v + v / 256, which truncates to
  // v for every byte value.
  for (uint32_t i = 0; i < 256; ++i) {
    neutral.insert(neutral.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i)});
    // Since 7 is odd, i * 7 modulo 256 meets each index exactly once, out of order, so all 256
    // entries are checked.
    indices.push_back(static_cast<uint8_t>((i * 7) & 255));
    want.push_back(static_cast<uint8_t>((i * 7) & 255));
  }
  EXPECT_EQ(decodeOk(simpleGif(makeFrame(16, 16, indices, 8), neutral)), want);
}

TEST(GifDecode, LzwStreamsOfEveryShapeDecode) {
  // One stream to encode and decode. colours may be smaller than the code size allows, which
  // leaves codes that no index uses.
  struct shape {
    const char* what;
    uint32_t w, h, minCodeSize, colours;
    lzwOptions opt;
    bool noisy;
  };
  // The two 120 x 100 shapes have 12000 noisy pixels against 3838 free codes (4096 less 256
  // indices, clear and end), so the table fills well before the data ends.
  const shape shapes[] = {
      {"one pixel", 1, 1, 2, 4, {}, false},
      {"runs: long strings and the code defined by its own use", 64, 64, 2, 4, {}, false},
      {"noise fills the table: clear codes when full", 120, 100, 8, 256, {}, true},
      {"noise with a full table kept in use", 120, 100, 8, 256, {true, true, false}, true},
      {"2 colours at code size 2", 50, 30, 2, 2, {}, true},
      {"16 colours at code size 7", 40, 40, 7, 16, {}, true},
      {"no leading clear code", 20, 20, 3, 8, {false, true, true}, true},
      {"no end code", 20, 20, 3, 8, {true, false, true}, true},
      {"neither clear nor end code", 20, 20, 4, 16, {false, false, true}, true},
  };
  // Shared by all shapes: the noise of one depends on the noisy ones before it, so reordering or
  // inserting shapes changes their data.
  uint32_t seed = 3;
  for (const shape& s : shapes) {
    SCOPED_TRACE(s.what);
    bytes table;
    for (uint32_t i = 0; i < s.colours; ++i) {
      // Gray entries in a scrambled order, so a wrong index shows.
      const auto v = static_cast<uint8_t>((i * 97 + 13) & 255);
      table.insert(table.end(), {v, v, v});
    }
    bytes indices;
    std::vector<uint8_t> want;
    for (uint32_t i = 0; i < s.w * s.h; ++i) {
      // The quiet pattern moves up one colour every 37 pixels and one more at each fifth pixel. It
      // repeats often enough for long strings to build up, while pixels 38 and 40 still differ: 1
      // and 2.
      const uint32_t index = s.noisy ? lcg(&seed) % s.colours : (i / 37 + (i % 5 == 0)) % s.colours;
      indices.push_back(static_cast<uint8_t>(index));
      // Red, green and blue are equal in these tables, so the first byte of the entry is already
      // the expected gray.
      want.push_back(table[3 * index]);
    }
    EXPECT_EQ(decodeOk(simpleGif(makeFrame(s.w, s.h, indices, s.minCodeSize, s.opt), table)), want);
  }
}

// A decoder that cannot get its memory says so: the gray table of a large
// frame (3000 x 3000, 9 MB) does not fit under an address-space limit that
// leaves 4 MiB, and the cleaning reads the failure as memory run out, so
// that the page is tried again when more memory is free.
TEST(GifDecode, LackOfMemoryIsToldAsSuch) {
  if (testkit::kAddressSanitizer || testkit::kThreadSanitizer) {
    GTEST_SKIP() << "a sanitizer runtime needs more address space than the limit leaves";
  }
  if (testkit::emulated()) GTEST_SKIP() << testkit::kMemoryLimitsUnderEmulation;
  constexpr uint32_t kSide = 3000;
  cleaningWorkspace ws;
  // Nine million equal pixels match ever longer strings, so the file is only a few kilobytes, and
  // it is the decoded size that meets the limit.
  ws.fileBytes = simpleGif(makeFrame(kSide, kSide, bytes(size_t{kSide} * kSide, 1)));
  // Decoding without a limit has to work first; otherwise a fault in the file could pass for a
  // lack of memory below.
  ASSERT_TRUE(decodeGif(ws.fileBytes).ok());
  // The value returned by the function comes back as the outcome, so each way of ending has its
  // own number, and 0 stands for the wanted one.
  const int outcome = testkit::exitStatusUnderMemoryLimit(uint64_t{4} << 20, [&] {
    auto prepared = prepareCleaned(ws);
    const auto* failed = std::get_if<cleaningFailure>(&prepared);
    if (failed == nullptr) return 2;
    // A failure alone is not enough: it must also be marked as memory running out, since that mark
    // is what tells it from a bad file.
    return failed->memoryShort ? 0 : 1;
  });
  EXPECT_EQ(outcome, 0) << "1: another reason, 2: cleaned within the limit, -1: no limit set or a crash";
}

TEST(GifDecode, InterlacedFramesAreReorderedIntoRows) {
  // Rows arrive as every 8th from 0, every 8th from 4, every 4th from 2,
  // every 2nd from 1; heights 1..17 leave passes empty or short.
  for (uint32_t h = 1; h <= 17; ++h) {
    // Gray y * 10 + x is different for every pixel, as x stays below 10, and at most 162, so it
    // fits in a byte. A row put in the wrong place shows.
    const uint32_t w = 3;
    bytes rowsInOrder;
    std::vector<uint8_t> want;
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) want.push_back(static_cast<uint8_t>(y * 10 + x));
    }
    bytes table;
    for (uint32_t i = 0; i < 256; ++i) table.insert(table.end(), {uint8_t(i), uint8_t(i), uint8_t(i)});
    // First row and step of each pass. For height 5 the rows are written as 0, 4, 2, 1, 3, and for
    // height 1 only the first pass has a row.
    const uint32_t passes[4][2] = {{0, 8}, {4, 8}, {2, 4}, {1, 2}};
    for (const auto& p : passes) {
      for (uint32_t y = p[0]; y < h; y += p[1]) {
        for (uint32_t x = 0; x < w; ++x) rowsInOrder.push_back(static_cast<uint8_t>(y * 10 + x));
      }
    }
    frame f = makeFrame(w, h, rowsInOrder, 8);
    // makeFrame leaves the flag off, so it is set afterwards; the indices are already in pass
    // order.
    f.interlaced = true;
    EXPECT_EQ(decodeOk(simpleGif(f, table)), want) << "height " << h;
  }
}

TEST(GifDecode, TransparentIndexGivesBlackAndExtendsTheTable) {
  // Index 1 (white) transparent: 0 instead of 255; the global table is
  // not changed for a later frame, which is checked but not kept.
  const bytes first = cat({header(4, 1, kTable4), graphicControl(true, 1), imageBlock(makeFrame(4, 1, {0, 1, 2, 1})),
                           imageBlock(makeFrame(4, 1, {1, 1, 1, 1})), kTrailer});
  EXPECT_EQ(decodeOk(first), (std::vector<uint8_t>{0, 0, 86, 0}));

  // The flag off: the index stays opaque.
  EXPECT_EQ(
      decodeOk(cat({header(2, 1, kTable4), graphicControl(false, 1), imageBlock(makeFrame(2, 1, {1, 3})), kTrailer})),
      (std::vector<uint8_t>{255, 85}));

  // A transparent index beyond the 4-entry table makes indices up to it
  // valid (and transparent); one further is still beyond the table.
  EXPECT_EQ(decodeOk(cat(
                {header(3, 1, kTable4), graphicControl(true, 6), imageBlock(makeFrame(3, 1, {6, 5, 1}, 3)), kTrailer})),
            (std::vector<uint8_t>{0, 0, 255}));
  EXPECT_EQ(decodeGif(cat({header(3, 1, kTable4), graphicControl(true, 5), imageBlock(makeFrame(3, 1, {6, 5, 1}, 3)),
                           kTrailer}))
                .reason<gifError>(),
            gifError::badPaletteIndex);

  // A control extension before a later frame does not touch the first.
  EXPECT_EQ(decodeOk(cat({header(2, 1, kTable4), imageBlock(makeFrame(2, 1, {1, 2})), graphicControl(true, 1),
                          imageBlock(makeFrame(2, 1, {1, 2})), kTrailer})),
            (std::vector<uint8_t>{255, 86}));
}

TEST(GifDecode, EachFrameIsCheckedWithItsOwnTransparency) {
  // The later frame uses index 5 of a 4-entry table: valid only when its
  // own control extension names 5 as transparent.
  const bytes head = cat({header(2, 1, kTable4), imageBlock(makeFrame(2, 1, {0, 1}, 3))});
  // The same bytes serve all three checks below, so only the control extension in front of them
  // can change the result.
  const bytes second = imageBlock(makeFrame(2, 1, {5, 1}, 3));
  EXPECT_TRUE(decodeGif(cat({head, graphicControl(true, 5), second, kTrailer})).ok());
  EXPECT_EQ(decodeGif(cat({head, second, kTrailer})).reason<gifError>(), gifError::badPaletteIndex);
  // The first frame's extension is used up by the first frame.
  EXPECT_EQ(decodeGif(cat({header(2, 1, kTable4), graphicControl(true, 5), imageBlock(makeFrame(2, 1, {0, 1}, 3)),
                           second, kTrailer}))
                .reason<gifError>(),
            gifError::badPaletteIndex);
}

TEST(GifDecode, OffsetFirstFrameIsItsOwnRectangle) {
  frame f = makeFrame(3, 2, {0, 1, 2, 3, 2, 1});
  f.left = 10;
  f.top = 5;
  // The screen is 20 x 10, yet the result is expected to be 3 x 2: neither the offset nor the
  // screen adds pixels.
  const bytes gif = cat({header(20, 10, kTable4), imageBlock(f), kTrailer});
  uint32_t w = 0, h = 0;
  EXPECT_EQ(decodeOk(gif, &w, &h), (std::vector<uint8_t>{0, 255, 86, 85, 86, 255}));
  EXPECT_EQ(w, 3u);
  EXPECT_EQ(h, 2u);
}

TEST(GifDecode, ZeroSizedFrameWithEmptyDataHasNoPixels) {
  struct row {
    uint32_t w, h;
    bytes data;
  };
  const row rows[] = {
      {4, 0, subBlocks(lzwEncode({}, 2))},  // clear and end codes only
      {0, 3, subBlocks(lzwEncode({}, 2))},
      {0, 0, {0}},  // no sub-blocks at all
  };
  for (const row& r : rows) {
    frame f;
    f.width = r.w;
    f.height = r.h;
    f.data = r.data;
    uint32_t w = 99, h = 99;
    EXPECT_TRUE(decodeOk(cat({header(4, 3, kTable4), imageBlock(f), kTrailer}), &w, &h).empty());
    EXPECT_EQ(w, r.w);
    EXPECT_EQ(h, r.h);
  }
  // A zero-height frame whose data gives a pixel holds too much.
  const frame f = makeFrame(4, 0, {1});
  EXPECT_EQ(decodeGif(cat({header(4, 3, kTable4), imageBlock(f), kTrailer})).reason<gifError>(), gifError::tooMuchData);
}

// ---- Acceptance ----

struct fileCase {
  std::string what;
  bytes gif;
  // Compared directly with the reason the decoder gives, so a file refused for a different reason
  // fails the test too.
  std::optional<gifError> refusal;  // none: accepted
};

std::vector<fileCase> acceptanceCases() {
  const frame good = makeFrame(2, 2, {0, 1, 2, 3});
  const bytes goodGif = simpleGif(good);
  auto withData = [&](bytes data, uint32_t minCodeSize = 2) {
    frame f = good;
    f.minCodeSize = minCodeSize;
    f.data = std::move(data);
    return simpleGif(f);
  };
  // Hand-made code streams, as (code, width) pairs: after a clear, codes
  // of a 4-entry table are 3 bits wide until code 7 is defined.
  auto bits = [](std::initializer_list<std::pair<uint32_t, uint32_t>> codes) {
    bitWriter w;
    for (const auto& c : codes) w.put(c.first, c.second);
    return subBlocks(w.finish());
  };
  frame local = good;
  local.localTable = {9, 9, 9, 200, 200, 200, 1, 1, 1, 2, 2, 2};
  frame outside = good;
  outside.left = 1;
  frame below = good;
  below.top = 1;
  bytes gif87(goodGif);
  gif87[4] = '7';
  bytes gif88(goodGif);
  gif88[4] = '8';
  bytes gif8x(goodGif);
  gif8x[4] = 'x';
  auto prefix = [&](size_t n) { return bytes(goodGif.begin(), goodGif.begin() + static_cast<std::ptrdiff_t>(n)); };
  frame damaged = good;
  damaged.data = bits({{4, 3}, {0, 3}, {7, 3}, {5, 3}});  // code 7 is not defined yet
  frame extraPixels = makeFrame(2, 2, {0, 1, 2, 3, 0});
  extraPixels.width = 2;
  extraPixels.height = 2;
  const bytes extensions = cat({{0x21, 0xFE, 3, 'a', 'b', 'c', 0},
                                {0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 0, 0, 0},
                                {0x21, 0x01, 12, 0, 0, 0, 0, 5, 0, 1, 0, 8, 8, 1, 0, 2, 'h', 'i', 0}});
  const bytes screen = header(2, 2, kTable4);
  bytes strayAfterEnd = lzwEncode({0, 1, 2, 3}, 2);
  strayAfterEnd.insert(strayAfterEnd.end(), {0xAA, 0xBB});
  strayAfterEnd = subBlocks(strayAfterEnd);
  strayAfterEnd.pop_back();
  strayAfterEnd.insert(strayAfterEnd.end(), {2, 0xCC, 0xDD, 0});

  return {
      {"good", goodGif, std::nullopt},
      {"GIF87a", gif87, std::nullopt},
      {"bytes after the trailer are ignored", cat({goodGif, {1, 2, 3}}), std::nullopt},
      {"comment, application and plain text extensions are skipped",
       cat({screen, extensions, imageBlock(good), extensions, kTrailer}), std::nullopt},
      {"local table instead of the global one", cat({screen, imageBlock(local), kTrailer}), std::nullopt},
      {"local table without a global one", cat({header(2, 2, {}), imageBlock(local), kTrailer}), std::nullopt},
      {"data split into 1-byte sub-blocks", withData(subBlocks(lzwEncode({0, 1, 2, 3}, 2), 1)), std::nullopt},
      {"frame filled, no end code", withData(bits({{4, 3}, {0, 3}, {1, 3}, {2, 3}, {3, 4}})), std::nullopt},
      {"stray bytes and sub-blocks after the end code", withData(strayAfterEnd), std::nullopt},
      {"clear code after the frame is full", withData(bits({{0, 3}, {1, 3}, {2, 3}, {3, 4}, {4, 4}, {5, 3}})),
       std::nullopt},
      {"two frames", cat({screen, imageBlock(good), imageBlock(local), kTrailer}), std::nullopt},

      {"empty file", {}, gifError::truncated},
      {"header only", prefix(6), gifError::truncated},
      // The screen's width and height are there, its flags are not.
      {"file of 10 bytes", prefix(10), gifError::truncated},
      {"file of 11 bytes", prefix(11), gifError::truncated},
      {"file of 12 bytes", prefix(12), gifError::truncated},
      {"version GIF88a", gif88, gifError::badSignature},
      {"version GIF8xa", gif8x, gifError::badSignature},
      {"no trailer", bytes(goodGif.begin(), goodGif.end() - 1), gifError::truncated},
      {"trailer and no image", cat({screen, kTrailer}), gifError::noImage},
      {"extensions and no image", cat({screen, extensions, kTrailer}), gifError::noImage},
      {"unknown block byte", cat({screen, {0x00}, imageBlock(good), kTrailer}), gifError::badBlock},
      {"unknown extension label 2A", cat({screen, {0x21, 0x2A, 1, 0, 0}, imageBlock(good), kTrailer}),
       gifError::badBlock},
      {"extension cut short", cat({screen, {0x21, 0xFE, 5, 'a'}}), gifError::truncated},
      {"frame past the screen's right edge", cat({screen, imageBlock(outside), kTrailer}),
       gifError::frameOutsideScreen},
      {"frame past the screen's bottom edge", cat({screen, imageBlock(below), kTrailer}), gifError::frameOutsideScreen},
      {"no colour table at all", cat({header(2, 2, {}), imageBlock(good), kTrailer}), gifError::noColourTable},
      {"colour table cut short", bytes(goodGif.begin(), goodGif.begin() + 16), gifError::truncated},
      {"LZW code size 1", withData(subBlocks(lzwEncode({0, 1, 0, 1}, 1)), 1), gifError::badCodeSize},
      {"LZW code size 9", withData(subBlocks(lzwEncode({0, 1, 2, 3}, 9)), 9), gifError::badCodeSize},
      {"LZW code size 12", withData(subBlocks(lzwEncode({0, 1, 2, 3}, 11)), 12), gifError::badCodeSize},
      {"index beyond a 4-entry table", withData(subBlocks(lzwEncode({0, 1, 2, 4}, 3)), 3), gifError::badPaletteIndex},
      {"data short of the frame", withData(subBlocks(lzwEncode({0, 1, 2}, 2))), gifError::tooLittleData},
      // 16 bits: four pixels of six, and no padding that could read as more.
      {"data short of the frame, no end code", simpleGif([&] {
         frame f = good;
         f.width = 3;
         f.data = bits({{4, 3}, {0, 3}, {1, 3}, {2, 3}, {3, 4}});
         return f;
       }()),
       gifError::tooLittleData},
      {"data longer than the frame", simpleGif(extraPixels), gifError::tooMuchData},
      {"code not yet in the table", simpleGif(damaged), gifError::badLzwCode},
      {"first code after a clear refers to the table", withData(bits({{4, 3}, {6, 3}, {5, 3}})), gifError::badLzwCode},
      {"end of file inside the image data", bytes(goodGif.begin(), goodGif.end() - 3), gifError::truncated},
      {"sub-block longer than the rest of the file", cat({screen, imageBlock(good), {0x21, 0xFE, 200, 'a'}}),
       gifError::truncated},
      {"damaged second frame", cat({screen, imageBlock(good), imageBlock(damaged), kTrailer}), gifError::badLzwCode},
      {"second frame outside the screen", cat({screen, imageBlock(good), imageBlock(outside), kTrailer}),
       gifError::frameOutsideScreen},
      {"second frame with an index beyond its table",
       cat({screen, imageBlock(good), imageBlock(makeFrame(2, 2, {0, 1, 2, 7}, 3)), kTrailer}),
       gifError::badPaletteIndex},
      {"huge frame in a huge screen",
       cat({header(65535, 65535, kTable4), imageBlock([&] {
              frame f = good;
              f.width = 65535;
              f.height = 65535;
              return f;
            }()),
            kTrailer}),
       gifError::tooLarge},
  };
}

TEST(GifDecode, AcceptanceRules) {
  for (const fileCase& c : acceptanceCases()) {
    result<grayImage> r = decodeGif(c.gif);
    EXPECT_EQ(r.ok(), !c.refusal.has_value()) << c.what << ": " << r.errorMessage();
    // An accepted file has no reason, which equals the empty refusal, so this line serves both
    // kinds of case.
    EXPECT_EQ(r.reason<gifError>(), c.refusal) << c.what << ": " << r.errorMessage();
  }
}

// The screen reader that the size peek and the memory estimate use refuses
// only what decoding refuses, for the same reason, and reads the screen of
// every file whose screen decoding gets past; a refused screen gives no
// size and an estimate of the file alone.
TEST(GifDecode, ScreenReaderAgreesWithTheDecoder) {
  const uint64_t fileAlone = workspacePeakBytes({});
  for (const fileCase& c : acceptanceCases()) {
    SCOPED_TRACE(c.what);
    const result<imageSize> screen = readGifScreen(c.gif);
    const imageSize peeked = peekImageSize(c.gif);
    const uint64_t estimate = workspacePeakBytes(c.gif);
    if (!screen) {
      EXPECT_TRUE(c.refusal.has_value()) << screen.errorMessage();
      EXPECT_EQ(screen.reason<gifError>(), c.refusal) << screen.errorMessage();
      EXPECT_EQ(peeked.width, 0u);
      EXPECT_EQ(peeked.height, 0u);
      EXPECT_EQ(estimate, fileAlone + c.gif.size());
      continue;
    }
    // Bytes 6 to 9: the screen's width and height, little-endian.
    ASSERT_GE(c.gif.size(), 10u);
    EXPECT_EQ(screen->width, c.gif[6] | uint32_t{c.gif[7]} << 8);
    EXPECT_EQ(screen->height, c.gif[8] | uint32_t{c.gif[9]} << 8);
    EXPECT_EQ(peeked.width, screen->width);
    EXPECT_EQ(peeked.height, screen->height);
    if (screen->width != 0 && screen->height != 0) {
      EXPECT_GT(estimate, fileAlone + c.gif.size());
    }
    const result<grayImage> decoded = decodeGif(c.gif);
    if (decoded) {
      EXPECT_LE(decoded->width, screen->width);
      EXPECT_LE(decoded->height, screen->height);
    }
  }
}

// The memory estimate bounds what cleaning takes for every file the table
// accepts.
TEST(GifDecode, EstimateBoundsThePeakOfEveryAcceptedFile) {
  if (const auto why = estimatecheck::whyUnmeasurable()) GTEST_SKIP() << *why;
  testkit::tempDir d;
  for (const fileCase& c : acceptanceCases()) {
    SCOPED_TRACE(c.what);
    if (!c.refusal) estimatecheck::expectEstimateBoundsPeak(d, c.gif);
  }
}

TEST(GifDecode, EveryTruncationFails) {
  frame second = makeFrame(5, 4, bytes(20, 3));
  second.interlaced = true;
  second.localTable = kTable4;
  const bytes gif = cat({header(5, 4, kTable4),
                         graphicControl(true, 2),
                         imageBlock(makeFrame(5, 4, bytes(20, 2))),
                         {0x21, 0xFE, 2, 'h', 'i', 0},
                         imageBlock(second),
                         kTrailer});
  ASSERT_TRUE(decodeGif(gif).ok());
  for (size_t n = 0; n < gif.size(); ++n) {
    EXPECT_EQ(decodeGif(std::span<const uint8_t>(gif.data(), n)).reason<gifError>(), gifError::truncated)
        << "first " << n << " bytes";
  }
}

// ---- Public GIF suites ----

// Files our rules reject, each with the rule that does it. Everything else
// in corpus/gif must decode.
struct rejection {
  // The reason is compared; the text beside it only goes into the failure message.
  gifError reason;
  const char* why;
};
const std::map<std::string, rejection>& rejectedGifs() {
  // Built once and shared. The suite test compares an iterator from one call with the end from
  // another, which is only valid because both calls return the same map.
  static const std::map<std::string, rejection> files = {
      {"pygif-test-suite/invalid-code.gif", {gifError::badLzwCode, "a code not yet in the table"}},
      {"pygif-test-suite/invalid-colors.gif", {gifError::badPaletteIndex, "indices beyond the colour table"}},
      {"pygif-test-suite/overflow-codes.gif", {gifError::badCodeSize, "LZW code size 12"}},
      {"pygif-test-suite/overflow-codes-max.gif", {gifError::badCodeSize, "LZW code size 255"}},
      {"pygif-test-suite/max-codes.gif", {gifError::badCodeSize, "LZW code size 11"}},
      {"pygif-test-suite/zero-width.gif", {gifError::noImage, "no image before the trailer"}},
      {"pygif-test-suite/zero-height.gif", {gifError::noImage, "no image before the trailer"}},
      {"pygif-test-suite/zero-size.gif", {gifError::noImage, "no image before the trailer"}},
      {"pygif-test-suite/max-size.gif", {gifError::noImage, "no image before the trailer"}},
      {"pygif-test-suite/no-data.gif", {gifError::noImage, "no image before the trailer"}},
      {"pygif-test-suite/image-zero-width.gif",
       {gifError::badCodeSize, "no pixel data: the trailer is read as LZW code size 59"}},
      {"pygif-test-suite/image-zero-height.gif",
       {gifError::truncated, "descriptor announces a local table the file does not hold"}},
      {"pygif-test-suite/image-zero-size.gif",
       {gifError::truncated, "descriptor announces a local table the file does not hold"}},
      {"pygif-test-suite/image-outside-bg.gif", {gifError::frameOutsideScreen, "frame outside the logical screen"}},
      {"pygif-test-suite/image-overlap-bg.gif", {gifError::frameOutsideScreen, "frame outside the logical screen"}},
      {"pygif-test-suite/extra-pixels.gif", {gifError::tooMuchData, "more pixel data than the frame holds"}},
      {"pygif-test-suite/unknown-extension.gif", {gifError::badBlock, "extension label 2A"}},
      {"peterdn-gif-test-suite/gifs/animated_transparent_loop_frames_out_of_bounds.gif",
       {gifError::frameOutsideScreen, "frames outside the screen"}},
      {"image-gif/crashtest/issue-117-out-of-range.gif", {gifError::frameOutsideScreen, "frame outside the screen"}},
      {"image-gif/crashtest/issue-96-small-codesize.gif",
       {gifError::frameOutsideScreen, "frame outside a screen of height 0"}},
      {"image-gif/crashtest/issue-96-small-codesize-2.gif", {gifError::frameOutsideScreen, "frame outside the screen"}},
      {"image-gif/stall/issue-101-infinite-empty-loop.gif", {gifError::badCodeSize, "LZW code size 0"}},
      {"image-gif/regression/issue-209-extension-block-type.gif", {gifError::badBlock, "extension label 2A"}},
      {"image-gif/samples/set_hsts.gif", {gifError::badCodeSize, "LZW code size 1"}},
  };
  return files;
}

TEST(GifSuites, AcceptAndRejectByOurRules) {
  const std::string corpus = testkit::corpusDir();
  if (corpus.empty() || !std::filesystem::is_directory(corpus + "/gif")) {
    GTEST_SKIP() << "needs ../shared/corpus/gif, the conformance files (doc/testing.md), not found beside the project";
  }
  const std::string dir = corpus + "/gif";
  int files = 0;
  size_t rejected = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.path().extension() != ".gif") continue;
    ++files;
    const std::string name = std::filesystem::relative(entry.path(), dir).string();
    const bytes data = testkit::readFile(entry.path().string());
    result<grayImage> r = decodeGif(data);
    const auto reject = rejectedGifs().find(name);
    const bool valid = reject == rejectedGifs().end();
    if (!valid) ++rejected;
    EXPECT_EQ(r.ok(), valid) << name << (valid ? "" : std::string(" should fail: ") + reject->second.why) << " / "
                             << r.errorMessage();
    if (!valid) {
      EXPECT_EQ(r.reason<gifError>(), reject->second.reason) << name << ": " << r.errorMessage();
    }
    EXPECT_EQ(decodeImage(data).ok(), valid) << name;
  }
  EXPECT_GT(files, 100);
  EXPECT_EQ(rejected, rejectedGifs().size());  // every listed file was met
}

// The suite's reference frames hold the composited screen as 8-bit RGBA.
// Where the first image covers the whole screen and nothing else is drawn
// into that frame, each pixel's gray is 257 * (r + g + b) / 768, or 0 where
// the reference is transparent.
TEST(GifSuites, FirstFramesMatchTheReferencePixels) {
  const std::string corpus = testkit::corpusDir();
  if (corpus.empty() || !std::filesystem::is_directory(corpus + "/gif/pygif-test-suite")) {
    GTEST_SKIP() << "needs ../shared/corpus/gif/pygif-test-suite, the conformance files (doc/testing.md), not found "
                    "beside the project";
  }
  const std::string dir = corpus + "/gif/pygif-test-suite/";
  // Files whose first reference frame is not the first image alone.
  const std::map<std::string, const char*> composited = {
      {"images-overlap.gif", "a second image is drawn over the first in the same frame"},
      {"dispose-restore-previous.gif", "the first image has no delay, so the next one joins its frame"},
  };
  int compared = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".conf") continue;
    std::map<std::string, std::string> conf;
    std::string section;
    for (const std::string& line :
         testkit::lines(std::string(reinterpret_cast<const char*>(testkit::readFile(entry.path().string()).data()),
                                    testkit::readFile(entry.path().string()).size()))) {
      if (!line.empty() && line[0] == '[') section = line;
      const size_t eq = line.find(" = ");
      if (eq != std::string::npos) conf[section + line.substr(0, eq)] = line.substr(eq + 3);
    }
    const std::string input = conf["[config]input"];
    const std::string pixels = conf["[frame0]pixels"];
    if (pixels.empty() || composited.count(input) != 0) continue;
    result<grayImage> r = decodeGif(testkit::readFile(dir + input));
    if (!r.ok() || std::to_string(r->width) != conf["[config]width"] ||
        std::to_string(r->height) != conf["[config]height"]) {
      continue;  // invalid by our rules (checked above) or a smaller first image
    }
    const bytes rgba = testkit::readFile(dir + pixels);
    ASSERT_EQ(rgba.size(), r->gray.size() * 4) << input;
    size_t wrong = 0;
    for (size_t i = 0; i < r->gray.size(); ++i) {
      const uint8_t* p = &rgba[4 * i];
      const uint8_t want = p[3] == 0 ? 0 : static_cast<uint8_t>(257 * (p[0] + p[1] + p[2]) / 768);
      if (r->gray[i] != want) ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << input << ": pixels unlike the reference";
    ++compared;
  }
  EXPECT_GT(compared, 30);
}

}  // namespace
}  // namespace printprep
