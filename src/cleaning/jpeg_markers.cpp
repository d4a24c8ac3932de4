#include "cleaning/jpeg_markers.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"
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
    const uint8_t* p = payload + 6 + size_t{3} * static_cast<size_t>(c);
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

// Copies what libjpeg reads, in file order, into room for the whole file
// (the copy never grows past the file it is taken from); nothing without
// room.
struct streamCopy {
  uint8_t* to = nullptr;
  size_t size = 0;
  void append(const uint8_t* from, size_t count) {
    if (to == nullptr) return;
    std::memcpy(to + size, from, count);
    size += count;
  }
};

// The next marker code at or after *pos, between segments: anything that
// does not start a marker is skipped, FF 00 included; a run of FF is fill
// before a marker. *pos ends past the code. False when the file ends first.
bool nextMarker(std::span<const uint8_t> file, size_t* pos, uint8_t* marker) {
  const uint8_t* b = file.data();
  const size_t n = file.size();
  size_t at = *pos;
  for (;;) {
    if (at >= n) return false;
    if (b[at] != 0xFF) {
      ++at;
      continue;
    }
    if (at + 1 >= n) return false;
    const uint8_t code = b[at + 1];
    if (code == 0xFF) {
      ++at;
      continue;
    }
    at += 2;
    if (code == 0x00) continue;
    *pos = at;
    *marker = code;
    return true;
  }
}

constexpr bool isKnownSegment(uint8_t marker) {
  // Among the rest: lossless (C3), hierarchical (C5-C7, CD-CF), arithmetic
  // coding (C9-CB, DAC CC), DNL (DC), a second SOI, reserved markers.
  return marker == kSof0 || marker == kSof1 || marker == kSof2 || marker == kDht || marker == kDqt || marker == kDri ||
         marker == kSos || marker == kCom || (marker >= kApp0 && marker <= kApp15);
}

// A marker segment: the marker, its two length bytes and its payload.
struct segment {
  uint8_t marker = 0;
  size_t start = 0;  // offset of the marker's FF
  size_t end = 0;    // offset just past the payload
  const uint8_t* payload = nullptr;
  size_t payloadBytes = 0;
};

// The segment whose marker code ends at pos, its length checked against
// the file.
result<segment> readSegment(std::span<const uint8_t> file, size_t pos, uint8_t marker) {
  const size_t n = file.size();
  if (n - pos < 2) return fail(jpegError::truncated, "jpeg: file ends inside a segment length");
  const size_t length = readBe16(file.data() + pos);
  if (length < 2) return fail(jpegError::badSegment, "jpeg: bad segment length");
  if (length > n - pos) return fail(jpegError::truncated, "jpeg: segment runs past the end of the file");
  return segment{marker, pos - 2, pos + length, file.data() + pos + 2, length - 2};
}

// Reads the JFIF and Adobe markings; every APP0 of at least 5 bytes decides
// anew, and the last Adobe segment counts.
void readMarking(const segment& s, jpegLayout& layout) {
  if (s.marker == kApp0) {
    if (s.payloadBytes >= 5) layout.jfif = std::memcmp(s.payload, "JFIF\0", 5) == 0;
  } else if (s.marker == kApp14) {
    if (s.payloadBytes >= 12 && std::memcmp(s.payload, "Adobe", 5) == 0) {
      layout.adobe = true;
      layout.adobeTransform = s.payload[11];
    }
  }
}

// The end of the entropy-coded data that starts at dataStart: the FF of the
// next marker, FF followed (after any fill FFs) by a byte that is neither 00
// (a stuffed FF) nor a restart marker, which belong to the data.
result<size_t> entropyDataEnd(std::span<const uint8_t> file, size_t dataStart) {
  const uint8_t* b = file.data();
  const size_t n = file.size();
  size_t q = dataStart;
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
    return r - 1;  // the FF right before the marker code
  }
}

// Takes a frame header or a scan header into layout, enforcing the order
// and the limits.
status takeFrameOrScan(const segment& s, bool* haveFrame, jpegLayout& layout) {
  if (s.marker == kSof0 || s.marker == kSof1 || s.marker == kSof2) {
    if (*haveFrame) return fail(jpegError::badMarkerOrder, "jpeg: second frame header");
    auto frame = parseFrame(s.payload, s.payloadBytes);
    if (!frame) return frame.failure();
    layout.frame = frame.value();
    layout.frame.progressive = s.marker == kSof2;
    if (!pixelCountAllowed(layout.frame.width, layout.frame.height)) {
      return fail(jpegError::tooLarge, "jpeg: image too large");
    }
    *haveFrame = true;
  } else if (s.marker == kSos) {
    if (!*haveFrame) return fail(jpegError::badMarkerOrder, "jpeg: scan before the frame header");
    if (layout.scans == 0 && s.payloadBytes > 0) layout.firstScanComponents = s.payload[0];
    ++layout.scans;
    layout.scanBlocks += scanBlocks(layout.frame, s.payload, s.payloadBytes);
    if (layout.scanBlocks > kMaxScanBlocks) return fail(jpegError::tooManyScans, "jpeg: too many scans for the frame");
  }
  return success();
}

}  // namespace

result<jpegLayout> walkMarkers(std::span<const uint8_t> file, walkExtent extent, uint8_t* streamMemory) {
  const uint8_t* b = file.data();
  const size_t n = file.size();
  // A file that stops inside SOI is cut short rather than something else.
  if ((n >= 1 && b[0] != 0xFF) || (n >= 2 && b[1] != kSoi)) {
    return fail(jpegError::badSignature, "jpeg: no start-of-image marker");
  }
  if (n < 2) return fail(jpegError::truncated, "jpeg: file ends inside the start-of-image marker");

  // Only the whole walk copies the segments for libjpeg.
  const bool whole = extent == walkExtent::wholeFile;
  streamCopy copy{whole ? streamMemory : nullptr};
  jpegLayout layout;
  copy.append(b, 2);
  bool haveFrame = false;

  size_t pos = 2;
  for (;;) {
    uint8_t marker = 0;
    if (!nextMarker(file, &pos, &marker)) {
      return fail(jpegError::truncated, "jpeg: file ends before the end-of-image marker");
    }
    if (isRestart(marker)) continue;
    if (marker == kEoi) {
      if (!haveFrame) return fail(jpegError::badMarkerOrder, "jpeg: no frame header");
      if (layout.scans == 0) return fail(jpegError::badMarkerOrder, "jpeg: no scan");
      copy.append(b + pos - 2, 2);
      if (copy.to != nullptr) layout.stream = {copy.to, copy.size};
      return layout;
    }
    if (!isKnownSegment(marker)) return fail(jpegError::badMarker, "jpeg: marker not allowed");

    const result<segment> read = readSegment(file, pos, marker);
    if (!read) return read.failure();
    const segment& s = read.value();
    pos = s.end;
    if (marker == kCom || (marker >= kApp0 && marker <= kApp15)) {
      readMarking(s, layout);
      continue;
    }
    if (status taken = takeFrameOrScan(s, &haveFrame, layout); !taken) return taken.failure();
    if (!whole) {
      const bool far = extent == walkExtent::toFrameHeader ? haveFrame : layout.scans > 0;
      if (far) return layout;
      continue;
    }
    copy.append(b + s.start, s.end - s.start);
    if (marker != kSos) continue;

    const result<size_t> dataEnd = entropyDataEnd(file, pos);
    if (!dataEnd) return dataEnd.failure();
    copy.append(b + pos, dataEnd.value() - pos);
    pos = dataEnd.value();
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
