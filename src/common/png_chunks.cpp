/*
 * Steps through PNG chunks by file offset, taking all bytes from the caller's read function. A
 * header is checked against the file size before any chunk data is requested, and the position
 * advances only once every check has passed. The CRC check depends on the chunk's own offset and
 * length, not on the walk's position.
 */
#include "common/png_chunks.h"

#include <span>
#include <utility>

#include "common/bytes.h"
#include "common/png.h"
#include "common/zlib.h"

namespace printprep {

pngChunkWalker::pngChunkWalker(uint64_t fileBytes, reader read)
    : fileBytes_(fileBytes), read_(std::move(read)), at_(kPngSignature.size()) {}

result<pngChunk> pngChunkWalker::next(bool checkCrc) {
  // The first test keeps the unsigned subtraction from wrapping when the file is shorter than the
  // signature.
  if (at_ > fileBytes_ || fileBytes_ - at_ < 8) {
    return fail(pngChunkError::truncated, "file ends before the next chunk");
  }
  result<const uint8_t*> header = read_(at_, 8);
  if (!header) return fail(pngChunkError::readFailed, header.errorMessage());
  pngChunk chunk;
  // Both fields are copied out now, since the read in checkCrc may invalidate the header pointer.
  chunk.lengthBytes = readBe32(header.value());
  chunk.type = readBe32(header.value() + 4);
  chunk.dataOffset = at_ + 8;
  if (chunk.lengthBytes > 0x7FFFFFFFu) return fail(pngChunkError::badLength, "chunk length above 2^31 - 1");
  // After the header fileBytes - at - 8 bytes remain; data and CRC must fit.
  if (fileBytes_ - chunk.dataOffset < uint64_t{chunk.lengthBytes} + 4) {
    return fail(pngChunkError::truncated, "chunk runs past the end of the file");
  }
  if (checkCrc) {
    if (status s = this->checkCrc(chunk); !s) return s.failure();
  }
  // An empty chunk at offset 8 has dataOffset 16, so the next chunk starts at 20.
  at_ = chunk.dataOffset + chunk.lengthBytes + 4;
  return chunk;
}

status pngChunkWalker::checkCrc(const pngChunk& chunk) {
  // The CRC covers the type and the data, and follows them.
  const size_t typeAndDataBytes = size_t{chunk.lengthBytes} + 4;
  result<const uint8_t*> bytes = read_(chunk.dataOffset - 4, typeAndDataBytes + 4);
  if (!bytes) return fail(pngChunkError::readFailed, bytes.errorMessage());
  const uint8_t* typeAndData = bytes.value();
  if (crc32(std::span<const uint8_t>(typeAndData, typeAndDataBytes)) != readBe32(typeAndData + typeAndDataBytes)) {
    return fail(pngChunkError::badCrc, "chunk CRC wrong");
  }
  return success();
}

}  // namespace printprep
