// GIF decoder (GIF87a and GIF89a). Every image in the file is decoded and
// checked, so a damaged later frame fails the whole file, but only the first
// image is kept: its own rectangle becomes the gray table. Later frames are
// decoded without storing a pixel.
#include <algorithm>
#include <array>
#include <string_view>

#include "cleaning/gif_decode.h"
#include "cleaning/pixel.h"
#include "cleaning/workspace.h"
#include "common/bytes.h"
#include "common/checked.h"

namespace printprep {
namespace {

// Above this many frame pixels per byte of remaining file, the image data is
// validated before the frame is allocated.
constexpr size_t kPixelsPerByteToCheckFirst = 1024;

constexpr uint8_t kExtension = 0x21;
constexpr uint8_t kImageDescriptor = 0x2C;
constexpr uint8_t kTrailer = 0x3B;

constexpr uint8_t kPlainTextLabel = 0x01;
constexpr uint8_t kGraphicControlLabel = 0xF9;
constexpr uint8_t kCommentLabel = 0xFE;
constexpr uint8_t kApplicationLabel = 0xFF;

// The data sub-blocks that follow an extension label or an LZW code size:
// each a length byte and that many bytes, ended by a zero length byte.
class subBlocks {
 public:
  subBlocks(std::span<const uint8_t> bytes, size_t at) : bytes_(bytes), at_(at) {}

  // The next data byte; false at the terminator or when the file ends
  // (truncated() tells which).
  bool next(uint8_t* out) {
    while (left_ == 0) {
      if (!openBlock()) return false;
    }
    --left_;
    *out = bytes_[at_++];
    return true;
  }

  // Skips whatever data is left up to and past the terminator; false when
  // the file ends first.
  bool finish() {
    for (;;) {
      at_ += left_;
      left_ = 0;
      if (!openBlock()) return !truncated_;
    }
  }

  bool truncated() const { return truncated_; }
  size_t position() const { return at_; }

 private:
  bool openBlock() {
    if (ended_ || truncated_) return false;
    if (at_ >= bytes_.size()) {
      truncated_ = true;
      return false;
    }
    left_ = bytes_[at_++];
    if (left_ == 0) {
      ended_ = true;
      return false;
    }
    if (bytes_.size() - at_ < left_) {
      truncated_ = true;
      left_ = 0;
      return false;
    }
    return true;
  }

  std::span<const uint8_t> bytes_;
  size_t at_;
  size_t left_ = 0;
  bool ended_ = false;
  bool truncated_ = false;
};

// Codes packed from the low bit of each byte up, codeSize bits each.
class codeReader {
 public:
  explicit codeReader(subBlocks& in) : in_(in) {}

  // The next code; false when the data ends first.
  bool next(uint32_t codeSize, uint32_t* code) {
    while (bitCount_ < codeSize) {
      uint8_t b = 0;
      if (!in_.next(&b)) return false;
      bits_ |= uint32_t{b} << bitCount_;
      bitCount_ += 8;
    }
    *code = bits_ & ((1u << codeSize) - 1);
    bits_ >>= codeSize;
    bitCount_ -= codeSize;
    return true;
  }

 private:
  subBlocks& in_;
  uint32_t bits_ = 0;
  uint32_t bitCount_ = 0;
};

// The LZW string table. Every code's string is its prefix code's string
// plus one byte; first and length let a string be written back to front in
// one walk. Entries are written before they are read: the literal codes by
// start, the others as they are defined. The walk reads a literal's prefix
// as its last step, so literals get one too (never used).
class lzwStrings {
 public:
  static constexpr uint32_t kMaxCodes = 4096;  // codes are at most 12 bits
  static constexpr uint32_t kNone = kMaxCodes;

  explicit lzwStrings(uint32_t literals) {
    for (uint32_t i = 0; i < literals; ++i) {
      prefix_[i] = static_cast<uint16_t>(kNone);
      suffix_[i] = static_cast<uint8_t>(i);
      first_[i] = static_cast<uint8_t>(i);
      length_[i] = 1;
    }
  }

  // Defines next as the string of prev plus the first byte of code's
  // string; when code is next itself, the one being defined, that byte is
  // prev's own first byte.
  void define(uint32_t next, uint32_t prev, uint32_t code) {
    prefix_[next] = static_cast<uint16_t>(prev);
    suffix_[next] = code == next ? first_[prev] : first_[code];
    first_[next] = first_[prev];
    length_[next] = static_cast<uint16_t>(length_[prev] + 1);
  }

