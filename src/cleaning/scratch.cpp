#include "cleaning/scratch.h"

#include <memory>

namespace printprep {
namespace {

struct scratch {
  std::unique_ptr<uint8_t[]> bytes;
  size_t capacity = 0;
};

scratch& buffer() {
  thread_local scratch s;
  return s;
}

}  // namespace

std::span<uint8_t> rowScratch(size_t size) {
  scratch& s = buffer();
  if (s.capacity < size) {
    // The old buffer goes first, so the two are never held at once.
    s = scratch{};
    s.bytes = std::make_unique_for_overwrite<uint8_t[]>(size);
    s.capacity = size;
  }
  return {s.bytes.get(), size};
}

void releaseRowScratch() { buffer() = scratch{}; }

}  // namespace printprep
