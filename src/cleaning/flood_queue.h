// The flood's queue of framed positions, first in first out, with the
// fetching ahead of the planes' cache lines that the queue makes possible.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace printprep {

// A ring buffer that doubles when full, over storage kept by the caller
// (floodBuffers::ring) so that its memory serves the next image. Head and
// tail only grow; slots are taken modulo the size. Positions are framed
// indices and fit 32 bits for every image the decoders accept. Growing
// throws std::bad_alloc when memory runs out.
class floodQueue {
 public:
  explicit floodQueue(std::vector<uint32_t>& storage) : storage_(storage) {
    if (storage_.size() < kInitialEntries) storage_.resize(kInitialEntries);
    // The size must stay a power of two for the mask.
    size_t size = kInitialEntries;
    while (size * 2 <= storage_.size()) size *= 2;
    ring_ = storage_.data();
    mask_ = size - 1;
  }

  bool empty() const { return head_ == tail_; }
  size_t size() const { return tail_ - head_; }
  size_t capacity() const { return mask_ + 1; }

  // Capacity for count more entries: the ring doubles, its entries moved to the
  // start in order, until they fit.
  void ensureCapacity(size_t count) {
    while (size() + count > capacity()) grow();
  }

  // Appends p; ensureCapacity must have made capacity for it.
  void push(size_t p) { ring_[tail_++ & mask_] = static_cast<uint32_t>(p); }
  uint32_t pop() { return ring_[head_++ & mask_]; }
  void drop(size_t count) { head_ += count; }

  // The entries from the head, at most maxCount, up to the ring's wrap
  // point (so they lie in one piece of memory).
  std::span<const uint32_t> front(size_t maxCount) const {
    const size_t at = head_ & mask_;
    return {ring_ + at, std::min({size(), maxCount, capacity() - at})};
  }

  // Calls fetch(p) once for every entry from the head up to ahead entries
  // past it that has not been handed to it yet, in queue order; entries
  // taken before they were fetched are not fetched any more.
  template <typename Fetch>
  void fetchAhead(size_t ahead, Fetch&& fetch) {
    if (fetched_ < head_) fetched_ = head_;
    for (const size_t until = std::min(head_ + ahead, tail_); fetched_ < until; ++fetched_) {
      fetch(ring_[fetched_ & mask_]);
    }
  }
  // Entries past the head already handed to fetchAhead.
  size_t fetchedAhead() const { return fetched_ > head_ ? fetched_ - head_ : 0; }

 private:
  static constexpr size_t kInitialEntries = 4096;

  void grow() {
    std::vector<uint32_t> bigger(capacity() * 2);
    for (size_t i = head_; i != tail_; ++i) bigger[i - head_] = ring_[i & mask_];
    fetched_ = fetched_ > head_ ? fetched_ - head_ : 0;
    tail_ -= head_;
    head_ = 0;
    storage_.swap(bigger);
    ring_ = storage_.data();
    mask_ = storage_.size() - 1;
  }

  std::vector<uint32_t>& storage_;
  uint32_t* ring_ = nullptr;
  size_t mask_ = 0;
  size_t head_ = 0;
  size_t tail_ = 0;
  size_t fetched_ = 0;  // entries before this one have been handed to fetchAhead
};

}  // namespace printprep
