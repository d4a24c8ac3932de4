// Console lines: every message of the tool goes to standard output as one
// UTF-8 line, written whole the moment it arises.
#pragma once

#include <initializer_list>
#include <string_view>

namespace printprep {

// Writes text plus "\n" to standard output with one write (retried on
// partial writes and EINTR). Returns false when standard output cannot take
// it (closed, a broken pipe, a full disk); callers carry on regardless.
// Needs no memory from the heap, so a line can tell that memory ran out.
bool consoleLine(std::string_view text) noexcept;

// The line made of pieces, one after another with nothing between them
// (at most kMaxLinePieces), written as consoleLine writes one text: no
// piece is copied and nothing is allocated.
inline constexpr size_t kMaxLinePieces = 7;
bool consoleLine(std::initializer_list<std::string_view> pieces) noexcept;

}  // namespace printprep
