/*
 * Draws a made-up page of text-like strokes under uneven light and encodes RGB pixels as JPEG, PNG
 * or GIF. The two halves meet in a row-major buffer of w * h * 3 bytes: drawPage returns one, and
 * writePage picks an encoder by the file name's ending and passes the buffer on. libjpeg writes to
 * the open file as it goes, while the PNG and GIF encoders build the whole file in memory first.
 * Nothing is kept between calls, so the same size and seed repeat the same random draws.
 */
#include "synthpage.h"

// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <libdeflate.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/fs.h"

namespace pagegen {
namespace {

// A linear congruential generator whose modulus is the 64-bit wraparound. next returns the top 31
// bits, because the low bits of such a generator repeat after short periods.
struct rng {
  uint64_t s;
  uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(s >> 33);
  }
  // Both ends are included, and hi must not be below lo: range(2, 9) takes the remainder by 8 and
  // adds 2.
  int range(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<uint32_t>(hi - lo + 1)); }
};

}  // namespace

// Ink is laid down first as a mask of 0 and 1, then lit and tinted pixel by pixel. Both passes
// share one generator, so an added or moved draw changes everything after it.
std::vector<uint8_t> drawPage(int w, int h, uint64_t seed) {
  rng r{seed * 7919 + 17};
  std::vector<float> ink(static_cast<size_t>(w) * h, 0.0f);
  // Text: lines of words made of glyph-like strokes.
  const float unit = static_cast<float>(w) / 2480.0f;
  // Sizes scale from a page 2480 pixels wide, where a line is 48 high, a glyph 22 wide and a
  // stroke 4; at 1240 they are 24, 11 and 2. The minimums keep strokes visible and the loop steps
  // above zero on tiny pages.
  const int lineHeight = std::max(6, static_cast<int>(48 * unit));
  const int glyphW = std::max(2, static_cast<int>(22 * unit));
  const int stroke = std::max(1, static_cast<int>(4 * unit));
  const int margin = w / 10;
  for (int top = h / 12; top + lineHeight < h - h / 12; top += lineHeight + lineHeight / 2) {
    int x = margin + r.range(0, glyphW);
    const int lineEnd = w - margin - r.range(0, w / 5);
    // Together with the bound on top, this keeps each glyph cell inside the page, so the writes to
    // ink need no check.
    while (x + glyphW < lineEnd) {
      const int word = r.range(2, 9);
      for (int g = 0; g < word && x + glyphW < lineEnd; ++g, x += glyphW + stroke) {
        const uint32_t shape = r.next();
        // The low six bits of shape choose the strokes: 9 sets bits 0 and 3, which gives the left
        // vertical and the top horizontal.
        for (int k = 0; k < 6; ++k) {
          if (((shape >> k) & 1u) == 0) continue;
          // Three vertical and three horizontal strokes per glyph cell.
          for (int yy = 0; yy < lineHeight; ++yy) {
            for (int xx = 0; xx < glyphW; ++xx) {
              const bool on = k < 3 ? (xx >= k * glyphW / 3 && xx < k * glyphW / 3 + stroke)
                                    : (yy >= (k - 3) * lineHeight / 3 && yy < (k - 3) * lineHeight / 3 + stroke);
              if (on) ink[static_cast<size_t>(top + yy) * w + x + xx] = 1.0f;
            }
          }
        }
      }
      x += glyphW * 2;
    }
  }
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  const float shadowWidth = static_cast<float>(w) * 0.06f;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const float fx = static_cast<float>(x) / static_cast<float>(w);
      const float fy = static_cast<float>(y) / static_cast<float>(h);
      // Uneven light: brighter in the upper right, darker lower left.
      float light = 0.86f + 0.08f * fx - 0.07f * fy + 0.03f * std::sin(6.0f * fx + 3.0f * fy);
      // A shadow along the left edge, deepest at the border.
      if (static_cast<float>(x) < shadowWidth) {
        // t falls from 1 at the border to 0 at shadowWidth, so light is scaled by 0.55 at x = 0
        // and by about 0.89 halfway.
        const float t = 1.0f - static_cast<float>(x) / shadowWidth;
        light *= 1.0f - 0.45f * t * t;
      }
      // One draw from -4 to 4 serves all three channels, so noise shifts brightness and not tint.
      const float noise = static_cast<float>(static_cast<int>(r.next() % 9) - 4);
      const float i = ink[static_cast<size_t>(y) * w + x];
      const float paper[3] = {250.0f, 244.0f, 228.0f};  // a warm paper tint
      const float text[3] = {38.0f, 36.0f, 44.0f};
      for (int c = 0; c < 3; ++c) {
        const float v = (paper[c] * (1.0f - i) + text[c] * i) * light + noise;
        rgb[(static_cast<size_t>(y) * w + x) * 3 + c] = static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f));
      }
    }
  }
  return rgb;
}

