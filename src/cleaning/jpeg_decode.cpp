// JPEG decoder in two steps.
//
// First our own walk over the marker structure of the whole file. It decides
// acceptance (libjpeg accepts more than we do: arithmetic coding, sampling
// factor 3, four components without an Adobe segment, a missing end-of-image
// marker), reads the JFIF and Adobe markings with "the last one counts", and
// copies the segments libjpeg needs (DQT, DHT, DRI, the frame header and the
// scans with their entropy-coded data) into a clean stream. Markings, comments
// and stray bytes between segments never reach libjpeg, so it has nothing to
// warn about but the coded data itself.
//
// Then libjpeg-turbo decodes that stream with raw_data_out: no colour
// conversion and no upsampling of its own (its "fancy" upsampling would
// interpolate chroma, which must be replicated). We take the component planes
// at their own resolution an iMCU row at a time and turn each pixel into its
// gray level straight into the gray table. Any corrupt-data warning of
// libjpeg makes the file a load failure.

// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstring>
#include <string>

#include "cleaning/image.h"
#include "cleaning/pixel.h"
#include "common/checked.h"

namespace printprep {
namespace {

// ---------------------------------------------------------------------------
// Marker structure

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

// libjpeg keeps the whole coefficient array of a progressive or
// multi-scan file in memory, 128 bytes per 8x8 block. Every block costs at
// least one bit of its component's DC scan, so a file of n bytes can
// legitimately need up to 8 * 128 * n bytes; on top of that a fixed
// allowance for row buffers and small files. A tiny file that declares a
// huge progressive frame is refused instead of allocating gigabytes.
constexpr uint64_t kLibjpegBaseBytes = uint64_t{256} << 20;
constexpr uint64_t kLibjpegBytesPerFileByte = 8 * 128;

constexpr uint32_t readBe16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | uint32_t{p[1]}; }

struct frameHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  int components = 0;
  uint8_t id[4] = {};
  uint8_t h[4] = {};  // horizontal sampling factor
  uint8_t v[4] = {};  // vertical sampling factor
};

struct jpegLayout {
  frameHeader frame;
  bool jfif = false;
  bool adobe = false;
  uint8_t adobeTransform = 0;
  uint64_t scans = 0;
  uint64_t scanBlocks = 0;  // blocks visited over all scans
  std::vector<uint8_t> stream;  // what libjpeg reads
};

constexpr bool allowedFactor(uint8_t f) { return f == 1 || f == 2 || f == 4; }

status checkSampling(const frameHeader& f) {
  for (int c = 0; c < f.components; ++c) {
    if (!allowedFactor(f.h[c]) || !allowedFactor(f.v[c])) return fail("jpeg: sampling factor not 1, 2 or 4");
  }
  if (f.components == 3) {
    // Luma carries the largest factors; chroma is subsampled by 1, 2 or 4
    // across and by 1 or 2 down (4:4:4, 4:2:2, 4:2:0, 4:4:0, 4:1:1, 4:1:0),
    // the same for both chroma components.
    if (f.v[0] == 4) return fail("jpeg: luma vertical sampling factor 4");
    if (f.h[1] != f.h[2] || f.v[1] != f.v[2]) return fail("jpeg: chroma components sampled differently");
    if (f.h[0] % f.h[1] != 0 || f.v[0] % f.v[1] != 0) return fail("jpeg: chroma factors do not divide luma factors");
  } else if (f.components == 4) {
    const bool flat = f.h[0] == 1 && f.v[0] == 1 && f.h[1] == 1 && f.v[1] == 1 && f.h[2] == 1 && f.v[2] == 1 &&
                      f.h[3] == 1 && f.v[3] == 1;
    const bool paired = f.h[0] == 2 && f.v[0] == 2 && f.h[1] == 1 && f.v[1] == 1 && f.h[2] == 1 && f.v[2] == 1 &&
                        f.h[3] == 2 && f.v[3] == 2;
    if (!flat && !paired) return fail("jpeg: four-component sampling not 1x1 or 2x2,1x1,1x1,2x2");
  }
  return success();
}

