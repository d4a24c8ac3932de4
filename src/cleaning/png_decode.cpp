// PNG decoder: walks the chunks with every CRC checked, inflates the image
// data into exactly the filtered size that IHDR implies, then unfilters row
// by row (pass by pass for Adam7) and turns each pixel into its gray level
// as it goes. The joined image data, the inflated rows and the gray table
// live in the caller's workspace (workspace.h).
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cleaning/png_decode.h"
#include "cleaning/pixel.h"
#include "cleaning/workspace.h"
#include "common/bytes.h"
#include "common/checked.h"
#include "common/png.h"
#include "common/png_chunks.h"
#include "common/zlib.h"

namespace printprep {
namespace {

// The largest factor by which deflate can expand its input.
constexpr size_t kMaxDeflateRatio = 1032;

constexpr uint32_t kIhdr = pngChunkType("IHDR");
constexpr uint32_t kPlte = pngChunkType("PLTE");
constexpr uint32_t kTrns = pngChunkType("tRNS");
constexpr uint32_t kIdat = pngChunkType("IDAT");
constexpr uint32_t kIend = pngChunkType("IEND");

// A chunk walk that stopped short, as the decoder's reason. The file is in
// memory, so reading it cannot fail.
pngError reasonOf(pngChunkError e) {
  switch (e) {
    case pngChunkError::badLength: return pngError::badChunkLength;
    case pngChunkError::badCrc: return pngError::badCrc;
    case pngChunkError::truncated:
    case pngChunkError::readFailed: break;
  }
  return pngError::truncated;
}

enum colourType : uint8_t { kGray = 0, kTruecolour = 2, kPalette = 3, kGrayAlpha = 4, kTruecolourAlpha = 6 };

struct header {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t depth = 0;
  uint8_t colour = 0;
  bool interlaced = false;
};

uint32_t channelsOf(uint8_t colour) {
  switch (colour) {
    case kGray: return 1;
    case kTruecolour: return 3;
    case kPalette: return 1;
    case kGrayAlpha: return 2;
    case kTruecolourAlpha: return 4;
    default: return 0;
  }
}

// The pairs of colour type and bit depth the PNG standard allows.
bool standardPair(uint8_t colour, uint8_t depth) {
  switch (colour) {
    case kGray: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case kPalette: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case kTruecolour:
    case kGrayAlpha:
    case kTruecolourAlpha: return depth == 8 || depth == 16;
    default: return false;
  }
}

result<header> parseHeader(const uint8_t* d) {
  header h;
  h.width = readBe32(d);
  h.height = readBe32(d + 4);
  h.depth = d[8];
  h.colour = d[9];
  // Widths and heights are 31-bit numbers in PNG; 0 is not an image.
  if (h.width == 0 || h.height == 0 || h.width > 0x7FFFFFFFu || h.height > 0x7FFFFFFFu) {
    return fail(pngError::badHeader, "png: bad image size");
  }
  if (!standardPair(h.colour, h.depth)) return fail(pngError::badColourType, "png: bad colour type or bit depth");
  if (d[10] != 0) return fail(pngError::badMethod, "png: unknown compression method");
  if (d[11] != 0) return fail(pngError::badMethod, "png: unknown filter method");
  if (d[12] > 1) return fail(pngError::badMethod, "png: unknown interlace method");
  h.interlaced = d[12] == 1;
  // Refuse oversized images before anything is allocated for them.
  if (!pixelCountAllowed(h.width, h.height)) return fail(pngError::tooLarge, "png: image too large");
  return h;
}

// Bytes of one filtered row of width pixels, without its filter byte.
size_t rowBytesOf(const header& h, uint32_t width) {
  const uint64_t bits = uint64_t{width} * channelsOf(h.colour) * h.depth;  // < 2^35: no overflow
  return static_cast<size_t>((bits + 7) / 8);
}

// Adam7: pass origin and step in each direction.
struct pass {
  uint32_t x0, y0, dx, dy;
};
constexpr std::array<pass, 7> kAdam7 = {{{0, 0, 8, 8},
                                         {4, 0, 8, 8},
                                         {0, 4, 4, 8},
                                         {2, 0, 4, 4},
                                         {0, 2, 2, 4},
                                         {1, 0, 2, 2},
                                         {0, 1, 1, 2}}};

uint32_t passExtent(uint32_t size, uint32_t origin, uint32_t step) {
  return size > origin ? (size - origin + step - 1) / step : 0;
}

// Size of the whole filtered image data: every row of every (non-empty)
// pass with its filter byte.
bool filteredSize(const header& h, size_t* out) {
  auto addRows = [&](uint32_t w, uint32_t rows, size_t* total) {
    if (w == 0 || rows == 0) return true;
    size_t bytes = 0;
    return checkedAdd(rowBytesOf(h, w), 1, &bytes) && checkedMul(bytes, rows, &bytes) &&
           checkedAdd(*total, bytes, total);
  };
  size_t total = 0;
  if (!h.interlaced) {
    if (!addRows(h.width, h.height, &total)) return false;
  } else {
    for (const pass& p : kAdam7) {
      if (!addRows(passExtent(h.width, p.x0, p.dx), passExtent(h.height, p.y0, p.dy), &total)) return false;
    }
  }
  *out = total;
  return true;
}

// Reverses the row's filter in place. prev is the unfiltered row above in
// the same pass, or nullptr for a pass's first row, which sees zeros above
// (so there Up is None, and Average and Paeth reduce to forms of Sub). bpp
// is the byte distance to the same byte of the pixel to the left, 1 for
// depths below 8; the first bpp bytes have zeros to their left.
status unfilter(uint8_t filter, uint8_t* row, const uint8_t* prev, size_t rowBytes, size_t bpp) {
  const size_t lead = std::min(bpp, rowBytes);
  switch (filter) {
    case 0: return success();
    case 1:
      for (size_t i = bpp; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
      return success();
    case 2:
      if (prev != nullptr) {
        for (size_t i = 0; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
      }
      return success();
    case 3:
      if (prev == nullptr) {
        for (size_t i = bpp; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(row[i] + (row[i - bpp] >> 1));
      } else {
        for (size_t i = 0; i < lead; ++i) row[i] = static_cast<uint8_t>(row[i] + (prev[i] >> 1));
        for (size_t i = bpp; i < rowBytes; ++i) {
          row[i] = static_cast<uint8_t>(row[i] + ((uint32_t{row[i - bpp]} + prev[i]) >> 1));
        }
      }
      return success();
    case 4:
      if (prev == nullptr) {
        for (size_t i = bpp; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
      } else {
        for (size_t i = 0; i < lead; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
        for (size_t i = bpp; i < rowBytes; ++i) {
          row[i] = static_cast<uint8_t>(row[i] + paethPredictor(row[i - bpp], prev[i], prev[i - bpp]));
        }
      }
      return success();
    default: return fail(pngError::badFilter, "png: bad filter type");
  }
}

// Turns unfiltered rows into gray levels. For depths of 8 bits or fewer with
// one sample per pixel (gray and palette) every possible raw sample's gray
// level is looked up in a 256-entry table; the other kinds compute it per
// pixel.
class grayConverter {
 public:
  grayConverter(const header& h, std::span<const uint8_t> palette, std::span<const uint8_t> trns)
      : h_(h) {
    if (h.colour == kGray || h.colour == kTruecolour) {
      keyed_ = !trns.empty();
      if (keyed_) {
        for (size_t i = 0; i < trns.size() / 2; ++i) {
          const uint32_t v = (uint32_t{trns[2 * i]} << 8) | trns[2 * i + 1];
          // At 8 bits or fewer a sample is compared with the key's low byte.
          key_[i] = h.depth == 16 ? v : (v & 0xFF);
        }
      }
    }
    if (h.colour == kGray && h.depth <= 8) {
      // Widen 1, 2 and 4-bit samples to 8 bits by 255, 85 and 17.
      const uint32_t factor = 255u / ((1u << h.depth) - 1);
      const uint32_t count = 1u << h.depth;
      for (uint32_t s = 0; s < count; ++s) {
        const uint32_t v = s * factor;
        lut_[s] = (keyed_ && s == key_[0]) ? grayOf8Alpha(v, v, v, 0) : grayOf8(v, v, v);
      }
    } else if (h.colour == kPalette) {
      // The table is the palette, grown with black entries to the tRNS
      // length when that is longer; indices beyond it read as opaque black.
      lut_.fill(grayOf8(0, 0, 0));
      const size_t entries = std::max(palette.size() / 3, trns.size());
      for (size_t i = 0; i < entries; ++i) {
        const bool inPalette = i < palette.size() / 3;
        const uint32_t r = inPalette ? palette[3 * i] : 0;
        const uint32_t g = inPalette ? palette[3 * i + 1] : 0;
        const uint32_t b = inPalette ? palette[3 * i + 2] : 0;
        lut_[i] = i < trns.size() ? grayOf8Alpha(r, g, b, trns[i]) : grayOf8(r, g, b);
      }
    }
  }

  // Gray levels of the count pixels of row into out[0], out[step], ...
  void convert(const uint8_t* row, uint32_t count, uint8_t* out, size_t step) const {
    const uint32_t depth = h_.depth;
    switch (h_.colour) {
      case kGray:
        if (depth == 16) {
          for (uint32_t x = 0; x < count; ++x, out += step) {
            const uint32_t v = (uint32_t{row[2 * x]} << 8) | row[2 * x + 1];
            *out = (keyed_ && v == key_[0]) ? grayOf16Alpha(v, v, v, 0) : grayOf16(v, v, v);
          }
          return;
        }
        [[fallthrough]];
      case kPalette:
        if (depth == 8) {
          for (uint32_t x = 0; x < count; ++x, out += step) *out = lut_[row[x]];
        } else {
          // Packed samples, leftmost pixel in the high bits of each byte.
          const uint32_t mask = (1u << depth) - 1;
          for (uint32_t x = 0; x < count; ++x, out += step) {
            const uint32_t bit = x * depth;
            const uint32_t shift = 8 - depth - (bit & 7);
            *out = lut_[(uint32_t{row[bit >> 3]} >> shift) & mask];
          }
        }
        return;
      case kTruecolour:
        if (depth == 8) {
          for (uint32_t x = 0; x < count; ++x, out += step) {
            const uint8_t* p = row + 3 * size_t{x};
            const uint32_t r = p[0], g = p[1], b = p[2];
            const bool clear = keyed_ && r == key_[0] && g == key_[1] && b == key_[2];
            *out = clear ? grayOf8Alpha(r, g, b, 0) : grayOf8(r, g, b);
          }
        } else {
          for (uint32_t x = 0; x < count; ++x, out += step) {
            const uint8_t* p = row + 6 * size_t{x};
            const uint32_t r = (uint32_t{p[0]} << 8) | p[1];
            const uint32_t g = (uint32_t{p[2]} << 8) | p[3];
            const uint32_t b = (uint32_t{p[4]} << 8) | p[5];
            const bool clear = keyed_ && r == key_[0] && g == key_[1] && b == key_[2];
            *out = clear ? grayOf16Alpha(r, g, b, 0) : grayOf16(r, g, b);
          }
        }
        return;
      case kGrayAlpha:
        if (depth == 8) {
          for (uint32_t x = 0; x < count; ++x, out += step) {
            const uint32_t v = row[2 * size_t{x}], a = row[2 * size_t{x} + 1];
            *out = grayOf8Alpha(v, v, v, a);
          }
        } else {
          for (uint32_t x = 0; x < count; ++x, out += step) {
            const uint8_t* p = row + 4 * size_t{x};
            const uint32_t v = (uint32_t{p[0]} << 8) | p[1];
            const uint32_t a = (uint32_t{p[2]} << 8) | p[3];
            *out = grayOf16Alpha(v, v, v, a);
          }
        }
        return;
      case kTruecolourAlpha:
        if (depth == 8) {
          for (uint32_t x = 0; x < count; ++x, out += step) {
            const uint8_t* p = row + 4 * size_t{x};
            *out = grayOf8Alpha(p[0], p[1], p[2], p[3]);
          }
        } else {
          for (uint32_t x = 0; x < count; ++x, out += step) {
            const uint8_t* p = row + 8 * size_t{x};
            *out = grayOf16Alpha((uint32_t{p[0]} << 8) | p[1], (uint32_t{p[2]} << 8) | p[3],
                                 (uint32_t{p[4]} << 8) | p[5], (uint32_t{p[6]} << 8) | p[7]);
          }
        }
        return;
      default: return;
    }
  }

 private:
  header h_;
  bool keyed_ = false;
  std::array<uint32_t, 3> key_{};
  std::array<uint8_t, 256> lut_{};
};

// Unfilters the rows of one pass (or of the whole image) that start at
// data[*at] and writes their gray levels: pass pixel (i, j) lands at column
// x0 + i * dx, row y0 + j * dy.
status decodePass(const header& h, const grayConverter& conv, std::span<uint8_t> data, size_t* at,
                  const pass& p, grayImage* image) {
  const uint32_t w = passExtent(h.width, p.x0, p.dx);
  const uint32_t rows = passExtent(h.height, p.y0, p.dy);
  if (w == 0 || rows == 0) return success();
  const size_t rowBytes = rowBytesOf(h, w);
  const size_t bpp = std::max<size_t>(1, channelsOf(h.colour) * h.depth / 8);
  const uint8_t* prev = nullptr;
  for (uint32_t j = 0; j < rows; ++j) {
    uint8_t* row = data.data() + *at + 1;
    status s = unfilter(row[-1], row, prev, rowBytes, bpp);
    if (!s) return s;
    const size_t y = p.y0 + size_t{j} * p.dy;
    conv.convert(row, w, image->gray.data() + y * h.width + p.x0, p.dx);
    prev = row;
    *at += rowBytes + 1;
  }
  return success();
}

}  // namespace

result<grayImage> decodePng(std::span<const uint8_t> bytes, cleaningWorkspace& ws) {
  // A file that stops inside the signature is cut short rather than
  // something else.
  const size_t signatureBytes = std::min(bytes.size(), kPngSignature.size());
  if (!std::ranges::equal(bytes.first(signatureBytes), std::span(kPngSignature).first(signatureBytes))) {
    return fail(pngError::badSignature, "png: bad signature");
  }
  if (bytes.size() < kPngSignature.size()) return fail(pngError::truncated, "png: file ends inside the signature");

  header h;
  bool haveHeader = false;
  std::span<const uint8_t> palette;
  std::span<const uint8_t> trns;
  bool havePalette = false;
  bool haveTrns = false;
  enum { before, inside, after } idatState = before;
  // The joined image data, kept from one image to the next at the largest
  // size seen.
  std::vector<uint8_t>& compressed = ws.pngData;
  compressed.clear();

  pngChunkWalker chunks(bytes.size(), [bytes](uint64_t offset, size_t) -> result<const uint8_t*> {
    return bytes.data() + offset;
  });
  for (;;) {
    // Every chunk's CRC is checked, those of the chunks skipped below too.
    const result<pngChunk> next = chunks.next(true);
    if (!next) {
      return fail(reasonOf(next.reason<pngChunkError>().value_or(pngChunkError::truncated)),
                  "png: " + next.errorMessage());
    }
    const uint32_t type = next->type;
    const uint32_t length = next->lengthBytes;
    const std::span<const uint8_t> data = bytes.subspan(next->dataOffset, length);

    if (!haveHeader) {
      if (type != kIhdr) return fail(pngError::badChunkOrder, "png: IHDR must come first");
      if (length != 13) return fail(pngError::badHeader, "png: IHDR not 13 bytes");
      result<header> parsed = parseHeader(data.data());
      if (!parsed) return parsed.failure();
      h = parsed.value();
      haveHeader = true;
      continue;
    }
    if (idatState == inside && type != kIdat) idatState = after;

    if (type == kIhdr) return fail(pngError::badChunkOrder, "png: second IHDR");
    if (type == kPlte) {
      if (havePalette || haveTrns || idatState != before) {
        return fail(pngError::badChunkOrder, "png: PLTE out of place");
      }
      if (length % 3 != 0 || length == 0 || length > 3 * 256) return fail(pngError::badPalette, "png: bad PLTE length");
      if (h.colour == kGray || h.colour == kGrayAlpha) return fail(pngError::badPalette, "png: PLTE in a gray image");
      if (h.colour == kPalette && length / 3 > (1u << h.depth)) {
        return fail(pngError::badPalette, "png: PLTE too long for the depth");
      }
      havePalette = true;
      // Truecolour images may carry a suggested palette; it changes nothing.
      if (h.colour == kPalette) palette = data;
    } else if (type == kTrns) {
      if (haveTrns || idatState != before) return fail(pngError::badChunkOrder, "png: tRNS out of place");
      haveTrns = true;
      switch (h.colour) {
        case kPalette:
          if (!havePalette) return fail(pngError::badChunkOrder, "png: tRNS before PLTE");
          if (length > 256) return fail(pngError::badTransparency, "png: tRNS too long");
          break;
        case kGray:
          if (length != 2) return fail(pngError::badTransparency, "png: bad tRNS length");
          break;
        case kTruecolour:
          if (length != 6) return fail(pngError::badTransparency, "png: bad tRNS length");
          break;
        default: return fail(pngError::badTransparency, "png: tRNS in an image with alpha");
      }
      trns = data;
    } else if (type == kIdat) {
      if (idatState == after) return fail(pngError::badChunkOrder, "png: IDAT chunks not consecutive");
      if (h.colour == kPalette && !havePalette) {
        return fail(pngError::badChunkOrder, "png: no PLTE before the image data");
      }
      idatState = inside;
      compressed.insert(compressed.end(), data.begin(), data.end());
    } else if (type == kIend) {
      break;
    }
    // Every other chunk is ancillary information that does not change the
    // pixels; its CRC has been checked above.
  }
  if (idatState == before) return fail(pngError::noImageData, "png: no image data");

  size_t filteredBytes = 0;
  if (!filteredSize(h, &filteredBytes)) return fail(pngError::tooLarge, "png: image too large");
  // Deflate expands at most 1032-fold (a 258-byte match in two bits), so
  // image data too short for the size in IHDR fails before the image is
  // allocated.
  if (filteredBytes / kMaxDeflateRatio > compressed.size() + 64) {
    return fail(pngError::badImageData, "png: image data too short");
  }
  // The inflater writes every byte before it is read, so the shared buffer
  // is taken as it is, never cleared.
  uint8_t* const rows = ws.rows.scratchFor(filteredBytes);
  if (rows == nullptr) return fail(resourceError::outOfMemory, "png: out of memory");
  const std::span<uint8_t> filtered(rows, filteredBytes);
  status inflated = zlibInflateExact(ws.zlib, compressed, filtered);
  if (!inflated) {
    // A decompressor that could not be had is a lack of memory, not a
    // fault of the file.
    if (inflated.reason<resourceError>() == resourceError::outOfMemory) return withContext("png: ", inflated.failure());
    return fail(pngError::badImageData, "png: " + inflated.errorMessage());
  }

  grayImage image;
  image.width = h.width;
  image.height = h.height;
  image.gray = grayBuffer(&ws.gray, size_t{h.width} * h.height);
  const grayConverter conv(h, palette, trns);
  size_t pos = 0;
  if (!h.interlaced) {
    status s = decodePass(h, conv, filtered, &pos, pass{0, 0, 1, 1}, &image);
    if (!s) return s.failure();
  } else {
    for (const pass& p : kAdam7) {
      status s = decodePass(h, conv, filtered, &pos, p, &image);
      if (!s) return s.failure();
    }
  }
  return image;
}

result<grayImage> decodePng(std::span<const uint8_t> bytes) {
  cleaningWorkspace ws;
  return decodePng(bytes, ws);
}

}  // namespace printprep
