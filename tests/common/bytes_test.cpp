// The readers of fixed-width numbers that every format reader shares.
#include "common/bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace printprep {
namespace {

TEST(ByteReaders, ReadEachByteInItsPlace) {
  struct row {
    std::array<uint8_t, 4> bytes;
    uint32_t be16, le16, be32;
  };
  const row rows[] = {
      {{0x00, 0x00, 0x00, 0x00}, 0x0000, 0x0000, 0x00000000},
      {{0x01, 0x02, 0x03, 0x04}, 0x0102, 0x0201, 0x01020304},
      {{0xFF, 0x00, 0x00, 0x01}, 0xFF00, 0x00FF, 0xFF000001},
      {{0x80, 0x7F, 0xFE, 0x81}, 0x807F, 0x7F80, 0x807FFE81},  // the top bit of each byte kept, never sign-extended
      {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFF, 0xFFFF, 0xFFFFFFFF},
  };
  for (const row& r : rows) {
    EXPECT_EQ(readBe16(r.bytes.data()), r.be16) << std::hex << r.be32;
    EXPECT_EQ(readLe16(r.bytes.data()), r.le16) << std::hex << r.be32;
    EXPECT_EQ(readBe32(r.bytes.data()), r.be32) << std::hex << r.be32;
  }
}

}  // namespace
}  // namespace printprep
