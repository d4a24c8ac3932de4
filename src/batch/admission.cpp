#include "batch/admission.h"

#include <algorithm>

namespace printprep {

void admission::hold(uint64_t bytes) {
  held_ = bytes > UINT64_MAX - held_ ? UINT64_MAX : held_ + bytes;
  mostHeld_ = std::max(mostHeld_, held_);
}

void admission::release(uint64_t bytes) { held_ -= std::min(held_, bytes); }

void admission::pageStarted() {
  ++inFlight_;
  mostInFlight_ = std::max(mostInFlight_, inFlight_);
}

void admission::pageEnded() {
  if (inFlight_ > 0) --inFlight_;
}

bool admission::mayStart(uint64_t needBytes, uint64_t ownBytes) const {
  const uint64_t own = std::min(ownBytes, held_);
  const uint64_t others = held_ - own;
  if (inFlight_ == 0 && others == 0) return true;  // alone
  const uint64_t need = std::max(needBytes, own);
  return need <= budget_ && others <= budget_ - need;
}

}  // namespace printprep
