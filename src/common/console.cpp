#include "common/console.h"

#include <unistd.h>

#include <string>

#include "common/fs.h"
#include "common/progress.h"

namespace printprep {

bool consoleLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  // The status line shares the terminal: erased first, so the line starts
  // on an empty row; the next status update draws it again below.
  eraseStatusLine();
  // One write per line, unbuffered, so lines reach a pipe or a file whole
  // and in order even if the process is killed right after.
  return writeFully(STDOUT_FILENO, line);
}

}  // namespace printprep
