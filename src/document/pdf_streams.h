// The stream objects of the document, from their dictionary entries to
// "endstream": a page's content stream, which draws its images, and the
// image streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace printprep {

class documentWriter;
class zlibContext;

// One image drawn on a page.
struct drawing {
  uint32_t imageNumber = 0;
  double x = 0;  // top-left corner from the page's top-left corner, y downward
  double y = 0;
  double width = 0;  // in points
  double height = 0;
};

// The buffers a content stream is made in, kept from page to page.
struct contentScratch {
  std::string text;
  std::vector<uint8_t> compressed;
};

// Makes the content stream of drawings on a page pageHeightPoints high in
// scratch: its drawing text compressed at the default level. Fails when
// compression or memory fails.
status makeContentStream(std::span<const drawing> drawings, double pageHeightPoints, zlibContext& z,
                         contentScratch* scratch);

// Makes the compressor and the buffers of makeContentStream, as large as
// a page's drawing text of up to scratch->text's capacity needs, so that
// making one later takes no memory of its own; when memory runs short
// they are made later instead.
void prepareContentStreams(zlibContext& z, contentScratch* scratch);

// Writes, after an object's "<<\n", a content stream made by
// makeContentStream, up to "endstream".
void writeContentStream(documentWriter& w, std::span<const uint8_t> compressed);

// The dictionary of an image stream (or, when mask, of a soft mask), after
// an object's "<<\n" up to "stream" and its line feed: width x height
// pixels, 8-bit RGB (or gray), its data lengthBytes of PNG-filtered rows
// compressed, with "/SMask" to softMask when it is not 0.
void writeImageEntries(documentWriter& w, uint32_t width, uint32_t height, bool mask, uint32_t softMask,
                       uint64_t lengthBytes);

}  // namespace printprep
