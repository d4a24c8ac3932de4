// A byte buffer kept from one use to the next at the largest size asked
// for, its bytes never cleared: for large per-image working memory that the
// user writes in full before reading, so that a folder of equal pages
// allocates, and faults in, that memory once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace printprep {

class reusableBuffer {
 public:
  // hugePages: from 2 MiB on, 2 MiB-aligned and offered to the kernel for
  // huge pages (a hint), for planes walked with large strides; less is had
  // as plain memory.
  explicit reusableBuffer(bool hugePages = false) : hugePages_(hugePages) {}
  reusableBuffer(const reusableBuffer&) = delete;
  reusableBuffer& operator=(const reusableBuffer&) = delete;
  ~reusableBuffer() { release(); }

  // Space for at least sizeBytes bytes of scratch, or nullptr when memory
  // runs out (the buffer is then empty). The contents are whatever the space
  // held: growing does not keep the old contents (unlike a vector's
  // reserve), and the old memory goes before the new is taken, so the two
  // are never held at once.
  uint8_t* scratchFor(size_t sizeBytes);

  uint8_t* data() const { return bytes_; }

  // The most address space that space for sizeBytes takes: with hugePages,
  // from 2 MiB on, whole 2 MiB pages and what aligning them costs.
  static uint64_t addressSpaceFor(uint64_t sizeBytes, bool hugePages);

  // Gives the memory back.
  void release();

 private:
  uint8_t* bytes_ = nullptr;
  size_t capacityBytes_ = 0;
  bool hugePages_ = false;
};

}  // namespace printprep
