// zlib-format (RFC 1950) compression and decompression and CRC-32: on
// whole buffers through libdeflate, and as streams handed over piece by
// piece through zlib, for data that is never held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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
  friend result<std::span<const uint8_t>> zlibCompressInPlace(zlibContext&, std::span<const uint8_t>, int) noexcept;
  friend status zlibInflateExact(zlibContext&, std::span<const uint8_t>, std::span<uint8_t>);
  libdeflate_compressor* compressorFor(int level);
  libdeflate_decompressor* decompressor();

  // A slot whose allocation failed stays empty and is tried again on the
  // next call, so a moment without memory costs that call only.
  libdeflate_compressor* compressors_[13] = {};
  libdeflate_decompressor* decompressor_ = nullptr;
  reusableBuffer scratch_;  // the compressor's output
};

// One zlib stream of in at level (0 to 12; 6 is the usual default), in
// z's output buffer: the stream stays there, to be read, until the next
// compression in z. Fails when memory runs out (for the compressor or the
// buffer) or no stream is made. Throws nothing, as zlibCompress.
result<std::span<const uint8_t>> zlibCompressInPlace(zlibContext& z, std::span<const uint8_t> in, int level) noexcept;

// One zlib stream of in at level (0 to 12; 6 is the usual default),
// appended to *out. Fails when memory runs out (for the compressor, its
// scratch buffer or *out) or no stream is made; *out then holds nothing of
// use. Throws nothing: every failure's message fits in the string's own
// storage.
status zlibCompress(zlibContext& z, std::span<const uint8_t> in, int level, std::vector<uint8_t>* out) noexcept;

// Inflates the zlib stream at the start of in into exactly out.size() bytes.
// Fails when the stream is damaged, ends early, or would give more or fewer
// bytes than out holds, or when memory for the decompressor runs out; out
// then holds nothing of use. Bytes after the end of the stream are ignored.
status zlibInflateExact(zlibContext& z, std::span<const uint8_t> in, std::span<uint8_t> out);

// Why a zlib stream failed, as opposed to the output it handed its bytes
// to, whose failures come back unchanged.
enum class zlibStreamError {
  setupFailed,  // zlib could not start a stream (memory ran out)
  failed,       // zlib failed while compressing, or the stream was spent
  damaged,      // the data to inflate is not a sound zlib stream
  endsEarly,    // the data to inflate ended before its stream did
};

// Where a stream's output goes as it is made, in pieces of at most
// kZlibStreamPieceBytes. A failure it gives stops the call that made the
// piece and is handed back by it unchanged.
using zlibOutput = std::function<status(std::span<const uint8_t> bytes)>;
inline constexpr size_t kZlibStreamPieceBytes = size_t{64} << 10;

// One zlib stream made from input handed over in pieces, compressed by zlib
// itself (libdeflate takes whole buffers only). The same pieces give the
// same stream each time. After finish, or any failure, the stream is
// spent: every later call fails.
class zlibDeflateStream {
 public:
  // A stream at level (0 to 9, clamped) whose output goes to out. Fails
  // with setupFailed when memory runs out.
  static result<zlibDeflateStream> start(int level, zlibOutput out);

  zlibDeflateStream(zlibDeflateStream&&) noexcept;
  zlibDeflateStream& operator=(zlibDeflateStream&&) noexcept;
  ~zlibDeflateStream();

  // Compresses all of in; what zlib has made by then goes to out.
  status feed(std::span<const uint8_t> in);

  // Compresses lastIn and ends the stream; the rest of it goes to out.
  status finish(std::span<const uint8_t> lastIn);

 private:
  struct state;
  explicit zlibDeflateStream(std::unique_ptr<state> s);
  status run(std::span<const uint8_t> in, bool ending);
  std::unique_ptr<state> state_;
};

// One zlib stream inflated from its data handed over in pieces, by zlib.
// After any failure the stream is spent: every later call fails.
class zlibInflateStream {
 public:
  // A stream whose inflated bytes go to out. Fails with setupFailed when
  // memory runs out.
  static result<zlibInflateStream> start(zlibOutput out);

  zlibInflateStream(zlibInflateStream&&) noexcept;
  zlibInflateStream& operator=(zlibInflateStream&&) noexcept;
  ~zlibInflateStream();

  // Inflates in as far as it goes; its bytes go to out. Gives true once the
  // stream has ended (bytes of in after its end are ignored, and so is
  // anything fed later), false when it needs more data. Fails with damaged
  // on data that is not a sound zlib stream (or when zlib fails).
  result<bool> feed(std::span<const uint8_t> in);

  // The data is all fed: fails with endsEarly unless the stream has ended.
  status finish();

 private:
  struct state;
  explicit zlibInflateStream(std::unique_ptr<state> s);
  std::unique_ptr<state> state_;
};

// CRC-32 as used by PNG chunks.
uint32_t crc32(std::span<const uint8_t> bytes, uint32_t crc = 0);

}  // namespace printprep
