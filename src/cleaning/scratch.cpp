/*
 * Keeps one buffer per thread, so a span belongs to the calling thread's buffer and
 * releaseRowScratch frees that one alone.
 */
#include "cleaning/scratch.h"

#include <new>

#include "common/buffer.h"

namespace printprep {
namespace {

reusableBuffer& buffer() {
  thread_local reusableBuffer b;
  return b;
}

}  // namespace

std::span<uint8_t> rowScratch(size_t size) {
  uint8_t* const bytes = buffer().reserve(size);
  if (bytes == nullptr) throw std::bad_alloc();
  return {bytes, size};
}

void releaseRowScratch() { buffer().release(); }

}  // namespace printprep
