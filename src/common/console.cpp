#include "common/console.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace printprep {

bool consoleLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  // One write per line, unbuffered, so lines reach a pipe or a file whole
  // and in order even if the process is killed right after.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace printprep
