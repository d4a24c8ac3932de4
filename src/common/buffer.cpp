#include "common/buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>

#include "common/platform.h"

namespace printprep {
namespace {

constexpr size_t kHuge = size_t{1} << 21;

}  // namespace

uint64_t reusableBuffer::addressSpaceFor(uint64_t sizeBytes, bool hugePages) {
  if (!hugePages || sizeBytes < kHuge) return sizeBytes;
  // The allocator aligns by taking the alignment more than asked for and
  // keeps all of it, with a page of its own.
  const uint64_t capacity = (std::max<uint64_t>(sizeBytes, 1) + kHuge - 1) / kHuge * kHuge;
  return capacity + kHuge + 4096;
}

uint8_t* reusableBuffer::scratchFor(size_t sizeBytes) {
  if (sizeBytes <= capacityBytes_ && bytes_ != nullptr) return bytes_;
  release();
  size_t capacity = sizeBytes == 0 ? 1 : sizeBytes;
  void* fresh = nullptr;
  // Less than one huge page is had as it is: there is no huge page in it.
  if (hugePages_ && capacity >= kHuge) {
    if (capacity > SIZE_MAX - (kHuge - 1)) return nullptr;
    capacity = (capacity + kHuge - 1) / kHuge * kHuge;
    fresh = std::aligned_alloc(kHuge, capacity);
#if defined(PRINTPREP_LINUX) && defined(MADV_HUGEPAGE)
    if (fresh != nullptr) (void)::madvise(fresh, capacity, MADV_HUGEPAGE);  // refused, the pages stay small
#endif
  } else {
    fresh = std::malloc(capacity);
  }
  if (fresh == nullptr) return nullptr;
  bytes_ = static_cast<uint8_t*>(fresh);
  capacityBytes_ = capacity;
  return bytes_;
}

void reusableBuffer::release() {
  std::free(bytes_);
  bytes_ = nullptr;
  capacityBytes_ = 0;
}

}  // namespace printprep