namespace {

bool writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first so that the file is closed even after a short write; it also reports errors
  // from flushing buffered bytes.
  return std::fclose(f) == 0 && ok;
}

bool writeJpeg(const std::string& path, int w, int h, const std::vector<uint8_t>& rgb) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // Reads in_color_space, so that must be set before; the quality must come after, or the defaults
  // would replace its tables.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);  // defaults give 4:2:0 chroma
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(&rgb[static_cast<size_t>(c.next_scanline) * w * 3]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return std::fclose(f) == 0;
}

void put32(std::vector<uint8_t>& o, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) o.push_back(static_cast<uint8_t>(v >> s));
}

void chunk(std::vector<uint8_t>& o, const char* type, const std::vector<uint8_t>& data) {
  put32(o, static_cast<uint32_t>(data.size()));
  const size_t at = o.size();
  o.insert(o.end(), type, type + 4);
  o.insert(o.end(), data.begin(), data.end());
  // The checksum covers type and data but not the length, hence the start at the offset saved
  // after put32.
  put32(o, libdeflate_crc32(0, &o[at], o.size() - at));
}

bool writePng(const std::string& path, int w, int h, const std::vector<uint8_t>& rgb) {
  std::vector<uint8_t> raw;
  raw.reserve(static_cast<size_t>(w * 3 + 1) * h);
  for (int y = 0; y < h; ++y) {
    raw.push_back(1);  // Sub filter
    const uint8_t* row = &rgb[static_cast<size_t>(y) * w * 3];
    // Each byte is stored as its difference from the same channel one pixel to the left, modulo
    // 256: 10 after 12 becomes 254. The first pixel has no neighbour and is stored as is.
    for (int i = 0; i < w * 3; ++i) raw.push_back(static_cast<uint8_t>(row[i] - (i >= 3 ? row[i - 3] : 0)));
  }
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  // The buffer starts at the worst-case size, then shrinks to the bytes really produced.
  std::vector<uint8_t> z(libdeflate_zlib_compress_bound(c, raw.size()));
  z.resize(libdeflate_zlib_compress(c, raw.data(), raw.size(), z.data(), z.size()));
  libdeflate_free_compressor(c);
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<uint8_t> ihdr;
  put32(ihdr, static_cast<uint32_t>(w));
  put32(ihdr, static_cast<uint32_t>(h));
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", {});
  return writeBytes(path, png);
}

