#include <array>
#include <cstdlib>

#include "cleaning/clean.h"
#include "common/zlib.h"

namespace printprep {
namespace {

constexpr uint8_t kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4;
// Candidates in the order they are tried; a later one wins only with a
// strictly smaller score.
constexpr std::array<uint8_t, 5> kFilterOrder = {kUp, kPaeth, kNone, kSub, kAverage};
constexpr size_t kIdatChunkBytes = size_t{1} << 18;
constexpr int kCompressionLevel = 6;

void put32(std::vector<uint8_t>* out, uint32_t v) {
  out->push_back(static_cast<uint8_t>(v >> 24));
  out->push_back(static_cast<uint8_t>(v >> 16));
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}

void putChunk(std::vector<uint8_t>* out, const char type[4], std::span<const uint8_t> data) {
  put32(out, static_cast<uint32_t>(data.size()));
  const size_t typeAt = out->size();
  out->insert(out->end(), type, type + 4);
  out->insert(out->end(), data.begin(), data.end());
  put32(out, crc32(std::span<const uint8_t>(out->data() + typeAt, out->size() - typeAt)));
}

inline uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
  const int p = int{a} + int{b} - int{c};
  const int pa = std::abs(p - a);
  const int pb = std::abs(p - b);
  const int pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  if (pb <= pc) return b;
  return c;
}

// Filters one gray row with type f into out. The cleaned image is stored as
// RGB with three equal channels, and every predictor (left = the same
// channel one pixel back, up, up-left) then sees equal channels too: the
// filtered RGB row is the filtered gray row with each byte repeated three
// times, and its score three times the gray row's. So the choice is made
// on the gray row.
void filterRow(uint8_t f, const uint8_t* cur, const uint8_t* prev, size_t n, uint8_t* out) {
  switch (f) {
    case kNone:
      for (size_t i = 0; i < n; ++i) out[i] = cur[i];
      break;
    case kSub:
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(cur[i] - (i > 0 ? cur[i - 1] : 0));
      break;
    case kUp:
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(cur[i] - prev[i]);
      break;
    case kAverage:
      for (size_t i = 0; i < n; ++i) {
        const unsigned a = i > 0 ? cur[i - 1] : 0u;
        out[i] = static_cast<uint8_t>(cur[i] - ((a + prev[i]) >> 1));
      }
      break;
    case kPaeth:
      for (size_t i = 0; i < n; ++i) {
        const uint8_t a = i > 0 ? cur[i - 1] : 0;
        const uint8_t c = i > 0 ? prev[i - 1] : 0;
        out[i] = static_cast<uint8_t>(cur[i] - paeth(a, prev[i], c));
      }
      break;
    default:
      break;
  }
}

// Sum of the bytes read as signed 8-bit values, in absolute value.
uint64_t score(const uint8_t* row, size_t n) {
  uint64_t s = 0;
  for (size_t i = 0; i < n; ++i) s += row[i] < 128 ? row[i] : 256u - row[i];
  return s;
}

}  // namespace

void encodePng(const canvas& c, std::vector<uint8_t>* out) {
  const size_t w = c.width;
  const size_t h = c.height;
  const size_t rowBytes = 1 + 3 * w;
  std::vector<uint8_t> filtered(rowBytes * h);
  std::vector<uint8_t> zeros(w, 0);
  std::vector<uint8_t> best(w);
  std::vector<uint8_t> trial(w);
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* cur = c.gray.data() + y * w;
    const uint8_t* prev = y > 0 ? cur - w : zeros.data();
    uint8_t bestType = kFilterOrder[0];
    filterRow(bestType, cur, prev, w, best.data());
    uint64_t bestScore = score(best.data(), w);
    for (size_t k = 1; k < kFilterOrder.size(); ++k) {
      filterRow(kFilterOrder[k], cur, prev, w, trial.data());
      const uint64_t s = score(trial.data(), w);
      if (s < bestScore) {
        bestScore = s;
        bestType = kFilterOrder[k];
        best.swap(trial);
      }
    }
    uint8_t* dst = filtered.data() + y * rowBytes;
    *dst++ = bestType;
    for (size_t i = 0; i < w; ++i) {
      dst[0] = dst[1] = dst[2] = best[i];
      dst += 3;
    }
  }

  std::vector<uint8_t> idat;
  zlibCompress(filtered, kCompressionLevel, &idat);
  filtered = {};

  out->clear();
  out->reserve(idat.size() + idat.size() / kIdatChunkBytes * 12 + 64);
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  out->insert(out->end(), kSignature, kSignature + 8);
  std::vector<uint8_t> ihdr;
  put32(&ihdr, c.width);
  put32(&ihdr, c.height);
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
