// zlib-format (RFC 1950) compression and decompression and CRC-32, on whole
// buffers, through libdeflate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"

namespace printprep {

// One zlib stream of in at level (0 to 12; 6 is the usual default),
// appended to *out. Fails when memory runs out (for the compressor, its
// scratch buffer or *out) or no stream is made; *out then holds nothing of
// use. Nothing here throws.
status zlibCompress(std::span<const uint8_t> in, int level, std::vector<uint8_t>* out);

// Inflates the zlib stream at the start of in into exactly out.size() bytes.
// Fails when the stream is damaged, ends early, or would give more or fewer
// bytes than out holds, or when memory for the decompressor runs out. Bytes
// after the end of the stream are ignored.
status zlibInflateExact(std::span<const uint8_t> in, std::span<uint8_t> out);

// Inflates the zlib stream at the start of in, whatever its length, into
// *out (replaced). Fails on a damaged stream, when it would exceed
// maxOutBytes, or when memory runs out.
status zlibInflate(std::span<const uint8_t> in, size_t maxOutBytes, std::vector<uint8_t>* out);

// Frees the buffer zlibCompress keeps between calls.
void releaseCompressionBuffers();

// CRC-32 as used by PNG chunks.
uint32_t crc32(std::span<const uint8_t> bytes, uint32_t crc = 0);

}  // namespace printprep
