// GIF decoder: GIF87a and GIF89a; every image is checked, the first one kept.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cleaning/image.h"
#include "common/result.h"

namespace printprep {

struct cleaningWorkspace;  // workspace.h

// Why decodeGif refused a file.
enum class gifError {
  badSignature,        // not GIF87a or GIF89a
  truncated,           // the file ends before the trailer
  badBlock,            // a block byte or extension label the format does not define
  noImage,             // the trailer comes before any image
  frameOutsideScreen,  // a frame reaches past the logical screen
  tooLarge,            // more pixels than the tool takes (kMaxPixels)
  noColourTable,       // neither a local nor a global colour table
  badCodeSize,         // LZW minimum code size outside 2..8
  badLzwCode,          // a code not yet in the table
  badPaletteIndex,     // an index beyond a colour table of fewer than 256 entries
  tooMuchData,         // the codes give more pixels than the frame holds
  tooLittleData,       // the image data ends before the frame is full
};

// The logical screen's size, which every frame lies inside, read by the
// same reader decodeGif starts with (the header, the logical screen
// descriptor and the global colour table): it refuses what decodeGif
// refuses within those bytes, for the same reason (badSignature for
// anything but GIF87a or GIF89a, truncated for a file that ends inside
// them), and nothing else. Throws std::bad_alloc only when a failure's
// message cannot be had.
result<imageSize> readGifScreen(std::span<const uint8_t> bytes);

// Reads the file through to its trailer and refuses anything the GIF rules
// do not accept; the whole file must be in bytes. The gray table is the
// first frame's own rectangle.
// The gray table takes the workspace's gray memory; failures and
// std::bad_alloc as for decodeImage (image.h).
result<grayImage> decodeGif(std::span<const uint8_t> bytes, cleaningWorkspace& ws);
// With a workspace of its own, for a single file.
result<grayImage> decodeGif(std::span<const uint8_t> bytes);

}  // namespace printprep
