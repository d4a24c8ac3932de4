#include "common/progress.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/console.h"
#include "common/fs.h"
#include "testkit.h"

namespace printprep {
namespace {

using std::chrono::milliseconds;
using testkit::openPty;
using testkit::pty;
using testkit::readTerminal;
using testkit::screenAfter;

TEST(StatusText, FormatsDurations) {
  const struct {
    uint64_t seconds;
    const char* want;
  } cases[] = {
      {0, "0:00"},     {9, "0:09"},       {59, "0:59"},      {60, "1:00"},        {754, "12:34"},
      {3599, "59:59"}, {3600, "1:00:00"}, {3661, "1:01:01"}, {36000, "10:00:00"}, {360000, "100:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.seconds), c.want) << c.seconds;
}

TEST(StatusText, EstimatesFromTheAveragePageOnceOneIsDone) {
  const struct {
    size_t done;
    size_t total;
    milliseconds elapsed;
    const char* want;
  } cases[] = {
      {0, 340, milliseconds(0), "printprep: 0/340 pages, 0:00 elapsed"},
      {0, 340, milliseconds(5000), "printprep: 0/340 pages, 0:05 elapsed"},
      // 7 s for 12 pages: 328 more take 191.3 s.
      {12, 340, milliseconds(7000), "printprep: 12/340 pages, 0:07 elapsed, about 3:11 left"},
      // Elapsed time is cut to the second, the estimate rounded.
      {1, 2, milliseconds(1999), "printprep: 1/2 pages, 0:01 elapsed, about 0:02 left"},
      {1, 3, milliseconds(3600000), "printprep: 1/3 pages, 1:00:00 elapsed, about 2:00:00 left"},
      {340, 340, milliseconds(65000), "printprep: 340/340 pages, 1:05 elapsed"},
      {400, 340, milliseconds(65000), "printprep: 340/340 pages, 1:05 elapsed"},
      {0, 0, milliseconds(10), "printprep: 0/0 pages, 0:00 elapsed"},
      {1, 2, milliseconds(-5), "printprep: 1/2 pages, 0:00 elapsed, about 0:00 left"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(statusText(c.done, c.total, c.elapsed), c.want) << c.done << "/" << c.total << " " << c.elapsed.count();
  }
}

struct fdPair {
  int read = -1;
  int write = -1;
};

fdPair makePipe() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::pipe(fds), 0);
  return {fds[0], fds[1]};
}

std::string readToEnd(int fd) {
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  return text;
}

// Runs body in a child whose standard error is fd and whose standard output
// is out; returns the child's wait status.
template <typename Body>
int inChild(int errFd, int outFd, Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::dup2(errFd, STDERR_FILENO) < 0 || ::dup2(outFd, STDOUT_FILENO) < 0) ::_exit(120);
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// A short run as the committer makes it: pages done, a console line per
// page, then the end.
void typicalRun() {
  statusLine line;
  line.start(3);
  line.update(1);
  consoleLine("first");
  line.update(2);
  consoleLine("second");
  line.update(3);
  line.finish();
}

// Where the console lines share the terminal, each takes the line's row and
// the line is drawn again below it; where they go elsewhere, the line is
// left alone until the end. Updates within a quarter of a second draw
// nothing new.
TEST(StatusLine, DrawnOnATerminalAndKeptThroughConsoleLines) {
  // A console line is what a handler of std::bad_alloc writes.
  static_assert(noexcept(consoleLine(std::string_view())));
  static_assert(noexcept(consoleLine({std::string_view(), std::string_view()})));
  const std::string drawn = "\rprintprep: 0/3 pages, 0:00 elapsed\033[K";
  const struct {
    const char* name;
    bool stdoutOnTerminal;
    std::string terminal;             // every byte the terminal gets
    std::vector<std::string> screen;  // what it shows at the end
    const char* pipeText;             // standard output when it is a pipe
  } cases[] = {
      {"standard output on the same terminal",
       true,
       drawn + "\r\033[Kfirst\r\n" + drawn + "\r\033[Ksecond\r\n" + drawn + "\r\033[K",
       {"first", "second"},
       ""},
      {"standard output to a pipe", false, drawn + "\r\033[K", {}, "first\nsecond\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pty p = openPty(80);
    ASSERT_GE(p.slave, 0) << "no pseudo-terminal";
    const fdPair out = makePipe();
    const int status = inChild(p.slave, c.stdoutOnTerminal ? p.slave : out.write, typicalRun);
    ::close(out.write);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string terminal = readTerminal(p);
    EXPECT_EQ(readToEnd(out.read), c.pipeText);
    EXPECT_EQ(terminal, c.terminal);
    std::string problem;
    EXPECT_EQ(screenAfter(terminal, 80, &problem), c.screen) << terminal;
    EXPECT_EQ(problem, "");
    for (const int fd : {p.master, p.slave, out.read}) ::close(fd);
  }
}

// Over entries of which only some are pages, the line counts pages: of the
// entries 0 to 5, those at even places are pages, so after four entries two
// pages are done of three. Not a terminal: the question is never asked.
TEST(StatusLine, CountsThePagesAmongTheEntries) {
  const pty p = openPty(80);
  ASSERT_GE(p.slave, 0) << "no pseudo-terminal";
  const fdPair out = makePipe();
  const int status = inChild(p.slave, out.write, [] {
    statusLine line;
    line.start(6, [](size_t i) { return i % 2 == 0; });
    consoleLine("line");
    // Past the quarter of a second, so that the update draws.
    std::this_thread::sleep_for(std::chrono::milliseconds(260));
    line.update(4);
    line.finish();
  });
  ::close(out.write);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string terminal = readTerminal(p);
  EXPECT_NE(terminal.find("\rprintprep: 0/3 pages, 0:00 elapsed\033[K"), std::string::npos) << terminal;
  EXPECT_NE(terminal.find("\rprintprep: 2/3 pages"), std::string::npos) << terminal;
  EXPECT_EQ(terminal.find("/6 pages"), std::string::npos) << terminal;
  for (const int fd : {p.master, p.slave, out.read}) ::close(fd);

  // Without a terminal nothing is drawn, and no entry is looked at.
  const fdPair err = makePipe();
  const int quiet = inChild(err.write, err.write, [] {
    statusLine line;
    line.start(6, [](size_t) -> bool { ::_exit(3); });
    line.finish();
  });
  ::close(err.write);
  EXPECT_TRUE(WIFEXITED(quiet) && WEXITSTATUS(quiet) == 0) << quiet;
  EXPECT_EQ(readToEnd(err.read), "");
  ::close(err.read);
}

TEST(StatusLine, NeverWiderThanTheTerminal) {
  const pty p = openPty(20);
  ASSERT_GE(p.slave, 0) << "no pseudo-terminal";
  const int status = inChild(p.slave, p.slave, typicalRun);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string terminal = readTerminal(p);
  EXPECT_NE(terminal.find("\rprintprep: 0/3 page\033[K"), std::string::npos) << terminal;
  std::string problem;
  const std::vector<std::string> want = {"first", "second"};
  EXPECT_EQ(screenAfter(terminal, 20, &problem), want) << terminal;
  EXPECT_EQ(problem, "");
  ::close(p.master);
  ::close(p.slave);
}

TEST(StatusLine, ErasedByTheInterruptHandler) {
  const pty p = openPty(80);
  ASSERT_GE(p.slave, 0) << "no pseudo-terminal";
  const int devNull = ::open("/dev/null", O_WRONLY);
  const int status = inChild(p.slave, devNull, [] {
    // The handler stays away from signals ignored at start; this one must
    // not be, whatever the test runner inherited.
    ::signal(SIGTERM, SIG_DFL);
    installInterruptCleanup();
    statusLine line;
    line.start(2);
    line.update(1);
    ::raise(SIGTERM);
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  const std::string terminal = readTerminal(p);
  EXPECT_NE(terminal.find("printprep: 0/2 pages"), std::string::npos) << terminal;
  std::string problem;
  EXPECT_EQ(screenAfter(terminal, 80, &problem), std::vector<std::string>{}) << terminal;
  EXPECT_EQ(problem, "");
  for (const int fd : {p.master, p.slave, devNull}) ::close(fd);
}

TEST(StatusLine, SilentWhenStandardErrorIsNotATerminal) {
  const fdPair err = makePipe();
  const fdPair out = makePipe();
  const int status = inChild(err.write, out.write, [] {
    typicalRun();
    // Not even the signal path writes.
    statusLine line;
    line.start(2);
    line.update(1);
    eraseStatusLineForSignal();
    eraseStatusLine();
  });
  ::close(err.write);
  ::close(out.write);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(readToEnd(err.read), "");
  EXPECT_EQ(readToEnd(out.read), "first\nsecond\n");
  ::close(err.read);
  ::close(out.read);
}

}  // namespace
}  // namespace printprep