// GIF89a with a 256-entry gray table: the page's gray levels as indices,
// compressed with variable-length-code LZW.
bool writeGif(const std::string& path, int w, int h, const std::vector<uint8_t>& rgb) {
  std::vector<uint8_t> g = {'G', 'I', 'F', '8', '9', 'a'};
  auto le16 = [&](int v) {
    g.push_back(static_cast<uint8_t>(v & 0xFF));
    g.push_back(static_cast<uint8_t>(v >> 8));
  };
  le16(w);
  le16(h);
  g.insert(g.end(), {0xF7, 0, 0});  // global table of 256 entries
  for (int i = 0; i < 256; ++i)
    g.insert(g.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i)});
  g.push_back(0x2C);
  le16(0);
  le16(0);
  le16(w);
  le16(h);
  g.push_back(0);
  g.push_back(8);  // minimum code size
  std::vector<uint8_t> codes;
  uint32_t bitBuf = 0;
  int bitCount = 0;
  int codeSize = 9;
  auto emit = [&](int code) {
    bitBuf |= static_cast<uint32_t>(code) << bitCount;
    bitCount += codeSize;
    while (bitCount >= 8) {
      codes.push_back(static_cast<uint8_t>(bitBuf & 0xFF));
      bitBuf >>= 8;
      bitCount -= 8;
    }
  };
  const int clear = 256, end = 257;
  std::vector<int> table(4096 * 256, -1);  // (prefix code, next byte) -> code
  int nextCode = 258;
  emit(clear);
  // The code for the run of pixels matched so far but not yet emitted; -1 until the first pixel.
  int prefix = -1;
  const size_t n = static_cast<size_t>(w) * h;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = &rgb[i * 3];
    // The weights add up to 256, so k stays within 0 to 255: the paper tint 250, 244, 228 gives
    // 243.
    const int k = (p[0] * 77 + p[1] * 150 + p[2] * 29) >> 8;
    if (prefix < 0) {
      prefix = k;
      continue;
    }
    const int found = table[static_cast<size_t>(prefix) * 256 + static_cast<size_t>(k)];
    if (found >= 0) {
      prefix = found;
      continue;
    }
    emit(prefix);
    if (nextCode < 4096) {
      table[static_cast<size_t>(prefix) * 256 + static_cast<size_t>(k)] = nextCode++;
      // A decoder adds each entry one code later than this loop, so the width grows only once code
      // 512 is assigned, not 511.
      if (nextCode > (1 << codeSize) && codeSize < 12) ++codeSize;
    } else {
      // With all 4096 codes used, the clear code still goes out at 12 bits; only then do table and
      // width start over. The pending pixel k carries on as the new prefix.
      emit(clear);
      std::fill(table.begin(), table.end(), -1);
      nextCode = 258;
      codeSize = 9;
    }
    prefix = k;
  }
  if (prefix >= 0) emit(prefix);
  emit(end);
  if (bitCount > 0) codes.push_back(static_cast<uint8_t>(bitBuf & 0xFF));
  // Data goes out in blocks of at most 255 bytes, each led by its length: 600 bytes become 255,
  // 255 and 90. The zero byte afterwards ends the sequence.
  for (size_t at = 0; at < codes.size(); at += 255) {
    const size_t len = std::min<size_t>(255, codes.size() - at);
    g.push_back(static_cast<uint8_t>(len));
    g.insert(g.end(), codes.begin() + static_cast<long>(at), codes.begin() + static_cast<long>(at + len));
  }
  g.push_back(0);
  g.push_back(0x3B);
  return writeBytes(path, g);
}

}  // namespace

bool writePage(const std::string& out, int w, int h, const std::vector<uint8_t>& rgb) {
  // The match is case-sensitive and needs at least one character before the ending; other names
  // return false without creating a file.
  const std::string ext = out.size() > 4 ? out.substr(out.size() - 4) : "";
  if (ext == ".jpg") return writeJpeg(out, w, h, rgb);
  if (ext == ".png") return writePng(out, w, h, rgb);
  if (ext == ".gif") return writeGif(out, w, h, rgb);
  return false;
}

printprep::status readWholeFile(const std::string& path, std::vector<uint8_t>* out) {
  printprep::result<printprep::inputFile> f = printprep::inputFile::open(path);
  if (!f) return f.failure();
  return f->readAll(out);
}

}  // namespace pagegen
