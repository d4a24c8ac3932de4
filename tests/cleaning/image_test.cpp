/*
 * Checks that the image format is told from the leading bytes alone, using short byte lists made
 * in place. The last two checks go on to decodeImage, which has to fail both on bare signature
 * bytes with no image behind them and on empty input.
 */
#include <gtest/gtest.h>

#include "cleaning/image.h"

namespace printprep {
namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

TEST(SniffFormat, ByFirstBytesOnly) {
  EXPECT_EQ(sniffFormat(bytes({'G', 'I', 'F', '8', '9', 'a'})), imageFormat::gif);
  // "GIF8?a": any fifth byte is recognised (and the GIF decoder then refuses it).
  EXPECT_EQ(sniffFormat(bytes({'G', 'I', 'F', '8', 'x', 'a', 0})), imageFormat::gif);
  EXPECT_EQ(sniffFormat(bytes({0xFF, 0xD8})), imageFormat::jpeg);
  EXPECT_EQ(sniffFormat(bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})), imageFormat::png);
  EXPECT_EQ(sniffFormat(bytes({})), imageFormat::unknown);
  // From here signatures are cut one byte short: one of JPEG's two bytes, five of GIF's six, seven
  // of PNG's eight.
  EXPECT_EQ(sniffFormat(bytes({0xFF})), imageFormat::unknown);
  EXPECT_EQ(sniffFormat(bytes({'G', 'I', 'F', '8', '9'})), imageFormat::unknown);
  EXPECT_EQ(sniffFormat(bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A})), imageFormat::unknown);
  EXPECT_EQ(sniffFormat(bytes({'h', 'e', 'l', 'l', 'o', ' ', 'p', 'n', 'g'})), imageFormat::unknown);
  EXPECT_FALSE(decodeImage(bytes({'G', 'I', 'F', '8', 'x', 'a'})).ok());
  EXPECT_FALSE(decodeImage(bytes({})).ok());
}

}  // namespace
}  // namespace printprep
