// Admission of pages to the cleaning: whether the next page may start, from
// the bytes held in memory and a budget. A plain record of charges with no
// threads or locks of its own; the batch driver keeps one under its lock.
//
// Everything the workers hold in memory for the pages is charged here while
// it is held: their workspaces (at the size of the largest page each has
// cleaned, as their buffers stay that large), the PNG bytes of cleaned pages
// that wait to be written, the spare PNG buffers. The committer holds a
// workspace of its own only while it cleans a page alone, with every worker
// joined and nothing admitted beside it, so that is not charged. A page may
// start when its estimate fits in the budget beside all of that, or when
// nothing else is held or in flight: then it runs alone whatever its size,
// as in a run on one thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace printprep {

class admission {
 public:
  explicit admission(uint64_t budgetBytes) : budget_(budgetBytes) {}

  void hold(uint64_t bytes);
  // Gives back bytes held; never below nothing.
  void release(uint64_t bytes);
  void pageStarted();
  void pageEnded();

  // Whether a page that needs needBytes may start now, when its cleaner
  // already holds ownBytes (its workspace, which the page reuses: the page
  // then needs the larger of the two).
  bool mayStart(uint64_t needBytes, uint64_t ownBytes) const;

  uint64_t heldBytes() const { return held_; }
  size_t pagesInFlight() const { return inFlight_; }
  // The most held, and pages in flight, at any one moment so far.
  uint64_t mostHeldBytes() const { return mostHeld_; }
  size_t mostPagesInFlight() const { return mostInFlight_; }

 private:
  uint64_t budget_;
  uint64_t held_ = 0;
  size_t inFlight_ = 0;
  uint64_t mostHeld_ = 0;
  size_t mostInFlight_ = 0;
};

}  // namespace printprep
