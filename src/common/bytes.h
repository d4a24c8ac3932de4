// Fixed-width numbers stored in a file's bytes. PNG and JPEG store theirs
// most significant byte first, GIF least significant first; every reader of
// those formats reads them here.
#pragma once

#include <cstdint>

namespace printprep {

constexpr uint32_t readBe16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | uint32_t{p[1]}; }

constexpr uint32_t readBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

constexpr uint32_t readLe16(const uint8_t* p) { return uint32_t{p[0]} | (uint32_t{p[1]} << 8); }

}  // namespace printprep
