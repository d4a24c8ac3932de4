#include "cleaning/png_encode.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "cleaning/workspace.h"
#include "common/checked.h"
#include "common/cpu.h"
#include "common/png.h"
#include "common/zlib.h"

#if defined(PRINTPREP_X86_KERNELS)
#include <immintrin.h>
#endif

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

// A score can reach 128 per byte: the sums are 64-bit, since a row of 2^25
// pixels (well within the accepted image size) already passes 2^32.
using rowScores = std::array<uint64_t, 5>;

// Scores of the five filter types on pixels from..n-1 of one gray row,
// indexed by type. The cleaned image is stored as RGB with three equal
// channels, and every predictor (left = the same channel one pixel back,
// up, up-left) then sees equal channels too: the filtered RGB row is the
// filtered gray row with each byte repeated three times, and its score three
// times the gray row's. So the choice is made on the gray row, at a third of
// the work.
rowScores scoreRange(const uint8_t* cur, const uint8_t* prev, size_t from, size_t n) {
  uint64_t none = 0, sub = 0, up = 0, avg = 0, pae = 0;
  size_t i = from;
  if (i == 0 && n > 0) {
    // The first byte has no left neighbour (a = c = 0).
    none += magnitude(cur[0]);
    sub += magnitude(cur[0]);
    up += magnitude(cur[0] - prev[0]);
    avg += magnitude(cur[0] - (prev[0] >> 1));
    pae += magnitude(cur[0] - prev[0]);  // paeth(0, b, 0) is b
    i = 1;
  }
  for (; i < n; ++i) {
    const int x = cur[i], a = cur[i - 1], b = prev[i];
    none += magnitude(x);
    sub += magnitude(x - a);
    up += magnitude(x - b);
    avg += magnitude(x - ((a + b) >> 1));
    pae += magnitude(x - paethPredictor(cur[i - 1], prev[i], prev[i - 1]));
  }
  rowScores score{};
  score[kNone] = none;
  score[kSub] = sub;
  score[kUp] = up;
  score[kAverage] = avg;
  score[kPaeth] = pae;
  return score;
}

// Writes pixels from..n-1 of the row filtered with type f, each byte three
// times, pixel i at out + 3 * i. The first pixel has no left neighbour
// (a = c = 0).
void writeRange(uint8_t f, const uint8_t* cur, const uint8_t* prev, size_t from, size_t n, uint8_t* out) {
  auto put = [out](size_t i, int v) {
    const auto b = static_cast<uint8_t>(v);
    out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = b;
  };
  size_t i = from;
  switch (f) {
    case kSub:
      if (i == 0 && n > 0) put(i++, cur[0]);
      for (; i < n; ++i) put(i, cur[i] - cur[i - 1]);
      break;
    case kUp:
      for (; i < n; ++i) put(i, cur[i] - prev[i]);
      break;
    case kAverage:
      if (i == 0 && n > 0) put(i++, cur[0] - (prev[0] >> 1));
      for (; i < n; ++i) put(i, cur[i] - ((cur[i - 1] + prev[i]) >> 1));
      break;
    case kPaeth:
      if (i == 0 && n > 0) put(i++, cur[0] - prev[0]);
      for (; i < n; ++i) put(i, cur[i] - paethPredictor(cur[i - 1], prev[i], prev[i - 1]));
      break;
    default:
      for (; i < n; ++i) put(i, cur[i]);
      break;
  }
}

#if defined(PRINTPREP_X86_KERNELS)
// The same scores and rows, 32 pixels at a time. Filtered bytes are formed
// modulo 256 exactly as above; |v| of a signed byte is _mm256_abs_epi8 read
// as unsigned (|-128| = 128), summed by _mm256_sad_epu8 into 64-bit lanes.
// The first pixel (no left neighbour) and the last n % 32 go through the
// plain code.
#define PRINTPREP_AVX2 PRINTPREP_TARGET_AVX2

PRINTPREP_AVX2 inline __m256i absDiff(__m256i x, __m256i y) {
  return _mm256_or_si256(_mm256_subs_epu8(x, y), _mm256_subs_epu8(y, x));
}

// x <= y, unsigned, as a byte mask.
PRINTPREP_AVX2 inline __m256i lessEqual(__m256i x, __m256i y) { return _mm256_cmpeq_epi8(_mm256_min_epu8(x, y), x); }

