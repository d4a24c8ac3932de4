// The stream objects of the document, from their dictionary entries to
// "endstream": a page's content stream, which draws its images, and the
// image streams, whose data comes from the placed PNG files: their own
// image data copied as it stands or, for an image with alpha, its colour
// and its alpha split into two streams made again at each save.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "document/pdf_objects.h"

namespace printprep {

class documentWriter;
class placedFiles;
class zlibContext;

// Writes, after an object's "<<\n", the content stream of drawings on a
// page pageHeightPoints high, compressed with z into *scratch (its content
// replaced; of no use after a failure). Fails when compression fails (w is
// then untouched) or w fails.
status writeContentStream(documentWriter& w, std::span<const drawing> drawings, double pageHeightPoints, zlibContext& z,
                          std::vector<uint8_t>* scratch);

// Writes, after an object's "<<\n", the stream of image (or, when mask, of
// its soft mask), the document's image at index (image number index + 1),
// its data read again from placed file index. Fails when the file cannot
// be read, was changed since it was placed or gives other streams than at
// placing, or when w fails; w then holds an unknown part of the stream.
status writeImageStream(documentWriter& w, const imageRecord& image, size_t index, bool mask, const placedFiles& files);

}  // namespace printprep
