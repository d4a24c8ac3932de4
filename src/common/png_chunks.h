// The chunk structure of a PNG file, walked once for every reader of PNG
// files: the decoder, which checks every chunk's CRC, and the document
// writer, which reads the cleaned PNG bytes it embeds and checks only
// IHDR's.
#pragma once

#include <cstdint>
#include <span>

#include "common/result.h"

namespace printprep {

// Chunk types are their four ASCII letters read as a big-endian number.
constexpr uint32_t pngChunkType(const char (&name)[5]) {
  return (uint32_t{static_cast<uint8_t>(name[0])} << 24) | (uint32_t{static_cast<uint8_t>(name[1])} << 16) |
         (uint32_t{static_cast<uint8_t>(name[2])} << 8) | uint32_t{static_cast<uint8_t>(name[3])};
}

// One chunk: its type and its data, within the file's bytes.
struct pngChunk {
  uint32_t type = 0;
  std::span<const uint8_t> data;
};

// Why a walk stopped before the chunks ran out.
enum class pngChunkError {
  truncated,  // the chunk runs past the end of the file, or the file ends between chunks
  badLength,  // a length above 2^31 - 1, which PNG does not allow
  badCrc,     // the CRC does not match the chunk's type and data
};

// Walks the chunks that follow the signature of a PNG file held whole in
// memory (every reader of the tool has the file in memory), one at a time,
// in file order: each is a 4-byte big-endian length, a 4-byte type, the
// data and a 4-byte CRC of type and data, and must lie wholly inside the
// file.
class pngChunkWalker {
 public:
  // file must outlive the walker and the chunks it gives.
  explicit pngChunkWalker(std::span<const uint8_t> file);

  // The next chunk, its CRC checked when checkCrc; afterwards the walk
  // stands at the chunk after it. After a failure the walk stays put.
  result<pngChunk> next(bool checkCrc);

 private:
  std::span<const uint8_t> file_;
  uint64_t at_;
};

}  // namespace printprep
