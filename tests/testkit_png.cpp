// The test kit's PNG helpers: chunks and whole files written, and the
// cleaned files read back, independently of the code under test.
#include "testkit.h"

#include <libdeflate.h>

#include <cstdlib>
#include <random>
#include <stdexcept>

namespace testkit {

// PNG stores its numbers with the highest byte first: 13 becomes 0, 0, 0, 13.
static void put32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Each byte is widened before its shift; as a plain int, a first byte of 128 or more would be
// shifted into the sign bit.
static uint32_t get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void appendChunk(std::vector<uint8_t>& out, std::string_view type, const std::vector<uint8_t>& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  // The CRC covers the type and the data but not the length before them. The start is kept as an
  // index because the inserts may move the vector's storage.
  const size_t typeAt = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  put32(out, static_cast<uint32_t>(libdeflate_crc32(0, out.data() + typeAt, out.size() - typeAt)));
}

std::vector<uint8_t> pngSignature() { return {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}; }

std::vector<uint8_t> ihdrData(uint32_t width, uint32_t height, uint8_t bitDepth, uint8_t colourType,
                              uint8_t interlace) {
  std::vector<uint8_t> d;
  put32(d, width);
  put32(d, height);
  d.push_back(bitDepth);
  d.push_back(colourType);
  // These two zeros are the compression method and the filter method, the only values PNG defines.
  // With them the data comes to 13 bytes: two numbers of four and five single bytes.
  d.push_back(0);
  d.push_back(0);
  d.push_back(interlace);
  return d;
}

std::vector<uint8_t> zlibOf(const std::vector<uint8_t>& raw) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  // The buffer first has the largest size the stream can need, so the compressor cannot run out of
  // room; the resize then cuts it to the bytes really written.
  std::vector<uint8_t> out(libdeflate_zlib_compress_bound(c, raw.size()));
  out.resize(libdeflate_zlib_compress(c, raw.data(), raw.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

std::vector<uint8_t> makePng(uint32_t width, uint32_t height, uint8_t bitDepth, uint8_t colourType,
                             const std::vector<uint8_t>& filteredRows) {
  std::vector<uint8_t> png = pngSignature();
  appendChunk(png, "IHDR", ihdrData(width, height, bitDepth, colourType));
  appendChunk(png, "IDAT", zlibOf(filteredRows));
  appendChunk(png, "IEND", {});
  return png;
}

// Puts filter byte 0 before each row: height 2, rowBytes 2 and data 1, 2, 3, 4 give 0, 1, 2, 0, 3,
// 4. The data must hold at least height times rowBytes bytes, as the copy does not check.
static std::vector<uint8_t> withNoneFilter(uint32_t height, size_t rowBytes, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> rows;
  for (uint32_t y = 0; y < height; ++y) {
    rows.push_back(0);
    rows.insert(rows.end(), data.begin() + static_cast<long>(y * rowBytes),
                data.begin() + static_cast<long>((y + 1) * rowBytes));
  }
  return rows;
}

std::vector<uint8_t> grayPng(uint32_t width, uint32_t height, const std::vector<uint8_t>& samples) {
  return makePng(width, height, 8, 0, withNoneFilter(height, width, samples));
}

std::vector<uint8_t> rgbPng(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgb) {
  return makePng(width, height, 8, 2, withNoneFilter(height, size_t{width} * 3, rgb));
}

// Gives whichever of left (a), above (b) and upper left (c) is nearest to a + b - c. For 10, 20
// and 12 the estimate is 18, the distances are 8, 2 and 6, and the result is 20. Ties go to a,
// then b; PNG fixes that order, and another would decode wrong bytes.
static int paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  if (pb <= pc) return b;
  return c;
}

std::string readRgbPng(const std::vector<uint8_t>& png, rgbImage* out) {
  if (png.size() < 8 || !std::equal(png.begin(), png.begin() + 8, pngSignature().begin())) return "signature";
  size_t at = 8;
  std::vector<uint8_t> idat;
  std::vector<std::string> order;
  bool ended = false;
  // Twelve bytes are the length, type and CRC of a chunk without data. A shorter remainder ends
  // the loop with ended still false and is reported below.
  while (at + 12 <= png.size()) {
    const uint32_t len = get32(&png[at]);
    // This check must precede the reads of the CRC and the data, which trust len.
    if (at + 12 + len > png.size()) return "chunk runs past the end";
    const std::string type(reinterpret_cast<const char*>(&png[at + 4]), 4);
    const uint32_t crc = static_cast<uint32_t>(libdeflate_crc32(0, &png[at + 4], 4 + len));
    if (crc != get32(&png[at + 8 + len])) return "bad CRC on " + type;
    const uint8_t* data = &png[at + 8];
    if (type == "IHDR") {
      if (len != 13) return "IHDR length";
      out->width = get32(data);
      out->height = get32(data + 4);
      if (data[8] != 8 || data[9] != 2 || data[10] != 0 || data[11] != 0 || data[12] != 0) return "IHDR fields";
    } else if (type == "IDAT") {
      idat.insert(idat.end(), data, data + len);
    } else if (type != "IEND") {
      return "unexpected chunk " + type;
    }
    // A run of chunks of one type is noted once, so image data split over several IDAT chunks
    // still gives the three-entry order compared below.
    if (order.empty() || order.back() != type) order.push_back(type);
    at += 12 + len;
    if (type == "IEND") {
      ended = true;
      break;
    }
  }
  // The loop stops at IEND, so a position short of the file's size means that bytes follow it.
  if (!ended || at != png.size()) return "no IEND at the end";
  if (order != std::vector<std::string>{"IHDR", "IDAT", "IEND"}) return "chunk order";
  const size_t rowBytes = size_t{out->width} * 3;
  std::vector<uint8_t> raw((rowBytes + 1) * out->height);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  // With no place given for the actual size, libdeflate succeeds only if the output fills raw
  // exactly. An image 2 pixels wide and 2 high needs 14 bytes: two rows of 6 and their filter
  // bytes.
  const auto r = libdeflate_zlib_decompress(d, idat.data(), idat.size(), raw.data(), raw.size(), nullptr);
  libdeflate_free_decompressor(d);
  if (r != LIBDEFLATE_SUCCESS) return "image data does not inflate to the exact size";
  out->rgb.assign(rowBytes * out->height, 0);
  out->filters.clear();
  for (uint32_t y = 0; y < out->height; ++y) {
    const uint8_t* row = &raw[y * (rowBytes + 1)];
    const uint8_t f = row[0];
    out->filters.push_back(f);
    uint8_t* cur = &out->rgb[y * rowBytes];
    const uint8_t* prev = y > 0 ? &out->rgb[(y - 1) * rowBytes] : nullptr;
    for (size_t i = 0; i < rowBytes; ++i) {
      // The neighbours come from the decoded output, not from raw, so rows and bytes must be
      // handled in rising order. Three bytes back is the same channel of the pixel to the left;
      // neighbours outside the image count as 0.
      const int a = i >= 3 ? cur[i - 3] : 0;
      const int b = prev != nullptr ? prev[i] : 0;
      const int c = (prev != nullptr && i >= 3) ? prev[i - 3] : 0;
      int pred = 0;
      switch (f) {
        case 0: pred = 0; break;
        case 1: pred = a; break;
        case 2: pred = b; break;
        // The sum is an int and does not wrap before it is halved: 200 and 100 give 150.
        case 3: pred = (a + b) / 2; break;
        case 4: pred = paeth(a, b, c); break;
        default: return "bad filter type";
      }
      // The cast keeps the sum modulo 256, as PNG filters require: 250 plus a prediction of 10
      // gives 4.
      cur[i] = static_cast<uint8_t>(row[1 + i] + pred);
    }
  }
  return "";
}

std::string readCleanedGray(const std::string& path, uint32_t* width, uint32_t* height, std::vector<uint8_t>* gray) {
  rgbImage im;
  std::string why = readRgbPng(readFile(path), &im);
  if (!why.empty()) return why;
  *width = im.width;
  *height = im.height;
  gray->resize(size_t{im.width} * im.height);
  for (size_t i = 0; i < gray->size(); ++i) {
    const uint8_t r = im.rgb[3 * i], g = im.rgb[3 * i + 1], b = im.rgb[3 * i + 2];
    // After this return *gray is only partly filled with pixel values, so callers should use the
    // outputs only when the result is "".
    if (r != g || g != b) return "pixel with unequal channels";
    (*gray)[i] = r;
  }
  return "";
}

std::vector<uint8_t> noisyPage(uint32_t seed, uint32_t width, uint32_t height) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> gray(size_t{width} * height);
  // The standard fixes the sequence of mt19937 for a seed, so with a plain remainder the same seed
  // gives the same page everywhere; the results of the library's distributions may differ between
  // implementations.
  for (auto& v : gray) v = static_cast<uint8_t>(rng() % 120);
  return grayPng(width, height, gray);
}

}  // namespace testkit
