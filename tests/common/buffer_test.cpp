// The reusable buffer: kept at the largest size asked for, given anew only
// to grow; in huge pages only where a huge page fits.
#include "common/buffer.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace printprep {
namespace {

constexpr uint64_t kHugePage = uint64_t{1} << 21;

TEST(ReusableBuffer, KeepsItsLargestSpaceAndAlignsWhatHugePagesCanHold) {
  for (const bool hugePages : {false, true}) {
    SCOPED_TRACE(hugePages ? "huge pages" : "plain");
    reusableBuffer b(hugePages);
    uint8_t* const small = b.scratchFor(1000);
    ASSERT_NE(small, nullptr);
    small[999] = 7;
    EXPECT_EQ(b.scratchFor(10), small) << "a smaller request takes the space there is";
    EXPECT_EQ(b.scratchFor(1000), small);
    // Under a huge page nothing is rounded up: a small image's planes take
    // what they need.
    EXPECT_EQ(reusableBuffer::addressSpaceFor(1000, hugePages), 1000u);

    const uint64_t large = 3 * kHugePage + 5;
    uint8_t* const grown = b.scratchFor(large);
    ASSERT_NE(grown, nullptr);
    grown[large - 1] = 1;
    EXPECT_EQ(b.scratchFor(large - 100), grown);
    if (hugePages) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(grown) % kHugePage, 0u);
      EXPECT_GE(reusableBuffer::addressSpaceFor(large, true), 4 * kHugePage);
    } else {
      EXPECT_EQ(reusableBuffer::addressSpaceFor(large, false), large);
    }
    b.release();
    EXPECT_EQ(b.data(), nullptr);
  }
}

}  // namespace
}  // namespace printprep
