// Synthetic pages that look like photographed or scanned paper: uneven
// light, a paper tint, sensor noise, lines of dark text and a shadow reaching
// in from the left border. Deterministic for a given seed. Also the
// whole-file read that the tools and benchmarks share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace pagegen {

// width x height RGB bytes, row-major.
std::vector<uint8_t> drawPage(int width, int height, uint64_t seed);

// Writes rgb as .jpg (quality 90, 4:2:0), .png (8-bit RGB) or .gif (gray
// table), chosen by the path's extension. False on failure.
bool writePage(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb);

// The whole of a regular file into *out, read as the tool reads its inputs
// (inputFile::readAll), with its failures: *out holds nothing of use after
// one.
printprep::status readWholeFile(const std::string& path, std::vector<uint8_t>* out);

}  // namespace pagegen
