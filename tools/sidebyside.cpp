// sidebyside: puts images next to each other, each scaled to one height and
// framed, on a light background, and writes the result as an RGB PNG. It
// draws the README's picture (tools/make-picture.sh).
//
//   sidebyside OUT.png HEIGHT IN...
//
// Each IN is a binary PPM or PGM with maxval 255 (P6 or P5, as djpeg and
// pdftoppm write them) or an image that printprep reads (PNG, JPEG, GIF),
// which comes in as its gray levels.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cleaning/image.h"
#include "synthpage.h"

namespace {

struct raster {
  size_t width = 0;
  size_t height = 0;
  std::vector<uint8_t> rgb;  // row-major r, g, b
};

constexpr size_t kMaxSide = 20000;

// Netpbm header field: skips whitespace and comments, reads a decimal
// number. False at the end of the data or on anything else.
bool pnmNumber(const std::vector<uint8_t>& b, size_t* at, size_t* value) {
  while (*at < b.size()) {
    if (b[*at] == '#') {
      while (*at < b.size() && b[*at] != '\n') ++*at;
    } else if (b[*at] == ' ' || b[*at] == '\t' || b[*at] == '\r' || b[*at] == '\n') {
      ++*at;
    } else {
      break;
    }
  }
  size_t v = 0;
  const size_t start = *at;
  while (*at < b.size() && b[*at] >= '0' && b[*at] <= '9' && v <= kMaxSide) v = v * 10 + (b[(*at)++] - '0');
  if (*at == start || v > kMaxSide) return false;
  *value = v;
  return true;
}

bool readPnm(const std::vector<uint8_t>& b, raster* out) {
  const size_t channels = b[1] == '6' ? 3 : 1;
  size_t at = 2;
  size_t maxval = 0;
  if (!pnmNumber(b, &at, &out->width) || !pnmNumber(b, &at, &out->height) || !pnmNumber(b, &at, &maxval)) {
    return false;
  }
  ++at;  // the single whitespace byte before the samples
  const size_t samples = out->width * out->height * channels;
  if (maxval != 255 || out->width < 1 || out->height < 1 || at > b.size() || b.size() - at < samples) return false;
  out->rgb.resize(out->width * out->height * 3);
  for (size_t i = 0; i < out->rgb.size(); ++i) out->rgb[i] = b[at + (channels == 3 ? i : i / 3)];
  return true;
}

bool readImage(const std::string& path, raster* out) {
  std::vector<uint8_t> bytes;
  if (!pagegen::readWholeFile(path, &bytes).ok()) return false;
  if (bytes.size() > 2 && bytes[0] == 'P' && (bytes[1] == '5' || bytes[1] == '6')) return readPnm(bytes, out);
  printprep::result<printprep::grayImage> decoded = printprep::decodeImage(bytes);
  if (!decoded || decoded.value().width < 1 || decoded.value().height < 1) return false;
  const printprep::grayImage& g = decoded.value();
  if (g.width > kMaxSide || g.height > kMaxSide) return false;
  out->width = g.width;
  out->height = g.height;
  out->rgb.resize(g.gray.size() * 3);
  for (size_t i = 0; i < out->rgb.size(); ++i) out->rgb[i] = g.gray[i / 3];
  return true;
}

// Scales to the given height, keeping the proportions: each new pixel is the
// mean of the source pixels it covers (rounded to whole pixels), which
// smooths instead of dropping the fine strokes of a page.
raster scaleToHeight(const raster& src, size_t height) {
  raster out;
  out.height = height;
  out.width = std::max<size_t>(1, (src.width * height + src.height / 2) / src.height);
  out.rgb.resize(out.width * out.height * 3);
  for (size_t y = 0; y < out.height; ++y) {
    const size_t y0 = y * src.height / out.height;
    const size_t y1 = std::max(y0 + 1, (y + 1) * src.height / out.height);
    for (size_t x = 0; x < out.width; ++x) {
      const size_t x0 = x * src.width / out.width;
      const size_t x1 = std::max(x0 + 1, (x + 1) * src.width / out.width);
      const size_t n = (y1 - y0) * (x1 - x0);
      for (size_t c = 0; c < 3; ++c) {
        size_t sum = 0;
        for (size_t sy = y0; sy < y1; ++sy) {
          for (size_t sx = x0; sx < x1; ++sx) sum += src.rgb[(sy * src.width + sx) * 3 + c];
        }
        out.rgb[(y * out.width + x) * 3 + c] = static_cast<uint8_t>((sum + n / 2) / n);
      }
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: sidebyside OUT.png HEIGHT IN...\n");
    return 2;
  }
  const long requested = std::atol(argv[2]);
  if (requested < 1 || requested > static_cast<long>(kMaxSide)) {
    std::fprintf(stderr, "sidebyside: height out of range\n");
    return 2;
  }
  const size_t height = static_cast<size_t>(requested);
  std::vector<raster> panels;
  for (int i = 3; i < argc; ++i) {
    raster r;
    if (!readImage(argv[i], &r)) {
      std::fprintf(stderr, "sidebyside: cannot read %s\n", argv[i]);
      return 1;
    }
    panels.push_back(scaleToHeight(r, height));
  }
  // Panels framed by a one-pixel gray line, with a margin around each.
  constexpr size_t kMargin = 12;
  constexpr uint8_t kBackground = 238, kFrame = 150;
  size_t width = kMargin;
  for (const raster& p : panels) width += p.width + 2 + kMargin;
  const size_t totalHeight = height + 2 + 2 * kMargin;
  std::vector<uint8_t> rgb(width * totalHeight * 3, kBackground);
  size_t left = kMargin;
  for (const raster& p : panels) {
    for (size_t y = 0; y < height + 2; ++y) {
      for (size_t x = 0; x < p.width + 2; ++x) {
        const bool frame = y == 0 || x == 0 || y == height + 1 || x == p.width + 1;
        for (size_t c = 0; c < 3; ++c) {
          rgb[((kMargin + y) * width + left + x) * 3 + c] =
              frame ? kFrame : p.rgb[((y - 1) * p.width + (x - 1)) * 3 + c];
        }
      }
    }
    left += p.width + 2 + kMargin;
  }
  if (!pagegen::writePage(argv[1], static_cast<int>(width), static_cast<int>(totalHeight), rgb)) {
    std::fprintf(stderr, "sidebyside: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
