// The JPEG decoder's walk over a file's marker structure, which needs no
// libjpeg. It decides acceptance (libjpeg accepts more than we do:
// arithmetic coding, sampling factor 3, four components without an Adobe
// segment, a missing end-of-image marker), reads the JFIF and Adobe markings
// with "the last one counts", and copies the segments libjpeg needs (DQT,
// DHT, DRI, the frame header and the scans with their entropy-coded data)
// into a clean stream. Markings, comments and stray bytes between segments
// never reach libjpeg, so it has nothing to warn about but the coded data
// itself.
#pragma once

#include <cstdint>
#include <span>

#include "cleaning/jpeg_colour.h"
#include "cleaning/jpeg_decode.h"
#include "common/result.h"

namespace printprep {

// The frame header (SOF0, SOF1 or SOF2) of an accepted file.
struct frameHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  int components = 0;
  uint8_t id[4] = {};
  uint8_t h[4] = {};         // horizontal sampling factor
  uint8_t v[4] = {};         // vertical sampling factor
  bool progressive = false;  // SOF2
};

// What the walk found in an accepted file.
struct jpegLayout {
  frameHeader frame;
  bool jfif = false;
  bool adobe = false;
  uint8_t adobeTransform = 0;
  uint64_t scans = 0;
  uint64_t scanBlocks = 0;          // blocks visited over all scans
  int firstScanComponents = 0;      // components the first scan header names
  std::span<const uint8_t> stream;  // what libjpeg reads: the whole walk's copy
};

// How far walkMarkers reads: the whole file; only as far as the frame
// header, for the image size before anything is decoded; or as far as the
// first scan header, which with the frame decides the memory libjpeg will
// take.
enum class walkExtent { wholeFile, toFrameHeader, toFirstScan };

// Walks the file from SOI to EOI, enforcing the acceptance rules. Bytes
// after EOI are never looked at. The whole walk, given streamMemory (room
// for file.size() bytes, which is never exceeded), copies what libjpeg reads
// there and gives it as the layout's stream; without it, it only checks. It
// allocates nothing but a failure's message. With walkExtent::toFrameHeader the walk
// stops once the frame header is read, with walkExtent::toFirstScan once
// the first scan header is: the layout then holds the frame, the markings
// met before, no stream, and no scans or only the first; the failures are
// those the whole walk would give on the same bytes up to there.
result<jpegLayout> walkMarkers(std::span<const uint8_t> file, walkExtent extent = walkExtent::wholeFile,
                               uint8_t* streamMemory = nullptr);

// The colour rule of a walked file: by its component count, its JFIF and
// Adobe markings and its component identifiers. Four components need an
// Adobe segment.
result<colourKind> colourKindOf(const jpegLayout& layout);

}  // namespace printprep
