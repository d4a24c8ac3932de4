#include "cleaning/jpeg_markers.h"

#include <algorithm>
#include <cstring>

#include "common/checked.h"

namespace printprep {
namespace {

constexpr uint8_t kSoi = 0xD8;
constexpr uint8_t kEoi = 0xD9;
constexpr uint8_t kSof0 = 0xC0;  // baseline sequential
constexpr uint8_t kSof1 = 0xC1;  // extended sequential, Huffman
constexpr uint8_t kSof2 = 0xC2;  // progressive, Huffman
constexpr uint8_t kDht = 0xC4;
constexpr uint8_t kDqt = 0xDB;
constexpr uint8_t kDri = 0xDD;
constexpr uint8_t kSos = 0xDA;
constexpr uint8_t kApp0 = 0xE0;
constexpr uint8_t kApp14 = 0xEE;
constexpr uint8_t kApp15 = 0xEF;
constexpr uint8_t kCom = 0xFE;

constexpr bool isRestart(uint8_t m) { return m >= 0xD0 && m <= 0xD7; }

// A scan costs libjpeg a pass over every block of its components, and a
// progressive file may repeat a scan any number of times (a first AC scan
// with Al = 0 can follow itself without breaking the progression rules).
// A few kilobytes of such scans would keep a big frame busy for minutes.
// Real encoders visit each block about ten times over all scans; this bound
// on the total leaves room for hundreds of scans of a 12-megapixel photo and
// for the usual scripts on the largest image we accept, and keeps the worst
// case to a couple of seconds.
constexpr uint64_t kMaxScanBlocks = uint64_t{1} << 28;

constexpr uint32_t readBe16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | uint32_t{p[1]}; }

constexpr bool allowedFactor(uint8_t f) { return f == 1 || f == 2 || f == 4; }

status checkSampling(const frameHeader& f) {
  for (int c = 0; c < f.components; ++c) {
    if (!allowedFactor(f.h[c]) || !allowedFactor(f.v[c])) {
      return fail(jpegError::badSampling, "jpeg: sampling factor not 1, 2 or 4");
    }
  }
  if (f.components == 3) {
    // Luma carries the largest factors; chroma is subsampled by 1, 2 or 4
    // across and by 1 or 2 down (4:4:4, 4:2:2, 4:2:0, 4:4:0, 4:1:1, 4:1:0),
    // the same for both chroma components.
    if (f.v[0] == 4) return fail(jpegError::badSampling, "jpeg: luma vertical sampling factor 4");
    if (f.h[1] != f.h[2] || f.v[1] != f.v[2]) {
      return fail(jpegError::badSampling, "jpeg: chroma components sampled differently");
    }
    if (f.h[0] % f.h[1] != 0 || f.v[0] % f.v[1] != 0) {
      return fail(jpegError::badSampling, "jpeg: chroma factors do not divide luma factors");
    }
  } else if (f.components == 4) {
    const bool flat = f.h[0] == 1 && f.v[0] == 1 && f.h[1] == 1 && f.v[1] == 1 && f.h[2] == 1 && f.v[2] == 1 &&
                      f.h[3] == 1 && f.v[3] == 1;
    const bool paired = f.h[0] == 2 && f.v[0] == 2 && f.h[1] == 1 && f.v[1] == 1 && f.h[2] == 1 && f.v[2] == 1 &&
                        f.h[3] == 2 && f.v[3] == 2;
    if (!flat && !paired) {
      return fail(jpegError::badSampling, "jpeg: four-component sampling not 1x1 or 2x2,1x1,1x1,2x2");
    }
  }
  return success();
}

result<frameHeader> parseFrame(const uint8_t* payload, size_t payloadBytes) {
  if (payloadBytes < 6) return fail(jpegError::badSegment, "jpeg: short frame header");
  frameHeader f;
  if (payload[0] != 8) return fail(jpegError::badPrecision, "jpeg: sample precision not 8 bits");
  f.height = readBe16(payload + 1);
  f.width = readBe16(payload + 3);
  f.components = payload[5];
  if (f.components != 1 && f.components != 3 && f.components != 4) {
    return fail(jpegError::badComponents, "jpeg: not 1, 3 or 4 components");
  }
  if (payloadBytes != 6 + 3 * static_cast<size_t>(f.components)) {
    return fail(jpegError::badSegment, "jpeg: bad frame header length");
  }
  for (int c = 0; c < f.components; ++c) {
    const uint8_t* p = payload + 6 + 3 * c;
    f.id[c] = p[0];
    f.h[c] = static_cast<uint8_t>(p[1] >> 4);
    f.v[c] = static_cast<uint8_t>(p[1] & 15);
  }
  if (status s = checkSampling(f); !s) return s.failure();
  return f;
}

// 8x8 blocks of component c, its plane padded to whole blocks.
uint64_t blocksOf(const frameHeader& f, int c) {
  uint32_t hMax = 1;
  uint32_t vMax = 1;
  for (int i = 0; i < f.components; ++i) {
    hMax = std::max<uint32_t>(hMax, f.h[i]);
    vMax = std::max<uint32_t>(vMax, f.v[i]);
  }
  const uint64_t w = (uint64_t{f.width} * f.h[c] + hMax - 1) / hMax;
  const uint64_t h = (uint64_t{f.height} * f.v[c] + vMax - 1) / vMax;
  return ((w + 7) / 8) * ((h + 7) / 8);
}

// Blocks a scan covers: those of each component it names. Selectors that
// name no frame component count nothing here; libjpeg refuses them.
uint64_t scanBlocks(const frameHeader& f, const uint8_t* payload, size_t payloadBytes) {
  if (payloadBytes == 0) return 0;
  const size_t selectors = std::min<size_t>(payload[0], (payloadBytes - 1) / 2);
  uint64_t blocks = 0;
  for (size_t i = 0; i < selectors; ++i) {
    for (int c = 0; c < f.components; ++c) {
      if (f.id[c] == payload[1 + 2 * i]) blocks += blocksOf(f, c);
    }
  }
  return blocks;
}

void append(std::vector<uint8_t>& out, const uint8_t* from, size_t count) { out.insert(out.end(), from, from + count); }

}  // namespace

