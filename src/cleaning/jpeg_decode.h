// JPEG decoder: baseline, extended and progressive Huffman frames of 8-bit
// samples with 1, 3 or 4 components, through libjpeg-turbo.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cleaning/image.h"
#include "common/result.h"

namespace printprep {

struct cleaningWorkspace;  // workspace.h

// Why decodeJpeg refused a file.
enum class jpegError {
  badSignature,    // no start-of-image marker
  truncated,       // the file ends before the end-of-image marker
  badMarker,       // a marker not taken: lossless, hierarchical or arithmetic
                   // frames, DNL, a second SOI, reserved codes
  badMarkerOrder,  // a second frame header, a scan before it, no frame or no scan
  badSegment,      // a segment length below 2 or a frame header of the wrong length
  badPrecision,    // sample precision other than 8 bits
  badComponents,   // other than 1, 3 or 4 components
  badSampling,     // sampling factors the rules do not take
  noAdobeSegment,  // four components without an Adobe segment
  tooLarge,        // more pixels than the tool takes, or more memory than
                   // the file's size can justify
  tooManyScans,    // more scan work than any real file of the frame's size needs
  badData,         // libjpeg found the entropy-coded data corrupt
};

// Reads the file through to its end-of-image marker and refuses anything the
// JPEG rules do not accept; the whole file must be in bytes.
// The gray table takes the workspace's gray memory; failures and
// std::bad_alloc as for decodeImage (image.h).
result<grayImage> decodeJpeg(std::span<const uint8_t> bytes, cleaningWorkspace& ws);
// With a workspace of its own, for a single file.
result<grayImage> decodeJpeg(std::span<const uint8_t> bytes);

}  // namespace printprep
