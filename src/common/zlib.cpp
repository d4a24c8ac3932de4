#include "common/zlib.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <new>
#include <utility>

#include "common/buffer.h"

namespace printprep {
namespace {

error outOfMemory() { return fail(resourceError::outOfMemory, "out of memory"); }

// zlib counts its input in uInt; longer input is handed over in slices.
constexpr size_t kMostSliceBytes = size_t{1} << 30;

error spent() { return fail(zlibStreamError::failed, "zlib stream already ended or failed"); }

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

result<std::span<const uint8_t>> zlibCompressInPlace(zlibContext& z, std::span<const uint8_t> in, int level) noexcept {
  libdeflate_compressor* c = z.compressorFor(level);
  if (c == nullptr) return outOfMemory();
  const size_t bound = libdeflate_zlib_compress_bound(c, in.size());
  // The buffer is kept between calls and left uninitialised: growing a
  // vector to the bound would zero, and so bring into memory, tens of
  // megabytes for every page, where only the compressed size is ever
  // written.
  uint8_t* const scratch = z.scratch_.scratchFor(bound);
  if (scratch == nullptr) return outOfMemory();
  // With space for the bound the compressor cannot run out of space; a 0
  // all the same means no stream was made.
  const size_t n = libdeflate_zlib_compress(c, in.data(), in.size(), scratch, bound);
  if (n == 0) return fail("deflate failed");
  return std::span<const uint8_t>(scratch, n);
}

status zlibCompress(zlibContext& z, std::span<const uint8_t> in, int level, std::vector<uint8_t>* out) noexcept {
  result<std::span<const uint8_t>> stream = zlibCompressInPlace(z, in, level);
  if (!stream) return std::move(stream).failure();
  try {
    out->insert(out->end(), stream->begin(), stream->end());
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
  const libdeflate_result r =
      libdeflate_zlib_decompress_ex(d, in.data(), in.size(), out.data(), out.size(), &inUsed, &outMade);
  if (r == LIBDEFLATE_INSUFFICIENT_SPACE) return fail("zlib data longer than expected");
  if (r != LIBDEFLATE_SUCCESS) return fail("zlib data damaged or truncated");
  if (outMade != out.size()) return fail("zlib data shorter than expected");
  return success();
}

// The zlib state lives on the heap: zlib keeps a pointer back to its
// z_stream, which must therefore never move.
struct zlibDeflateStream::state {
  z_stream z{};
  zlibOutput out;
  uint8_t made[kZlibStreamPieceBytes];
  bool spent = false;
  ~state() { deflateEnd(&z); }  // safe on a stream that never started
};

zlibDeflateStream::zlibDeflateStream(std::unique_ptr<state> s) : state_(std::move(s)) {}
zlibDeflateStream::zlibDeflateStream(zlibDeflateStream&&) noexcept = default;
zlibDeflateStream& zlibDeflateStream::operator=(zlibDeflateStream&&) noexcept = default;
zlibDeflateStream::~zlibDeflateStream() = default;

result<zlibDeflateStream> zlibDeflateStream::start(int level, zlibOutput out) {
  std::unique_ptr<state> s(new (std::nothrow) state);
  if (s == nullptr) return fail(zlibStreamError::setupFailed, "zlib compressor not available");
  if (deflateInit(&s->z, std::clamp(level, 0, 9)) != Z_OK) {
    s->z = z_stream{};  // nothing to end
    return fail(zlibStreamError::setupFailed, "zlib compressor not available");
  }
  s->out = std::move(out);
  return zlibDeflateStream(std::move(s));
}

status zlibDeflateStream::feed(std::span<const uint8_t> in) { return run(in, false); }

status zlibDeflateStream::finish(std::span<const uint8_t> lastIn) { return run(lastIn, true); }

status zlibDeflateStream::run(std::span<const uint8_t> in, bool ending) {
  state& s = *state_;
  if (s.spent) return spent();
  s.spent = true;  // until this call succeeds
  for (;;) {
    const size_t slice = std::min(in.size(), kMostSliceBytes);
    const bool last = slice == in.size();
    const int flush = ending && last ? Z_FINISH : Z_NO_FLUSH;
    s.z.next_in = const_cast<Bytef*>(in.data());  // zlib does not write its input
    s.z.avail_in = static_cast<uInt>(slice);
    for (;;) {
      s.z.next_out = s.made;
      s.z.avail_out = static_cast<uInt>(sizeof s.made);
      const int r = deflate(&s.z, flush);
      if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) {
        return fail(zlibStreamError::failed, "zlib compression failed");
      }
      const size_t n = sizeof s.made - s.z.avail_out;
      if (n > 0) {
        if (status w = s.out(std::span<const uint8_t>(s.made, n)); !w) return w;
      }
      // Done when the input is taken and, when finishing, the stream ended.
      if (flush == Z_FINISH ? r == Z_STREAM_END : (s.z.avail_in == 0 && s.z.avail_out != 0)) break;
    }
    if (last) break;
    in = in.subspan(slice);
  }
  s.spent = ending;
  return success();
}

struct zlibInflateStream::state {
  z_stream z{};
  zlibOutput out;
  uint8_t made[kZlibStreamPieceBytes];
  bool ended = false;
  bool spent = false;
  ~state() { inflateEnd(&z); }  // safe on a stream that never started
};

zlibInflateStream::zlibInflateStream(std::unique_ptr<state> s) : state_(std::move(s)) {}
zlibInflateStream::zlibInflateStream(zlibInflateStream&&) noexcept = default;
zlibInflateStream& zlibInflateStream::operator=(zlibInflateStream&&) noexcept = default;
zlibInflateStream::~zlibInflateStream() = default;

result<zlibInflateStream> zlibInflateStream::start(zlibOutput out) {
  std::unique_ptr<state> s(new (std::nothrow) state);
  if (s == nullptr) return fail(zlibStreamError::setupFailed, "zlib decompressor not available");
  if (inflateInit(&s->z) != Z_OK) {
    s->z = z_stream{};
    return fail(zlibStreamError::setupFailed, "zlib decompressor not available");
  }
  s->out = std::move(out);
  return zlibInflateStream(std::move(s));
}

result<bool> zlibInflateStream::feed(std::span<const uint8_t> in) {
  state& s = *state_;
  if (s.spent) return spent();
  if (s.ended) return true;
  s.spent = true;  // until this call succeeds
  for (;;) {
    const size_t slice = std::min(in.size(), kMostSliceBytes);
    s.z.next_in = const_cast<Bytef*>(in.data());
    s.z.avail_in = static_cast<uInt>(slice);
    for (;;) {
      s.z.next_out = s.made;
      s.z.avail_out = static_cast<uInt>(sizeof s.made);
      const int r = inflate(&s.z, Z_NO_FLUSH);
      // No progress without more input: not an error until finish().
      if (r == Z_BUF_ERROR && s.z.avail_in == 0) break;
      if (r != Z_OK && r != Z_STREAM_END) return fail(zlibStreamError::damaged, "zlib data damaged");
      const size_t n = sizeof s.made - s.z.avail_out;
      if (n > 0) {
        if (status w = s.out(std::span<const uint8_t>(s.made, n)); !w) return w.failure();
      }
      if (r == Z_STREAM_END) {
        s.ended = true;
        s.spent = false;
        return true;
      }
      // All input taken and all the output it gives made.
      if (s.z.avail_in == 0 && s.z.avail_out != 0) break;
    }
    if (slice == in.size()) break;
    in = in.subspan(slice);
  }
  s.spent = false;
  return false;
}

status zlibInflateStream::finish() {
  state& s = *state_;
  if (s.spent) return spent();
  s.spent = true;
  if (!s.ended) return fail(zlibStreamError::endsEarly, "zlib data ends early");
  return success();
}

uint32_t crc32(std::span<const uint8_t> bytes, uint32_t crc) {
  return libdeflate_crc32(crc, bytes.data(), bytes.size());
}

}  // namespace printprep
