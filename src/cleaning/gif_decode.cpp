// GIF decoder (GIF87a and GIF89a). Every image in the file is decoded and
// checked, so a damaged later frame fails the whole file, but only the first
// image is kept: its own rectangle becomes the gray table. Later frames are
// decoded without storing a pixel. This file walks the blocks; the image
// data's sub-blocks and LZW codes are read in gif_lzw.cpp.
#include <algorithm>
#include <array>
#include <string_view>

#include "cleaning/gif_decode.h"
#include "cleaning/gif_lzw.h"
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
  gifSubBlocks data(bytes, *at);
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
result<grayImage> decodeFirstFrame(std::span<const uint8_t> bytes, gifSubBlocks& data, const gifFrame& frame,
                                   uint32_t tableSize, const transparency& t, std::vector<uint8_t>* spare) {
  const size_t pixelCount = size_t{frame.width} * frame.height;
  // The frame's size comes from its descriptor, but only its LZW data can
  // fill it. When the claim is large for the bytes that follow, the data is
  // checked first without output, so a few bytes cannot make the decoder
  // allocate and clear hundreds of megabytes. (Real LZW streams stay well
  // below 1024 pixels per byte except on nearly blank frames, which then
  // cost a second pass.)
  if (pixelCount / kPixelsPerByteToCheckFirst > bytes.size() - data.position()) {
    gifSubBlocks probe = data;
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

result<imageSize> readGifScreen(std::span<const uint8_t> bytes) {
  size_t at = 0;
  result<logicalScreen> screen = readScreen(bytes, &at);
  if (!screen) return std::move(screen).failure();
  return imageSize{screen->width, screen->height};
}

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
    gifSubBlocks data(bytes, at);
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
