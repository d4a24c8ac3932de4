#include "common/png_chunks.h"

#include <span>

#include "common/bytes.h"
#include "common/png.h"
#include "common/zlib.h"

namespace printprep {

pngChunkWalker::pngChunkWalker(std::span<const uint8_t> file) : file_(file), at_(kPngSignature.size()) {}

result<pngChunk> pngChunkWalker::next(bool checkCrc) {
  const uint64_t fileBytes = file_.size();
  if (at_ > fileBytes || fileBytes - at_ < 8) {
    return fail(pngChunkError::truncated, "file ends before the next chunk");
  }
  const uint8_t* header = file_.data() + at_;
  const uint32_t lengthBytes = readBe32(header);
  const uint64_t dataOffset = at_ + 8;
  if (lengthBytes > 0x7FFFFFFFu) return fail(pngChunkError::badLength, "chunk length above 2^31 - 1");
  // After the header fileBytes - at - 8 bytes remain; data and CRC must fit.
  if (fileBytes - dataOffset < uint64_t{lengthBytes} + 4) {
    return fail(pngChunkError::truncated, "chunk runs past the end of the file");
  }
  // The CRC covers the type and the data, and follows them.
  const std::span<const uint8_t> typeAndData = file_.subspan(static_cast<size_t>(at_) + 4, size_t{lengthBytes} + 4);
  if (checkCrc && crc32(typeAndData) != readBe32(typeAndData.data() + typeAndData.size())) {
    return fail(pngChunkError::badCrc, "chunk CRC wrong");
  }
  at_ = dataOffset + lengthBytes + 4;
  return pngChunk{readBe32(header + 4), typeAndData.subspan(4)};
}

}  // namespace printprep
