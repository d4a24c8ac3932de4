// The split of a cleaned PNG image with alpha into a colour stream and an
// alpha stream, as a PDF image and its soft mask take them. It works
// through small fixed buffers, so its memory beyond the two streams does
// not depend on the size of the image.
#pragma once

#include "common/result.h"
#include "document/pdf_png.h"

namespace printprep {

class byteSink;

// Inflates the RGBA rows of an image with alpha (each row its filter-type
// byte, then red, green, blue and alpha of each pixel) and splits every row
// into a colour row (the filter-type byte, then red, green and blue) and an
// alpha row (the same filter-type byte, then each alpha). The colour rows
// are compressed as one zlib stream at level 1 into colour, the alpha rows
// likewise into alpha. Refuses data that does not inflate, that gives fewer
// bytes than the rows, or more than the rows and a small surplus, and fails
// when zlib fails or a sink fails (its failure handed back unchanged). After
// a failure the sinks may have taken part of a stream. Throws
// std::bad_alloc when memory for the fixed buffers or a failure's message
// runs out.
status splitRgbaStreams(const pngLayout& layout, byteSink* colour, byteSink* alpha);

}  // namespace printprep
