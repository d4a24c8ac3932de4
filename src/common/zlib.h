// zlib-format (RFC 1950) compression and decompression and CRC-32, on whole
// buffers, through libdeflate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/buffer.h"
#include "common/result.h"

struct libdeflate_compressor;
struct libdeflate_decompressor;

namespace printprep {

// The compressors (one per level, made on first use), the decompressor and
// the compressor's output buffer of one thread of work, kept for as long as
// the object lives: compressors are costly to set up, and the output buffer,
// sized for the largest input seen, is faulted in once. Not shared between
// threads: each thread that compresses or inflates owns one.
class zlibContext {
 public:
  zlibContext();
  ~zlibContext();
  zlibContext(const zlibContext&) = delete;
  zlibContext& operator=(const zlibContext&) = delete;

 private:
  friend status zlibCompress(zlibContext&, std::span<const uint8_t>, int, std::vector<uint8_t>*);
  friend status zlibInflateExact(zlibContext&, std::span<const uint8_t>, std::span<uint8_t>);
  friend status zlibInflate(zlibContext&, std::span<const uint8_t>, size_t, std::vector<uint8_t>*);
  libdeflate_compressor* compressorFor(int level);
  libdeflate_decompressor* decompressor();

  // A slot whose allocation failed stays empty and is tried again on the
  // next call, so a moment without memory costs that call only.
  libdeflate_compressor* compressors_[13] = {};
  libdeflate_decompressor* decompressor_ = nullptr;
  reusableBuffer scratch_;  // zlibCompress's output, before the copy to *out
};

// One zlib stream of in at level (0 to 12; 6 is the usual default),
// appended to *out. Fails when memory runs out (for the compressor, its
// scratch buffer or *out) or no stream is made; *out then holds nothing of
// use. Nothing here throws.
status zlibCompress(zlibContext& z, std::span<const uint8_t> in, int level, std::vector<uint8_t>* out);

// Inflates the zlib stream at the start of in into exactly out.size() bytes.
// Fails when the stream is damaged, ends early, or would give more or fewer
// bytes than out holds, or when memory for the decompressor runs out. Bytes
// after the end of the stream are ignored.
status zlibInflateExact(zlibContext& z, std::span<const uint8_t> in, std::span<uint8_t> out);

// Inflates the zlib stream at the start of in, whatever its length, into
// *out (replaced). Fails on a damaged stream, when it would exceed
// maxOutBytes, or when memory runs out.
status zlibInflate(zlibContext& z, std::span<const uint8_t> in, size_t maxOutBytes, std::vector<uint8_t>* out);

// CRC-32 as used by PNG chunks.
uint32_t crc32(std::span<const uint8_t> bytes, uint32_t crc = 0);

}  // namespace printprep
