// One large byte buffer shared by two passes that never run at once: the PNG
// decoder's inflated rows and the PNG encoder's filtered rows. Both are
// about 3 bytes per pixel of a page, so sharing them keeps one such buffer
// in memory instead of two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace printprep {

// The first size bytes of the buffer, kept from one call to the next at the
// largest size asked for. Its contents are whatever the last user left: the
// caller writes every byte before reading it. A span from an earlier call is
// invalid after this one. Throws std::bad_alloc when it cannot grow.
std::span<uint8_t> rowScratch(size_t size);

// Frees the buffer.
void releaseRowScratch();

}  // namespace printprep
