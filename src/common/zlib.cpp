#include "common/zlib.h"

#include <libdeflate.h>

#include <array>
#include <memory>

namespace printprep {
namespace {

// Compressors are costly to set up and the tool is single-threaded, so keep
// one per level for the life of the process.
libdeflate_compressor* compressorFor(int level) {
  static std::array<libdeflate_compressor*, 13> compressors{};
  if (level < 0) level = 0;
  if (level > 12) level = 12;
  auto& slot = compressors[static_cast<size_t>(level)];
  if (slot == nullptr) slot = libdeflate_alloc_compressor(level);
  return slot;
}

libdeflate_decompressor* decompressor() {
  static libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  return d;
}

}  // namespace

void zlibCompress(std::span<const uint8_t> in, int level, std::vector<uint8_t>* out) {
  libdeflate_compressor* c = compressorFor(level);
  const size_t bound = libdeflate_zlib_compress_bound(c, in.size());
  // Compress into a scratch buffer kept between calls, then append only the
  // compressed bytes. The buffer is left uninitialised: growing a vector to
  // the bound would zero, and so bring into memory, tens of megabytes for
  // every page, where only the compressed size is ever written.
  thread_local std::unique_ptr<uint8_t[]> scratch;
  thread_local size_t scratchBytes = 0;
  if (scratchBytes < bound) {
    scratch.reset(new uint8_t[bound]);
    scratchBytes = bound;
  }
  const size_t n = libdeflate_zlib_compress(c, in.data(), in.size(), scratch.get(), bound);
  // The bound makes n == 0 impossible; should it ever be, the stream is lost
  // and the caller's data would be corrupt, which must not pass silently.
  if (n == 0) __builtin_trap();
  out->insert(out->end(), scratch.get(), scratch.get() + n);
}

status zlibInflateExact(std::span<const uint8_t> in, std::span<uint8_t> out) {
  size_t inUsed = 0;
  size_t outMade = 0;
  const libdeflate_result r = libdeflate_zlib_decompress_ex(
      decompressor(), in.data(), in.size(), out.data(), out.size(), &inUsed, &outMade);
  if (r == LIBDEFLATE_INSUFFICIENT_SPACE) return fail("zlib data longer than expected");
  if (r != LIBDEFLATE_SUCCESS) return fail("zlib data damaged or truncated");
  if (outMade != out.size()) return fail("zlib data shorter than expected");
  return success();
}

status zlibInflate(std::span<const uint8_t> in, size_t maxOutBytes, std::vector<uint8_t>* out) {
  size_t capacity = in.size() < 1024 ? 4096 : in.size() * 4;
  if (capacity > maxOutBytes) capacity = maxOutBytes;
  for (;;) {
    out->resize(capacity);
    size_t outMade = 0;
    const libdeflate_result r = libdeflate_zlib_decompress_ex(
        decompressor(), in.data(), in.size(), out->data(), out->size(), nullptr, &outMade);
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
