#include "common/zlib.h"

#include <libdeflate.h>

#include <new>

#include "common/buffer.h"

namespace printprep {
namespace {

error outOfMemory() { return fail(resourceError::outOfMemory, "out of memory"); }

}  // namespace

zlibContext::zlibContext() = default;

zlibContext::~zlibContext() {
  for (libdeflate_compressor* c : compressors_) {
    if (c != nullptr) libdeflate_free_compressor(c);
  }
  if (decompressor_ != nullptr) libdeflate_free_decompressor(decompressor_);
}

libdeflate_compressor* zlibContext::compressorFor(int level) {
  if (level < 0) level = 0;
  if (level > 12) level = 12;
  libdeflate_compressor*& slot = compressors_[static_cast<size_t>(level)];
  if (slot == nullptr) slot = libdeflate_alloc_compressor(level);
  return slot;
}

libdeflate_decompressor* zlibContext::decompressor() {
  if (decompressor_ == nullptr) decompressor_ = libdeflate_alloc_decompressor();
  return decompressor_;
}

status zlibCompress(zlibContext& z, std::span<const uint8_t> in, int level, std::vector<uint8_t>* out) {
  libdeflate_compressor* c = z.compressorFor(level);
  if (c == nullptr) return outOfMemory();
  const size_t bound = libdeflate_zlib_compress_bound(c, in.size());
  // Compress into a scratch buffer kept between calls, then append only the
  // compressed bytes. The buffer is left uninitialised: growing a vector to
  // the bound would zero, and so bring into memory, tens of megabytes for
  // every page, where only the compressed size is ever written.
  uint8_t* const scratch = z.scratch_.reserve(bound);
  if (scratch == nullptr) return outOfMemory();
  // With room for the bound the compressor cannot run out of space; a 0
  // all the same means no stream was made.
  const size_t n = libdeflate_zlib_compress(c, in.data(), in.size(), scratch, bound);
  if (n == 0) return fail("zlib compression failed");
  try {
    out->insert(out->end(), scratch, scratch + n);
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
  return success();
}

status zlibInflateExact(zlibContext& z, std::span<const uint8_t> in, std::span<uint8_t> out) {
  libdeflate_decompressor* d = z.decompressor();
  if (d == nullptr) return outOfMemory();
  size_t inUsed = 0;
  size_t outMade = 0;
  const libdeflate_result r = libdeflate_zlib_decompress_ex(
      d, in.data(), in.size(), out.data(), out.size(), &inUsed, &outMade);
  if (r == LIBDEFLATE_INSUFFICIENT_SPACE) return fail("zlib data longer than expected");
  if (r != LIBDEFLATE_SUCCESS) return fail("zlib data damaged or truncated");
  if (outMade != out.size()) return fail("zlib data shorter than expected");
  return success();
}

status zlibInflate(zlibContext& z, std::span<const uint8_t> in, size_t maxOutBytes, std::vector<uint8_t>* out) {
  libdeflate_decompressor* d = z.decompressor();
  if (d == nullptr) return outOfMemory();
  size_t capacity = in.size() < 1024 ? 4096 : in.size() * 4;
  if (capacity > maxOutBytes) capacity = maxOutBytes;
  for (;;) {
    try {
      out->resize(capacity);
    } catch (const std::bad_alloc&) {
      return outOfMemory();
    }
    size_t outMade = 0;
    const libdeflate_result r = libdeflate_zlib_decompress_ex(
        d, in.data(), in.size(), out->data(), out->size(), nullptr, &outMade);
    if (r == LIBDEFLATE_SUCCESS) {
      out->resize(outMade);
      return success();
    }
    if (r != LIBDEFLATE_INSUFFICIENT_SPACE) return fail("zlib data damaged or truncated");
    if (capacity >= maxOutBytes) return fail("zlib data too long");
    capacity = capacity > maxOutBytes / 2 ? maxOutBytes : capacity * 2;
  }
}

uint32_t crc32(std::span<const uint8_t> bytes, uint32_t crc) {
  return libdeflate_crc32(crc, bytes.data(), bytes.size());
}

}  // namespace printprep