// The Paeth predictor of 32 pixels. pa = |b - c| and pb = |a - c| fit a
// byte; pc = |(b - c) + (a - c)| is |pa - pb| when the two differences have
// opposite signs, else pa + pb, which is only ever compared with pa and pb,
// so saturating it at 255 keeps every comparison.
PRINTPREP_AVX2 inline __m256i paeth(__m256i a, __m256i b, __m256i c) {
  const __m256i pa = absDiff(b, c);
  const __m256i pb = absDiff(a, c);
  const __m256i bUp = _mm256_cmpeq_epi8(_mm256_max_epu8(b, c), b);  // b >= c
  const __m256i aUp = _mm256_cmpeq_epi8(_mm256_max_epu8(a, c), a);  // a >= c
  const __m256i sameSign = _mm256_cmpeq_epi8(aUp, bUp);
  const __m256i pc = _mm256_blendv_epi8(absDiff(pa, pb), _mm256_adds_epu8(pa, pb), sameSign);
  const __m256i useA = _mm256_and_si256(lessEqual(pa, pb), lessEqual(pa, pc));
  const __m256i useB = lessEqual(pb, pc);
  return _mm256_blendv_epi8(_mm256_blendv_epi8(c, b, useB), a, useA);
}

// floor((a + b) / 2): the rounded-up average less the dropped half.
PRINTPREP_AVX2 inline __m256i average(__m256i a, __m256i b) {
  return _mm256_sub_epi8(_mm256_avg_epu8(a, b), _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_set1_epi8(1)));
}

PRINTPREP_AVX2 inline __m256i addMagnitudes(__m256i sum, __m256i v) {
  return _mm256_add_epi64(sum, _mm256_sad_epu8(_mm256_abs_epi8(v), _mm256_setzero_si256()));
}

PRINTPREP_AVX2 inline uint64_t total(__m256i sum) {
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(s)) + static_cast<uint64_t>(_mm_extract_epi64(s, 1));
}