result<frameHeader> parseFrame(const uint8_t* payload, size_t payloadBytes) {
  if (payloadBytes < 6) return fail("jpeg: short frame header");
  frameHeader f;
  if (payload[0] != 8) return fail("jpeg: sample precision not 8 bits");
  f.height = readBe16(payload + 1);
  f.width = readBe16(payload + 3);
  f.components = payload[5];
  if (f.components != 1 && f.components != 3 && f.components != 4) return fail("jpeg: not 1, 3 or 4 components");
  if (payloadBytes != 6 + 3 * static_cast<size_t>(f.components)) return fail("jpeg: bad frame header length");
  for (int c = 0; c < f.components; ++c) {
    const uint8_t* p = payload + 6 + 3 * c;
    f.id[c] = p[0];
    f.h[c] = static_cast<uint8_t>(p[1] >> 4);
    f.v[c] = static_cast<uint8_t>(p[1] & 15);
  }
  if (status s = checkSampling(f); !s) return fail(s.errorMessage());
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

// Walks the file from SOI to EOI, enforcing the acceptance rules. Bytes
// after EOI are never looked at.
result<jpegLayout> walkMarkers(std::span<const uint8_t> file) {
  const uint8_t* b = file.data();
  const size_t n = file.size();
  if (n < 2 || b[0] != 0xFF || b[1] != kSoi) return fail("jpeg: no start-of-image marker");

  jpegLayout layout;
  layout.stream.reserve(n);
  layout.stream.push_back(0xFF);
  layout.stream.push_back(kSoi);
  bool haveFrame = false;

  size_t pos = 2;
  for (;;) {
    // Between segments: anything that does not start a marker is skipped,
    // FF 00 included; a run of FF is fill before a marker.
    if (pos >= n) return fail("jpeg: file ends before the end-of-image marker");
    if (b[pos] != 0xFF) {
      ++pos;
      continue;
    }
    if (pos + 1 >= n) return fail("jpeg: file ends before the end-of-image marker");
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
      if (!haveFrame) return fail("jpeg: no frame header");
      if (layout.scans == 0) return fail("jpeg: no scan");
      layout.stream.push_back(0xFF);
      layout.stream.push_back(kEoi);
      return layout;
    }

    const bool known = marker == kSof0 || marker == kSof1 || marker == kSof2 || marker == kDht ||
                       marker == kDqt || marker == kDri || marker == kSos || marker == kCom ||
                       (marker >= kApp0 && marker <= kApp15);
    // Among the rest: lossless (C3), hierarchical (C5-C7, CD-CF), arithmetic
    // coding (C9-CB, DAC CC), DNL (DC), a second SOI, reserved markers.
    if (!known) return fail("jpeg: marker not allowed");

    if (n - pos < 2) return fail("jpeg: file ends inside a segment length");
    const size_t length = readBe16(b + pos);
    if (length < 2) return fail("jpeg: bad segment length");
    if (length > n - pos) return fail("jpeg: segment runs past the end of the file");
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
      if (haveFrame) return fail("jpeg: second frame header");
      auto frame = parseFrame(payload, payloadBytes);
      if (!frame) return fail(frame.errorMessage());
      layout.frame = frame.value();
      if (!pixelCountAllowed(layout.frame.width, layout.frame.height)) return fail("jpeg: image too large");
      haveFrame = true;
    } else if (marker == kSos) {
      if (!haveFrame) return fail("jpeg: scan before the frame header");
      ++layout.scans;
      layout.scanBlocks += scanBlocks(layout.frame, payload, payloadBytes);
      if (layout.scanBlocks > kMaxScanBlocks) return fail("jpeg: too many scans for the frame");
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
      if (ff == nullptr) return fail("jpeg: file ends inside a scan");
      q = static_cast<size_t>(static_cast<const uint8_t*>(ff) - b);
      size_t r = q + 1;
      while (r < n && b[r] == 0xFF) ++r;
      if (r >= n) return fail("jpeg: file ends inside a scan");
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

// ---------------------------------------------------------------------------
// Colour rules

enum class colourKind { gray, ycbcr, rgb, cmyk, ycck };

result<colourKind> kindOf(const jpegLayout& layout) {
  const frameHeader& f = layout.frame;
  if (f.components == 1) return colourKind::gray;
  if (f.components == 3) {
    const bool rgbIds = f.id[0] == 'R' && f.id[1] == 'G' && f.id[2] == 'B';
    if (!layout.jfif && ((layout.adobe && layout.adobeTransform == 0) || rgbIds)) return colourKind::rgb;
    return colourKind::ycbcr;
  }
  if (!layout.adobe) return fail("jpeg: four components without an Adobe segment");
  return layout.adobeTransform == 0 ? colourKind::cmyk : colourKind::ycck;
}

// Gray level of 8-bit r + g + b, for every sum 0..765.
struct sumTable {
  uint8_t gray[766];
  constexpr sumTable() : gray() {
    for (uint32_t s = 0; s < 766; ++s) gray[s] = grayOf8(s, 0, 0);
  }
};
constexpr sumTable kGrayOfSum;

// The per-pixel colour rules are 32-bit integer arithmetic that compilers
// vectorise well, four times wider with AVX2 than with the baseline SSE2.
// Where the toolchain can pick a variant at load time (ELF on x86-64), build
// both; the results are the same integers either way.
#if defined(__x86_64__) && defined(__ELF__) && (defined(__GNUC__) || defined(__clang__))
#define PRINTPREP_KERNEL_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define PRINTPREP_KERNEL_CLONES
#endif

// One output row from full-width component rows (chroma already replicated).
PRINTPREP_KERNEL_CLONES void grayRow(colourKind kind, const uint8_t* const* rows, uint32_t width, uint8_t* out) {
  switch (kind) {
    case colourKind::gray:
      std::memcpy(out, rows[0], width);
      return;
    case colourKind::ycbcr: {
      const uint8_t* y = rows[0];
      const uint8_t* cb = rows[1];
      const uint8_t* cr = rows[2];
      for (uint32_t x = 0; x < width; ++x) out[x] = grayOfYcbcr(y[x], cb[x], cr[x]);
      return;
    }
    case colourKind::rgb: {
      const uint8_t* r = rows[0];
      const uint8_t* g = rows[1];
      const uint8_t* b = rows[2];
      for (uint32_t x = 0; x < width; ++x) out[x] = kGrayOfSum.gray[uint32_t{r[x]} + g[x] + b[x]];
      return;
    }
    case colourKind::cmyk: {
      // Adobe writers store CMYK inverted: the ink is 255 minus the sample.
      for (uint32_t x = 0; x < width; ++x) {
        out[x] = grayOfCmyk(255u - rows[0][x], 255u - rows[1][x], 255u - rows[2][x], 255u - rows[3][x]);
      }
      return;
    }
    case colourKind::ycck: {
      // The converted red, green and blue serve as the inks c, m, y as they
      // are; only k is inverted.
      for (uint32_t x = 0; x < width; ++x) {
        const rgb16 c = ycbcrTo8(rows[0][x], rows[1][x], rows[2][x]);
        out[x] = grayOfCmyk(c.r, c.g, c.b, 255u - rows[3][x]);
      }
      return;
    }
  }
}

// Sample i of a subsampled row becomes samples i * ratio .. i * ratio +
// ratio - 1 of a full-width row: column x takes sample x / ratio.
template <uint32_t ratio>
void replicateBy(const uint8_t* src, uint8_t* dst, uint32_t width) {
  const uint32_t whole = width / ratio;
  for (uint32_t i = 0; i < whole; ++i) {
    for (uint32_t k = 0; k < ratio; ++k) dst[i * ratio + k] = src[i];
  }
  for (uint32_t x = whole * ratio; x < width; ++x) dst[x] = src[whole];
}

void replicate(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t shift) {
  if (shift == 1) {
    replicateBy<2>(src, dst, width);
  } else {
    replicateBy<4>(src, dst, width);
  }
}

// ---------------------------------------------------------------------------
// libjpeg

// libjpeg reports errors through error_exit, which must not return, and
// warnings through emit_message. Both jump back to the frame that set the
// trap (runStart or runRead): a warning of level -1 is corrupt or missing
// data, which fails the file. Nothing is ever printed.
struct errorTrap {
  jpeg_error_mgr pub;  // first, so a j_common_ptr's err leads here
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void trapError(j_common_ptr info) {
  auto* trap = reinterpret_cast<errorTrap*>(info->err);
  (*info->err->format_message)(info, trap->message);
  std::longjmp(trap->jump, 1);
}

void trapMessage(j_common_ptr info, int level) {
  if (level < 0) trapError(info);
}

void silence(j_common_ptr) {}

// Owns the decompressor; lives outside every frame libjpeg can jump over.
struct decompressor {
  jpeg_decompress_struct info{};
  errorTrap trap{};
  decompressor() {
    info.err = jpeg_std_error(&trap.pub);
    trap.pub.error_exit = trapError;
    trap.pub.emit_message = trapMessage;
    trap.pub.output_message = silence;
    std::strcpy(trap.message, "decoding failed");
  }
  ~decompressor() { jpeg_destroy_decompress(&info); }  // safe on a zeroed struct
  decompressor(const decompressor&) = delete;
  decompressor& operator=(const decompressor&) = delete;
};

// What the planes of one iMCU row need to become gray rows.
struct planeSet {
  int components = 0;
  uint32_t linesPerRow = 0;  // output rows per iMCU row
  JSAMPARRAY planes[4] = {};
  JSAMPROW wide[4] = {};  // full-width row for a subsampled component
  uint32_t hShift[4] = {};
  uint32_t vShift[4] = {};
};

// The steps that run under libjpeg's error trap. Their locals, like those of
// libjpeg's own frames, have no destructors: a longjmp may leave them at any
// call into libjpeg. They return false for a header that is not the one we
// walked (cannot happen with our own stream, but is cheap to check).

// Reads the header and starts decompression; libjpeg sizes and allocates its
// own buffers here, before we allocate the gray table.
bool startTrapped(j_decompress_ptr info, const jpegLayout& layout, long memoryLimit, planeSet& p) {
  jpeg_create_decompress(info);
  info->mem->max_memory_to_use = memoryLimit;
  jpeg_mem_src(info, layout.stream.data(), static_cast<unsigned long>(layout.stream.size()));
  if (jpeg_read_header(info, TRUE) != JPEG_HEADER_OK) return false;

  const frameHeader& f = layout.frame;
  if (info->image_width != f.width || info->image_height != f.height || info->num_components != f.components) {
    return false;
  }
  for (int c = 0; c < f.components; ++c) {
    if (info->comp_info[c].h_samp_factor != f.h[c] || info->comp_info[c].v_samp_factor != f.v[c]) return false;
  }
  // Raw component planes: no colour conversion, no upsampling.
  info->raw_data_out = TRUE;
  info->jpeg_color_space = JCS_UNKNOWN;
  info->out_color_space = JCS_UNKNOWN;
  info->dct_method = JDCT_ISLOW;
  // Coefficients a progressive file never sends are zero, as the standard
  // decodes them; libjpeg would otherwise guess them from the neighbours.
  info->do_block_smoothing = FALSE;
  jpeg_start_decompress(info);

  const auto hMax = static_cast<uint32_t>(info->max_h_samp_factor);
  const auto vMax = static_cast<uint32_t>(info->max_v_samp_factor);
  p.components = f.components;
  p.linesPerRow = vMax * DCTSIZE;
  // Per component: its rows of one iMCU row and the replication shifts (the
  // factor ratios are 1, 2 or 4).
  for (int c = 0; c < f.components; ++c) {
    const jpeg_component_info& comp = info->comp_info[c];
    const uint32_t hRatio = hMax / static_cast<uint32_t>(comp.h_samp_factor);
    const uint32_t vRatio = vMax / static_cast<uint32_t>(comp.v_samp_factor);
    p.hShift[c] = hRatio == 4 ? 2 : hRatio == 2 ? 1 : 0;
    p.vShift[c] = vRatio == 4 ? 2 : vRatio == 2 ? 1 : 0;
    const auto rowSamples = static_cast<JDIMENSION>(comp.width_in_blocks * DCTSIZE);
    // Replicated columns must lie inside the rows libjpeg fills.
    if (((uint64_t{f.width} - 1) >> p.hShift[c]) >= rowSamples) return false;
    p.planes[c] = (*info->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(info), JPOOL_IMAGE, rowSamples,
                                             static_cast<JDIMENSION>(comp.v_samp_factor * DCTSIZE));
    if (p.hShift[c] != 0) {
      p.wide[c] = (*info->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(info), JPOOL_IMAGE, f.width, 1)[0];
    }
  }
  return true;
}

// Reads the planes an iMCU row at a time and writes the gray rows.
bool readTrapped(j_decompress_ptr info, planeSet& p, colourKind kind, uint8_t* gray) {
  const uint32_t width = info->output_width;
  const uint32_t height = info->output_height;
  const uint8_t* rows[4] = {};
  while (info->output_scanline < height) {
    const uint32_t top = info->output_scanline;
    // Each call overwrites the same buffers, so wide rows start afresh.
    const uint8_t* expandedFrom[4] = {};
    if (jpeg_read_raw_data(info, p.planes, p.linesPerRow) != p.linesPerRow) return false;
    const uint32_t lines = std::min(p.linesPerRow, height - top);
    for (uint32_t r = 0; r < lines; ++r) {
      for (int c = 0; c < p.components; ++c) {
        const uint8_t* src = p.planes[c][r >> p.vShift[c]];
        const uint32_t s = p.hShift[c];
        if (s == 0) {
          rows[c] = src;
          continue;
        }
        if (expandedFrom[c] != src) {
          replicate(src, p.wide[c], width, s);
          expandedFrom[c] = src;
        }
        rows[c] = p.wide[c];
      }
      grayRow(kind, rows, width, gray + size_t{top + r} * width);
    }
  }
  jpeg_finish_decompress(info);  // reads on to EOI; warnings there count too
  return true;
}

// The only frames with a setjmp; they hold nothing that needs destroying.
bool runStart(decompressor& d, const jpegLayout& layout, long memoryLimit, planeSet& p) {
  if (setjmp(d.trap.jump) != 0) return false;
  return startTrapped(&d.info, layout, memoryLimit, p);
}

bool runRead(decompressor& d, planeSet& p, colourKind kind, uint8_t* gray) {
  if (setjmp(d.trap.jump) != 0) return false;
  return readTrapped(&d.info, p, kind, gray);
}

}  // namespace

result<grayImage> decodeJpeg(std::span<const uint8_t> bytes) {
  auto walked = walkMarkers(bytes);
  if (!walked) return fail(walked.errorMessage());
  const jpegLayout& layout = walked.value();
  auto kind = kindOf(layout);
  if (!kind) return fail(kind.errorMessage());

  grayImage image;
  image.width = layout.frame.width;
  image.height = layout.frame.height;
  // libjpeg refuses a frame without rows or columns (it would expect a DNL
  // marker); such a file is whole by our rules and has no pixels.
  if (image.width == 0 || image.height == 0) return image;

  size_t pixels = 0;
  if (!checkedMul(image.width, image.height, &pixels)) return fail("jpeg: image too large");
  uint64_t memoryLimit = kLibjpegBaseBytes + kLibjpegBytesPerFileByte * uint64_t{bytes.size()};
  memoryLimit = std::min<uint64_t>(memoryLimit, LONG_MAX);

  decompressor d;
  planeSet planes;
  if (!runStart(d, layout, static_cast<long>(memoryLimit), planes)) {
    return fail(std::string("jpeg: ") + d.trap.message);
  }
  image.gray.resize(pixels);
  if (!runRead(d, planes, kind.value(), image.gray.data())) return fail(std::string("jpeg: ") + d.trap.message);
  return image;
}

}  // namespace printprep
