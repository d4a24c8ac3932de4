// The chunk structure of a PNG file, walked once for every reader of PNG
// files: the decoder, which checks every chunk's CRC, and the document
// writer, which reads the cleaned PNG bytes it embeds and checks only
// IHDR's.
#pragma once

#include <cstdint>
#include <functional>

#include "common/result.h"

namespace printprep {

// Chunk types are their four ASCII letters read as a big-endian number.
constexpr uint32_t pngChunkType(const char (&name)[5]) {
  return (uint32_t{static_cast<uint8_t>(name[0])} << 24) | (uint32_t{static_cast<uint8_t>(name[1])} << 16) |
         (uint32_t{static_cast<uint8_t>(name[2])} << 8) | uint32_t{static_cast<uint8_t>(name[3])};
}

// One chunk: its type and where its data lies in the file.
struct pngChunk {
  uint32_t type = 0;
  uint32_t lengthBytes = 0;  // of the data
  uint64_t dataOffset = 0;   // from the start of the file
};

// Why a walk stopped before the chunks ran out.
enum class pngChunkError {
  truncated,   // the chunk runs past the end of the file, or the file ends between chunks
  badLength,   // a length above 2^31 - 1, which PNG does not allow
  badCrc,      // the CRC does not match the chunk's type and data
  readFailed,  // the file could not be read
};

// Walks the chunks that follow the signature, one at a time, in file order:
// each is a 4-byte big-endian length, a 4-byte type, the data and a 4-byte
// CRC of type and data, and must lie wholly inside the file. The walker
// reads through read(offset, n), which gives the n bytes of the file at
// offset (valid until the next call) or fails; every reader hands it the
// whole file in memory, so its reads cannot fail. It reads a chunk's
// 8-byte header, and only to check its CRC its type, data and CRC at once.
class pngChunkWalker {
 public:
  using reader = std::function<result<const uint8_t*>(uint64_t offset, size_t n)>;

  pngChunkWalker(uint64_t fileBytes, reader read);

  // The next chunk, its CRC checked when checkCrc; afterwards the walk
  // stands at the chunk after it. After a failure the walk stays put.
  result<pngChunk> next(bool checkCrc);

  // Checks the CRC of a chunk that next gave.
  status checkCrc(const pngChunk& chunk);

 private:
  uint64_t fileBytes_;
  reader read_;
  uint64_t at_;
};

}  // namespace printprep
