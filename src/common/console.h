// Console lines: every message of the tool goes to standard output as one
// UTF-8 line, written whole the moment it arises.
#pragma once

#include <string_view>

namespace printprep {

// Writes text plus "\n" to standard output with one write (retried on
// partial writes and EINTR). Returns false when standard output cannot take
// it (closed, a broken pipe, a full disk); callers carry on regardless.
bool consoleLine(std::string_view text);

}  // namespace printprep