result<jpegLayout> walkMarkers(std::span<const uint8_t> file) {
  const uint8_t* b = file.data();
  const size_t n = file.size();
  // A file that stops inside SOI is cut short rather than something else.
  if ((n >= 1 && b[0] != 0xFF) || (n >= 2 && b[1] != kSoi)) {
    return fail(jpegError::badSignature, "jpeg: no start-of-image marker");
  }
  if (n < 2) return fail(jpegError::truncated, "jpeg: file ends inside the start-of-image marker");

  jpegLayout layout;
  layout.stream.reserve(n);
  layout.stream.push_back(0xFF);
  layout.stream.push_back(kSoi);
  bool haveFrame = false;

  size_t pos = 2;
  for (;;) {
    // Between segments: anything that does not start a marker is skipped,
    // FF 00 included; a run of FF is fill before a marker.
    if (pos >= n) return fail(jpegError::truncated, "jpeg: file ends before the end-of-image marker");
    if (b[pos] != 0xFF) {
      ++pos;
      continue;
    }
    if (pos + 1 >= n) return fail(jpegError::truncated, "jpeg: file ends before the end-of-image marker");
    const uint8_t marker = b[pos + 1];
    if (marker == 0xFF) {
      ++pos;
      continue;
    }
    if (marker == 0x00) {
      pos += 2;
      continue;
    }
    pos += 2;
    if (isRestart(marker)) continue;
    if (marker == kEoi) {
      if (!haveFrame) return fail(jpegError::badMarkerOrder, "jpeg: no frame header");
      if (layout.scans == 0) return fail(jpegError::badMarkerOrder, "jpeg: no scan");
      layout.stream.push_back(0xFF);
      layout.stream.push_back(kEoi);
      return layout;
    }

    const bool known = marker == kSof0 || marker == kSof1 || marker == kSof2 || marker == kDht ||
                       marker == kDqt || marker == kDri || marker == kSos || marker == kCom ||
                       (marker >= kApp0 && marker <= kApp15);
    // Among the rest: lossless (C3), hierarchical (C5-C7, CD-CF), arithmetic
    // coding (C9-CB, DAC CC), DNL (DC), a second SOI, reserved markers.
    if (!known) return fail(jpegError::badMarker, "jpeg: marker not allowed");

    if (n - pos < 2) return fail(jpegError::truncated, "jpeg: file ends inside a segment length");
    const size_t length = readBe16(b + pos);
    if (length < 2) return fail(jpegError::badSegment, "jpeg: bad segment length");
    if (length > n - pos) return fail(jpegError::truncated, "jpeg: segment runs past the end of the file");
    const uint8_t* payload = b + pos + 2;
    const size_t payloadBytes = length - 2;
    const size_t segmentStart = pos - 2;
    const size_t segmentEnd = pos + length;
    pos = segmentEnd;

    if (marker == kApp0) {
      // Every APP0 of at least 5 bytes decides anew; the last one counts.
      if (payloadBytes >= 5) layout.jfif = std::memcmp(payload, "JFIF\0", 5) == 0;
      continue;
    }
    if (marker == kApp14) {
      if (payloadBytes >= 12 && std::memcmp(payload, "Adobe", 5) == 0) {
        layout.adobe = true;
        layout.adobeTransform = payload[11];
      }
      continue;
    }
    if (marker == kCom || (marker >= kApp0 && marker <= kApp15)) continue;

    if (marker == kSof0 || marker == kSof1 || marker == kSof2) {
      if (haveFrame) return fail(jpegError::badMarkerOrder, "jpeg: second frame header");
      auto frame = parseFrame(payload, payloadBytes);
      if (!frame) return frame.failure();
      layout.frame = frame.value();
      if (!pixelCountAllowed(layout.frame.width, layout.frame.height)) {
        return fail(jpegError::tooLarge, "jpeg: image too large");
      }
      haveFrame = true;
    } else if (marker == kSos) {
      if (!haveFrame) return fail(jpegError::badMarkerOrder, "jpeg: scan before the frame header");
      ++layout.scans;
      layout.scanBlocks += scanBlocks(layout.frame, payload, payloadBytes);
      if (layout.scanBlocks > kMaxScanBlocks) {
        return fail(jpegError::tooManyScans, "jpeg: too many scans for the frame");
      }
    }
    append(layout.stream, b + segmentStart, segmentEnd - segmentStart);
    if (marker != kSos) continue;

    // Entropy-coded data runs to the next marker: FF followed (after any
    // fill FFs) by a byte that is neither 00 (a stuffed FF) nor a restart
    // marker, which belong to the data.
    const size_t dataStart = pos;
    size_t q = pos;
    for (;;) {
      const void* ff = q < n ? std::memchr(b + q, 0xFF, n - q) : nullptr;
      if (ff == nullptr) return fail(jpegError::truncated, "jpeg: file ends inside a scan");
      q = static_cast<size_t>(static_cast<const uint8_t*>(ff) - b);
      size_t r = q + 1;
      while (r < n && b[r] == 0xFF) ++r;
      if (r >= n) return fail(jpegError::truncated, "jpeg: file ends inside a scan");
      if (b[r] == 0x00 || isRestart(b[r])) {
        q = r + 1;
        continue;
      }
      append(layout.stream, b + dataStart, q - dataStart);
      pos = r - 1;  // the FF right before the marker code
      break;
    }
  }
}

result<colourKind> colourKindOf(const jpegLayout& layout) {
  const frameHeader& f = layout.frame;
  if (f.components == 1) return colourKind::gray;
  if (f.components == 3) {
    const bool rgbIds = f.id[0] == 'R' && f.id[1] == 'G' && f.id[2] == 'B';
    if (!layout.jfif && ((layout.adobe && layout.adobeTransform == 0) || rgbIds)) return colourKind::rgb;
    return colourKind::ycbcr;
  }
  if (!layout.adobe) return fail(jpegError::noAdobeSegment, "jpeg: four components without an Adobe segment");
  return layout.adobeTransform == 0 ? colourKind::cmyk : colourKind::ycck;
}

}  // namespace printprep
