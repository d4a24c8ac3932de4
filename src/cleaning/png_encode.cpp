#include "cleaning/png_encode.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "common/png.h"
#include "common/zlib.h"

namespace printprep {
namespace {

constexpr uint8_t kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4;
// Candidates in the order they are tried; a later one wins only with a
// strictly smaller score.
constexpr std::array<uint8_t, 5> kFilterOrder = {kUp, kPaeth, kNone, kSub, kAverage};
constexpr size_t kIdatChunkBytes = size_t{1} << 18;
constexpr int kCompressionLevel = 6;

void putChunk(std::vector<uint8_t>* out, const char type[4], std::span<const uint8_t> data) {
  appendBe32(out, static_cast<uint32_t>(data.size()));
  const size_t typeAt = out->size();
  out->insert(out->end(), type, type + 4);
  out->insert(out->end(), data.begin(), data.end());
  appendBe32(out, crc32(std::span<const uint8_t>(out->data() + typeAt, out->size() - typeAt)));
}

// |v| of a filtered byte read as a signed 8-bit number.
inline uint64_t magnitude(int v) {
  const auto s = static_cast<int8_t>(static_cast<uint8_t>(v));
  return static_cast<uint64_t>(s < 0 ? -s : s);
}

// Scores of the five filter types on one gray row, indexed by type. The
// cleaned image is stored as RGB with three equal channels, and every
// predictor (left = the same channel one pixel back, up, up-left) then sees
// equal channels too: the filtered RGB row is the filtered gray row with each
// byte repeated three times, and its score three times the gray row's. So
// the choice is made on the gray row, at a third of the work. A score can
// reach 128 per byte: 64-bit sums, since a row of 2^25 pixels (well within
// the accepted image size) already passes 2^32.
std::array<uint64_t, 5> scoreRow(const uint8_t* cur, const uint8_t* prev, size_t n) {
  uint64_t none = 0, sub = 0, up = 0, avg = 0, pae = 0;
  // The first byte has no left neighbour (a = c = 0).
  none += magnitude(cur[0]);
  sub += magnitude(cur[0]);
  up += magnitude(cur[0] - prev[0]);
  avg += magnitude(cur[0] - (prev[0] >> 1));
  pae += magnitude(cur[0] - prev[0]);  // paeth(0, b, 0) is b
  for (size_t i = 1; i < n; ++i) {
    const int x = cur[i], a = cur[i - 1], b = prev[i];
    none += magnitude(x);
    sub += magnitude(x - a);
    up += magnitude(x - b);
    avg += magnitude(x - ((a + b) >> 1));
    pae += magnitude(x - paethPredictor(cur[i - 1], prev[i], prev[i - 1]));
  }
  std::array<uint64_t, 5> score{};
  score[kNone] = none;
  score[kSub] = sub;
  score[kUp] = up;
  score[kAverage] = avg;
  score[kPaeth] = pae;
  return score;
}

// Writes the row filtered with type f, each byte three times, to out. The
// first byte has no left neighbour (a = c = 0).
void writeRow(uint8_t f, const uint8_t* cur, const uint8_t* prev, size_t n, uint8_t* out) {
  auto put = [out](size_t i, int v) {
    const auto b = static_cast<uint8_t>(v);
    out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = b;
  };
  switch (f) {
    case kSub:
      put(0, cur[0]);
      for (size_t i = 1; i < n; ++i) put(i, cur[i] - cur[i - 1]);
      break;
    case kUp:
      for (size_t i = 0; i < n; ++i) put(i, cur[i] - prev[i]);
      break;
    case kAverage:
      put(0, cur[0] - (prev[0] >> 1));
      for (size_t i = 1; i < n; ++i) put(i, cur[i] - ((cur[i - 1] + prev[i]) >> 1));
      break;
    case kPaeth:
      put(0, cur[0] - prev[0]);
      for (size_t i = 1; i < n; ++i) put(i, cur[i] - paethPredictor(cur[i - 1], prev[i], prev[i - 1]));
      break;
    default:
      for (size_t i = 0; i < n; ++i) put(i, cur[i]);
      break;
  }
}

}  // namespace

void encodePng(const canvas& c, std::vector<uint8_t>* out) {
  const size_t w = c.width;
  const size_t h = c.height;
  const size_t rowBytes = 1 + 3 * w;
  // The filtered rows, in a buffer kept between images: a fresh one would be
  // zeroed and faulted in for every page.
  thread_local std::vector<uint8_t> filtered;
  if (filtered.size() < rowBytes * h) filtered.resize(rowBytes * h);
  std::vector<uint8_t> zeros(w, 0);
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* cur = c.gray.data() + y * w;
    const uint8_t* prev = y > 0 ? cur - w : zeros.data();
    const std::array<uint64_t, 5> score = scoreRow(cur, prev, w);
    uint8_t best = kFilterOrder[0];
    for (const uint8_t f : kFilterOrder) {
      if (score[f] < score[best]) best = f;
    }
    uint8_t* dst = filtered.data() + y * rowBytes;
    dst[0] = best;
    writeRow(best, cur, prev, w, dst + 1);
  }

  thread_local std::vector<uint8_t> idat;
  idat.clear();
  zlibCompress(std::span<const uint8_t>(filtered.data(), rowBytes * h), kCompressionLevel, &idat);

  out->clear();
  out->reserve(idat.size() + idat.size() / kIdatChunkBytes * 12 + 64);
  out->insert(out->end(), kPngSignature.begin(), kPngSignature.end());
  std::vector<uint8_t> ihdr;
  appendBe32(&ihdr, c.width);
  appendBe32(&ihdr, c.height);
  // 8 bits, truecolour, compression 0, filter 0, no interlace.
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  putChunk(out, "IHDR", ihdr);
  for (size_t at = 0; at < idat.size(); at += kIdatChunkBytes) {
    const size_t n = std::min(kIdatChunkBytes, idat.size() - at);
    putChunk(out, "IDAT", std::span<const uint8_t>(idat.data() + at, n));
  }
  putChunk(out, "IEND", {});
}

}  // namespace printprep