  size_t length(uint32_t code) const { return length_[code]; }

  // Writes code's string to out[0, length(code)).
  void write(uint32_t code, uint8_t* out) const {
    for (size_t i = length_[code]; i-- > 0;) {
      out[i] = suffix_[code];
      code = prefix_[code];
    }
  }

 private:
  std::array<uint16_t, kMaxCodes> prefix_;
  std::array<uint8_t, kMaxCodes> suffix_;
  std::array<uint8_t, kMaxCodes> first_;
  std::array<uint16_t, kMaxCodes> length_;
};

// Decodes one image's LZW data into exactly pixelCount indices, written to
// out when it is not null (later frames are only checked). Accepted: data
// that fills the frame and then either gives the end code (bytes after it
// are ignored) or simply ends. Refused: codes not yet in the table, data
// that ends short, codes that give more pixels than the frame holds, and,
// with a table of fewer than 256 entries, an index beyond it.
status decodeLzw(subBlocks& in, uint32_t minCodeSize, uint32_t tableSize, size_t pixelCount, uint8_t* out) {
  constexpr uint32_t kMaxCodes = lzwStrings::kMaxCodes;
  constexpr uint32_t kNone = lzwStrings::kNone;
  const uint32_t clear = 1u << minCodeSize;
  const uint32_t end = clear + 1;
  lzwStrings strings(clear);

  uint32_t codeSize = minCodeSize + 1;
  uint32_t nextCode = end + 1;
  uint32_t prev = kNone;
  size_t count = 0;
  bool sawEnd = false;
  codeReader codes(in);
  for (;;) {
    uint32_t code = 0;
    if (!codes.next(codeSize, &code)) break;  // the remaining bits are padding

    if (code == clear) {
      codeSize = minCodeSize + 1;
      nextCode = end + 1;
      prev = kNone;
      continue;
    }
    if (code == end) {
      sawEnd = true;
      break;
    }
    if (code > nextCode || (code == nextCode && prev == kNone)) {
      return fail(gifError::badLzwCode, "gif: invalid LZW code");
    }
    if (code < clear && code >= tableSize) return fail(gifError::badPaletteIndex, "gif: colour index beyond the table");
    if (prev != kNone && nextCode < kMaxCodes) {
      strings.define(nextCode, prev, code);
      ++nextCode;
      if (nextCode == (1u << codeSize) && codeSize < 12) ++codeSize;
    }
    const size_t len = strings.length(code);
    if (len > pixelCount - count) return fail(gifError::tooMuchData, "gif: more pixel data than the frame holds");
    if (out != nullptr) strings.write(code, out + count);
    count += len;
    prev = code;
  }
  if (in.truncated()) return fail(gifError::truncated, "gif: file ends inside the image data");
  if (count != pixelCount) return fail(gifError::tooLittleData, "gif: image data ends before the frame is full");
  if (sawEnd && !in.finish()) return fail(gifError::truncated, "gif: file ends inside the image data");
  return success();
}

// Gray level of every index of a frame's colour table (3 bytes per entry).
// The transparent entry, and the entries the transparent index adds beyond
// the table, are (0, 0, 0, 0): gray 0.
std::array<uint8_t, 256> grayTable(std::span<const uint8_t> table, bool transparent, uint32_t transparentIndex) {
  std::array<uint8_t, 256> gray{};
  for (size_t i = 0; i < table.size() / 3; ++i) {
    gray[i] = grayOf8(table[3 * i], table[3 * i + 1], table[3 * i + 2]);
  }
  if (transparent) gray[transparentIndex] = grayOf8Alpha(0, 0, 0, 0);
  return gray;
}

// A colour table of 2^(1 + (flags & 7)) entries of 3 bytes at *at, when
// flags has its top bit; *table is left as it is otherwise.
status readColourTable(std::span<const uint8_t> bytes, uint8_t flags, size_t* at, std::span<const uint8_t>* table) {
  if ((flags & 0x80) == 0) return success();
  const size_t tableBytes = size_t{3} << (1 + (flags & 7));
  if (bytes.size() - *at < tableBytes) return fail(gifError::truncated, "gif: truncated colour table");
  *table = bytes.subspan(*at, tableBytes);
  *at += tableBytes;
  return success();
}

// The header and the logical screen descriptor, which every frame lies
// inside.
struct logicalScreen {
  uint32_t width = 0;
  uint32_t height = 0;
  std::span<const uint8_t> globalTable;  // empty when there is none
};

result<logicalScreen> readScreen(std::span<const uint8_t> bytes, size_t* at) {
  // A file that stops inside the header is cut short when what there is of
  // it could still begin either version.
  const std::string_view start(reinterpret_cast<const char*>(bytes.data()), std::min<size_t>(bytes.size(), 6));
  if (!std::string_view("GIF87a").starts_with(start) && !std::string_view("GIF89a").starts_with(start)) {
    return fail(gifError::badSignature, "gif: not GIF87a or GIF89a");
  }
  if (bytes.size() < 13) return fail(gifError::truncated, "gif: truncated header");
  logicalScreen screen;
  screen.width = readLe16(bytes.data() + 6);
  screen.height = readLe16(bytes.data() + 8);
  *at = 13;
  if (status s = readColourTable(bytes, bytes[10], at, &screen.globalTable); !s) return s.failure();
  return screen;
}

// Transparency set by the latest graphic control extension; it applies to
// the next image only.
struct transparency {
  bool set = false;
  uint32_t index = 0;
};

// The extension whose label is at *at (after its introducer), skipped to
// its end; a graphic control extension sets *next.
status skipExtension(std::span<const uint8_t> bytes, size_t* at, transparency* next) {
  if (*at >= bytes.size()) return fail(gifError::truncated, "gif: file ends before the trailer");
  const uint8_t label = bytes[(*at)++];
  if (label != kPlainTextLabel && label != kGraphicControlLabel && label != kCommentLabel &&
      label != kApplicationLabel) {
    return fail(gifError::badBlock, "gif: unknown extension");
  }
  if (label == kGraphicControlLabel) {
    // Block size 4: flags, delay (2 bytes), transparent index.
    next->set = false;
    if (bytes.size() - *at > 4 && bytes[*at] >= 4) {
      next->set = (bytes[*at + 1] & 1) != 0;
      next->index = bytes[*at + 4];
    }
  }
  subBlocks data(bytes, *at);
  if (!data.finish()) return fail(gifError::truncated, "gif: file ends inside an extension");
  *at = data.position();
  return success();
}

// An image descriptor with its colour table and LZW code size: what the
// image data that follows it needs.
struct gifFrame {
  uint32_t width = 0;
  uint32_t height = 0;
  std::span<const uint8_t> table;  // its own, else the global one
  bool interlaced = false;
  uint32_t minCodeSize = 0;
};

result<gifFrame> readFrame(std::span<const uint8_t> bytes, const logicalScreen& screen, size_t* at) {
  if (bytes.size() - *at < 9) return fail(gifError::truncated, "gif: truncated image descriptor");
  const uint8_t* d = bytes.data() + *at;
  const uint32_t left = readLe16(d);
  const uint32_t top = readLe16(d + 2);
  gifFrame frame;
  frame.width = readLe16(d + 4);
  frame.height = readLe16(d + 6);
  const uint8_t flags = d[8];
  *at += 9;
  if (left + frame.width > screen.width || top + frame.height > screen.height) {
    return fail(gifError::frameOutsideScreen, "gif: frame outside the logical screen");
  }
  if (!pixelCountAllowed(frame.width, frame.height)) return fail(gifError::tooLarge, "gif: frame too large");
  frame.table = screen.globalTable;
  if (status s = readColourTable(bytes, flags, at, &frame.table); !s) return s.failure();
  if (frame.table.empty()) return fail(gifError::noColourTable, "gif: frame without a colour table");
  frame.interlaced = (flags & 0x40) != 0;

  if (*at >= bytes.size()) return fail(gifError::truncated, "gif: file ends before the image data");
  frame.minCodeSize = bytes[(*at)++];
  if (frame.minCodeSize < 2 || frame.minCodeSize > 8) return fail(gifError::badCodeSize, "gif: bad LZW code size");
  return frame;
}

// The first frame's image data (from *data) as its gray table; the gray
// table takes spare's memory.
result<grayImage> decodeFirstFrame(std::span<const uint8_t> bytes, subBlocks& data, const gifFrame& frame,
                                   uint32_t tableSize, const transparency& t, std::vector<uint8_t>* spare) {
  const size_t pixelCount = size_t{frame.width} * frame.height;
  // The frame's size comes from its descriptor, but only its LZW data can
  // fill it. When the claim is large for the bytes that follow, the data is
  // checked first without output, so a few bytes cannot make the decoder
  // allocate and clear hundreds of megabytes. (Real LZW streams stay well
  // below 1024 pixels per byte except on nearly blank frames, which then
  // cost a second pass.)
  if (pixelCount / kPixelsPerByteToCheckFirst > bytes.size() - data.position()) {
    subBlocks probe = data;
    if (status s = decodeLzw(probe, frame.minCodeSize, tableSize, pixelCount, nullptr); !s) return s.failure();
  }
  // Rows that are not interlaced become gray levels where their indices
  // lie, in the gray table itself.
  std::vector<uint8_t> indices = grayBuffer(frame.interlaced ? nullptr : spare, pixelCount);
  if (status s = decodeLzw(data, frame.minCodeSize, tableSize, pixelCount, indices.data()); !s) return s.failure();
  const std::array<uint8_t, 256> gray = grayTable(frame.table, t.set, t.index);
  grayImage image;
  image.width = frame.width;
  image.height = frame.height;
  if (!frame.interlaced) {
    for (uint8_t& v : indices) v = gray[v];
    image.gray = std::move(indices);
    return image;
  }
  // Interlaced rows arrive as every 8th row from 0, every 8th from 4, every
  // 4th from 2, then every 2nd from 1.
  constexpr std::array<std::array<uint32_t, 2>, 4> kPasses = {{{0, 8}, {4, 8}, {2, 4}, {1, 2}}};
  image.gray = grayBuffer(spare, pixelCount);
  const uint8_t* src = indices.data();
  for (const auto& p : kPasses) {
    for (uint32_t y = p[0]; y < frame.height; y += p[1]) {
      uint8_t* dst = image.gray.data() + size_t{y} * frame.width;
      for (uint32_t x = 0; x < frame.width; ++x) dst[x] = gray[src[x]];
      src += frame.width;
    }
  }
  return image;
}

}  // namespace

result<grayImage> decodeGif(std::span<const uint8_t> bytes, cleaningWorkspace& ws) {
  size_t at = 0;
  const result<logicalScreen> screen = readScreen(bytes, &at);
  if (!screen) return screen.failure();

  grayImage image;
  bool haveImage = false;
  transparency next;
  for (;;) {
    if (at >= bytes.size()) return fail(gifError::truncated, "gif: file ends before the trailer");
    const uint8_t block = bytes[at++];
    if (block == kTrailer) {
      if (!haveImage) return fail(gifError::noImage, "gif: no image");
      return image;
    }
    if (block == kExtension) {
      if (status s = skipExtension(bytes, &at, &next); !s) return s.failure();
      continue;
    }
    if (block != kImageDescriptor) return fail(gifError::badBlock, "gif: unknown block");

    const result<gifFrame> frame = readFrame(bytes, screen.value(), &at);
    if (!frame) return frame.failure();
    // A transparent index beyond the table extends it with transparent
    // entries up to and including that index.
    const uint32_t entries = static_cast<uint32_t>(frame->table.size() / 3);
    const uint32_t tableSize = next.set ? std::max(entries, next.index + 1) : entries;
    subBlocks data(bytes, at);
    if (haveImage) {
      const size_t pixelCount = size_t{frame->width} * frame->height;
      if (status s = decodeLzw(data, frame->minCodeSize, tableSize, pixelCount, nullptr); !s) return s.failure();
    } else {
      result<grayImage> first = decodeFirstFrame(bytes, data, frame.value(), tableSize, next, &ws.gray);
      if (!first) return first.failure();
      image = std::move(first.value());
      haveImage = true;
    }
    at = data.position();
    next = transparency{};
  }
}

result<grayImage> decodeGif(std::span<const uint8_t> bytes) {
  cleaningWorkspace ws;
  return decodeGif(bytes, ws);
}

}  // namespace printprep
