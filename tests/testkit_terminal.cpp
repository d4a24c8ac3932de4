// The test kit's terminal: a pseudo-terminal for the tool to write to, and
// what a terminal shows after the bytes written to it.
#include "testkit.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace testkit {

std::vector<std::string> screenAfter(const std::string& output, size_t columns, std::string* problem) {
  std::vector<std::string> rows(1);
  size_t row = 0;
  size_t col = 0;
  for (size_t i = 0; i < output.size(); ++i) {
    const char c = output[i];
    if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      if (++row == rows.size()) rows.emplace_back();
    } else if (c == '\033') {
      if (output.compare(i, 3, "\033[K") != 0) {
        *problem = "unexpected escape sequence at byte " + std::to_string(i);
        return rows;
      }
      if (rows[row].size() > col) rows[row].resize(col);
      i += 2;
    } else {
      if (col >= columns) *problem = "a write past the last column at byte " + std::to_string(i);
      if (rows[row].size() <= col) rows[row].resize(col + 1, ' ');
      rows[row][col++] = c;
    }
  }
  while (!rows.empty() && rows.back().find_first_not_of(' ') == std::string::npos) rows.pop_back();
  return rows;
}

pty openPty(unsigned short columns) {
  pty p;
  p.master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (p.master < 0 || ::grantpt(p.master) != 0 || ::unlockpt(p.master) != 0) return p;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the tests open their terminals from one thread
  const char* name = ::ptsname(p.master);
  if (name == nullptr) return p;
  p.slave = ::open(name, O_RDWR | O_NOCTTY);
  struct winsize size {};
  size.ws_row = 24;
  size.ws_col = columns;
  ::ioctl(p.master, TIOCSWINSZ, &size);
  return p;
}

// Marks the end of what the child wrote to the terminal. The test writes it
// through the slave side once the child has ended, so it arrives after all
// of the child's output, whatever the terminal driver buffers.
constexpr char kEndMark[] = "\x02end\x03";

// Everything written to the terminal until the end mark, read from the
// master side. The poll bound only keeps a broken test from hanging.
std::string readTerminal(const pty& p) {
  const std::string mark = kEndMark;
  EXPECT_EQ(::write(p.slave, mark.data(), mark.size()), static_cast<ssize_t>(mark.size()));
  std::string out;
  for (;;) {
    const size_t at = out.find(mark);
    if (at != std::string::npos) return out.substr(0, at);
    pollfd pfd{p.master, POLLIN, 0};
    if (::poll(&pfd, 1, 30000) <= 0) {
      ADD_FAILURE() << "no end mark from the terminal";
      return out;
    }
    char chunk[4096];
    const ssize_t n = ::read(p.master, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "terminal closed before the end mark";
      return out;
    }
    out.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace testkit
