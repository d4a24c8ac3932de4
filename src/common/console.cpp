#include "common/console.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "common/fs.h"
#include "common/progress.h"

namespace printprep {

namespace {

// Writes the pieces in order with writev, retrying partial writes and EINTR.
bool writeAllPieces(int fd, iovec* pieces, size_t count) {
  while (count > 0) {
    const ssize_t n = ::writev(fd, pieces, static_cast<int>(count));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t written = static_cast<size_t>(n);
    while (count > 0 && written >= pieces->iov_len) {
      written -= pieces->iov_len;
      ++pieces;
      --count;
    }
    if (count > 0) {
      pieces->iov_base = static_cast<char*>(pieces->iov_base) + written;
      pieces->iov_len -= written;
    }
  }
  return true;
}

}  // namespace

bool consoleLine(std::string_view text) noexcept { return consoleLine({text}); }

bool consoleLine(std::initializer_list<std::string_view> pieces) noexcept {
  // The status line shares the terminal when standard output is on it: the
  // line's row is erased, the console line written there, and the status
  // line drawn again on the next row, all in the one write, so the terminal
  // never shows a moment without it.
  const statusAround around = statusAroundConsoleLine();
  iovec vec[kMaxLinePieces + 3];
  size_t count = 0;
  const auto add = [&](std::string_view piece) {
    if (!piece.empty()) vec[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};
  };
  add(around.before);
  size_t taken = 0;
  for (const std::string_view piece : pieces) {
    if (taken++ == kMaxLinePieces) break;
    add(piece);
  }
  add("\n");
  add(around.after);
  // One write per line, unbuffered, so lines reach a pipe or a file whole
  // and in order even if the process is killed right after.
  return writeAllPieces(STDOUT_FILENO, vec, count);
}

}  // namespace printprep