PRINTPREP_AVX2 inline __m256i load32(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

PRINTPREP_AVX2 rowScores scoreRowAvx2(const uint8_t* cur, const uint8_t* prev, size_t n) {
  const size_t blocks = n > 0 ? (n - 1) / 32 : 0;
  const size_t done = 1 + 32 * blocks;
  rowScores score = scoreRange(cur, prev, 0, std::min<size_t>(n, 1));
  const rowScores rest = scoreRange(cur, prev, std::min(done, n), n);
  __m256i none = _mm256_setzero_si256(), sub = none, up = none, avg = none, pae = none;
  for (size_t k = 0, i = 1; k < blocks; ++k, i += 32) {
    const __m256i x = load32(cur + i), a = load32(cur + i - 1);
    const __m256i b = load32(prev + i), c = load32(prev + i - 1);
    none = addMagnitudes(none, x);
    sub = addMagnitudes(sub, _mm256_sub_epi8(x, a));
    up = addMagnitudes(up, _mm256_sub_epi8(x, b));
    avg = addMagnitudes(avg, _mm256_sub_epi8(x, average(a, b)));
    pae = addMagnitudes(pae, _mm256_sub_epi8(x, paeth(a, b, c)));
  }
  score[kNone] += total(none);
  score[kSub] += total(sub);
  score[kUp] += total(up);
  score[kAverage] += total(avg);
  score[kPaeth] += total(pae);
  for (size_t f = 0; f < score.size(); ++f) score[f] += rest[f];
  return score;
}

// 16 bytes, each three times, to 48 bytes at out.
PRINTPREP_AVX2 inline void putTripled(__m128i v, uint8_t* out) {
  const __m128i m0 = _mm_setr_epi8(0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5);
  const __m128i m1 = _mm_setr_epi8(5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10);
  const __m128i m2 = _mm_setr_epi8(10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(v, m0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_shuffle_epi8(v, m1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm_shuffle_epi8(v, m2));
}

PRINTPREP_AVX2 void writeRowAvx2(uint8_t f, const uint8_t* cur, const uint8_t* prev, size_t n, uint8_t* out) {
  const size_t blocks = n > 0 ? (n - 1) / 32 : 0;
  const size_t done = 1 + 32 * blocks;
  for (size_t k = 0, i = 1; k < blocks; ++k, i += 32) {
    const __m256i x = load32(cur + i), a = load32(cur + i - 1);
    const __m256i b = load32(prev + i), c = load32(prev + i - 1);
    __m256i v = x;
    switch (f) {
      case kSub: v = _mm256_sub_epi8(x, a); break;
      case kUp: v = _mm256_sub_epi8(x, b); break;
      case kAverage: v = _mm256_sub_epi8(x, average(a, b)); break;
      case kPaeth: v = _mm256_sub_epi8(x, paeth(a, b, c)); break;
      default: break;
    }
    putTripled(_mm256_castsi256_si128(v), out + 3 * i);
    putTripled(_mm256_extracti128_si256(v, 1), out + 3 * i + 48);
  }
  writeRange(f, cur, prev, 0, std::min<size_t>(n, 1), out);
  writeRange(f, cur, prev, std::min(done, n), n, out);
}
#endif
}  // namespace

status filterRows(const canvas& c, std::span<uint8_t> out, std::vector<uint8_t>& zeros) {
  const size_t w = c.width;
  size_t pixels = 0;
  if (!checkedMul(w, c.height, &pixels) || pixels != c.gray.size()) {
    return fail("the canvas does not hold width x height pixels");
  }
  size_t rowBytes = 0;
  size_t outBytes = 0;
  if (!checkedMul(w, 3, &rowBytes) || !checkedAdd(rowBytes, 1, &rowBytes) ||
      !checkedMul(rowBytes, c.height, &outBytes) || outBytes != out.size()) {
    return fail("the buffer is not the size of the filtered rows");
  }
  auto score = [](const uint8_t* cur, const uint8_t* prev, size_t n) { return scoreRange(cur, prev, 0, n); };
  auto write = [](uint8_t f, const uint8_t* cur, const uint8_t* prev, size_t n, uint8_t* to) {
    writeRange(f, cur, prev, 0, n, to);
  };
#if defined(PRINTPREP_X86_KERNELS)
  const bool avx2 = activeKernels() == kernelSet::avx2;
  rowScores (*const scoreFn)(const uint8_t*, const uint8_t*, size_t) = avx2 ? scoreRowAvx2 : +score;
  void (*const writeFn)(uint8_t, const uint8_t*, const uint8_t*, size_t, uint8_t*) = avx2 ? writeRowAvx2 : +write;
#else
  auto* const scoreFn = +score;
  auto* const writeFn = +write;
#endif
  if (zeros.size() < w) zeros.resize(w);
  for (size_t y = 0; y < c.height; ++y) {
    const uint8_t* cur = c.gray.data() + y * w;
    const uint8_t* prev = y > 0 ? cur - w : zeros.data();
    const rowScores s = scoreFn(cur, prev, w);
    uint8_t best = kFilterOrder[0];
    for (const uint8_t f : kFilterOrder) {
      if (s[f] < s[best]) best = f;
    }
    uint8_t* dst = out.data() + y * rowBytes;
    dst[0] = best;
    writeFn(best, cur, prev, w, dst + 1);
  }
  return success();
}

status encodePng(const canvas& c, cleaningWorkspace& ws, std::vector<uint8_t>* out) {
  const size_t w = c.width;
  const size_t h = c.height;
  // A PNG has at least one pixel, and the rows are read from c.gray.
  if (w == 0 || h == 0 || c.gray.size() / w != h || c.gray.size() % w != 0) {
    return fail("the canvas does not hold width x height pixels");
  }
  const size_t rowBytes = 1 + 3 * w;
  // The filtered rows, in the workspace's row buffer kept between images (a
  // fresh one would be faulted in for every page); filterRows writes every
  // byte.
  uint8_t* const rows = ws.rows.scratchFor(rowBytes * h);
  if (rows == nullptr) return fail(resourceError::outOfMemory, "out of memory for the filtered rows");
  const std::span<uint8_t> filtered(rows, rowBytes * h);
  if (status r = filterRows(c, filtered, ws.zeroRow); !r) return r;

  // The stream is read where the compressor wrote it.
  result<std::span<const uint8_t>> compressed = zlibCompressInPlace(ws.zlib, filtered, kCompressionLevel);
  if (!compressed) return std::move(compressed).failure();
  const std::span<const uint8_t> idat = compressed.value();

  // Grown with room to spare: the pages of one folder differ by a few per
  // cent in size, and the buffer goes from page to page.
  out->clear();
  const size_t fileBytes = idat.size() + idat.size() / kIdatChunkBytes * 12 + 64;
  if (out->capacity() < fileBytes) out->reserve(fileBytes + fileBytes / 8);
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
  return success();
}

}  // namespace printprep
