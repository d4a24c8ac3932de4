// PNG decoder: the PNG standard with every chunk's CRC checked; all five
// colour types at every standard depth, Adam7 included.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cleaning/image.h"
#include "cleaning/png_format.h"
#include "common/result.h"

namespace printprep {

struct cleaningWorkspace;  // workspace.h

// Why decodePng refused a file: pngError (common/png_header.h).

// The header (IHDR) of a PNG file, read as decodePng reads it: the shared
// reader's (readPngIhdr, common/png_header.h), refused as too large beyond
// the decoder's pixel limit (kMaxPixels). The failures are those decodePng
// gives on the same bytes up to there.
result<pngHeader> readPngHeader(std::span<const uint8_t> bytes);

// Reads the file through to IEND and refuses anything the PNG rules do not
// accept; the whole file must be in bytes.
// Works in the workspace's pngData, rows and zlib; the gray table takes its
// gray memory; failures and std::bad_alloc as for decodeImage (image.h).
result<grayImage> decodePng(std::span<const uint8_t> bytes, cleaningWorkspace& ws);
// With a workspace of its own, for a single file.
result<grayImage> decodePng(std::span<const uint8_t> bytes);

}  // namespace printprep
