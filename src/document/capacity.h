// Capacity made in a vector before it changes, so that an operation can
// get all its memory first and then change things without anything left
// that can fail.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace printprep {

// Makes v's capacity hold more elements than it holds, growing it at least
// twofold when it must grow, so that doing so before every addition stays
// linear. Throws std::bad_alloc, leaving v unchanged, when memory runs out;
// afterwards, adding up to more elements takes no memory for the vector
// itself.
template <typename T>
void growCapacity(std::vector<T>& v, size_t more) {
  if (v.capacity() - v.size() >= more) return;
  v.reserve(std::max(v.size() + more, 2 * v.capacity()));
}

}  // namespace printprep
