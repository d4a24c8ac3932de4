#include "common/progress.h"

#include <sys/stat.h>
#include <unistd.h>
#if __has_include(<sys/ioctl.h>)
#include <sys/ioctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <new>
#include <string_view>
#include <vector>

#include "common/console.h"
#include "common/fs.h"

namespace printprep {
namespace {

using steadyClock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kRedrawInterval{250};

// Erase to the end of the row (ECMA-48 EL); after a carriage return, the
// whole row.
constexpr std::string_view kEraseToEnd = "\033[K";
constexpr char kErase[] = "\r\033[K";
constexpr size_t kEraseSize = sizeof kErase - 1;

// Whether a status line is on screen. The signal handler reads it, so it is
// set before a line is written and cleared only after it is erased: a
// handler that finds it clear never leaves a line behind.
volatile sig_atomic_t gShown = 0;

// Whether standard output is the terminal the line is drawn on, so that a
// console line lands on the line's row. Decided at start().
bool gLinesOnItsTerminal = false;

// The bytes that drew the line last: carriage return, the text, erase to
// the end of the row. A console line on the same terminal draws them again
// below itself. The text is ASCII and a few dozen columns; longer is cut.
constexpr size_t kMaxDrawnBytes = 256;
char gDrawn[kMaxDrawnBytes];
size_t gDrawnSize = 0;

// Whether standard output and standard error are one terminal: the same
// character device, whichever descriptors name it.
bool outputSharesTheTerminal() {
  if (::isatty(STDOUT_FILENO) != 1) return false;
  struct stat out {};
  struct stat err {};
  if (::fstat(STDOUT_FILENO, &out) != 0 || ::fstat(STDERR_FILENO, &err) != 0) return false;
  return S_ISCHR(out.st_mode) && S_ISCHR(err.st_mode) && out.st_rdev == err.st_rdev;
}

// Columns of the terminal on standard error; 0 when unknown.
size_t terminalColumns() {
#if defined(TIOCGWINSZ)
  struct winsize size {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0) return size.ws_col;
#endif
  return 0;
}

}  // namespace

// The text is built on the heap; without memory for it this redraw is left
// out and the next update tries again.
void statusLine::draw(steadyClock::time_point now) {
  try {
    std::string text = statusText(done_, total_, std::chrono::duration_cast<std::chrono::milliseconds>(now - started_));
    // A line as wide as the terminal wraps, or leaves the cursor past the
    // last column, and the erase would clear only the last row: keep it one
    // column short. The text is ASCII, one column per byte.
    const size_t columns = terminalColumns();
    if (columns > 0) text.resize(std::min(text.size(), columns - 1));
    text.resize(std::min(text.size(), kMaxDrawnBytes - 1 - kEraseToEnd.size()));
    gDrawn[0] = '\r';
    char* end = std::copy(text.begin(), text.end(), gDrawn + 1);
    end = std::copy(kEraseToEnd.begin(), kEraseToEnd.end(), end);
    gDrawnSize = static_cast<size_t>(end - gDrawn);
    gShown = 1;
    if (!writeFully(STDERR_FILENO, std::string_view(gDrawn, gDrawnSize))) {
      // The terminal is gone (hung up, revoked): stop drawing.
      enabled_ = false;
      gShown = 0;
    }
    lastDraw_ = now;
  } catch (const std::bad_alloc&) {
  }
}

void statusLine::start(size_t entryCount, const std::function<bool(size_t)>& isPage) {
  eraseStatusLine();
  enabled_ = ::isatty(STDERR_FILENO) == 1;
  gLinesOnItsTerminal = enabled_ && outputSharesTheTerminal();
  total_ = entryCount;
  done_ = 0;
  pagesUpTo_.clear();
  if (enabled_ && isPage) {
    try {
      std::vector<size_t> pagesUpTo;
      pagesUpTo.reserve(entryCount + 1);
      pagesUpTo.push_back(0);
      for (size_t i = 0; i < entryCount; ++i) pagesUpTo.push_back(pagesUpTo.back() + (isPage(i) ? 1 : 0));
      total_ = pagesUpTo.back();
      pagesUpTo_ = std::move(pagesUpTo);
    } catch (const std::bad_alloc&) {
      // Every entry counts as a page, as the line counted before.
    }
  }
  started_ = steadyClock::now();
  if (enabled_) draw(started_);
}

void statusLine::update(size_t doneEntries) {
  if (!enabled_) return;
  done_ = pagesUpTo_.empty() ? doneEntries : pagesUpTo_[std::min(doneEntries, pagesUpTo_.size() - 1)];
  const steadyClock::time_point now = steadyClock::now();
  if (gShown != 0 && now - lastDraw_ < kRedrawInterval) return;
  draw(now);
}

void statusLine::finish() {
  if (!enabled_) return;
  eraseStatusLine();
  enabled_ = false;
  gLinesOnItsTerminal = false;
}

void eraseStatusLine() {
  if (gShown == 0) return;
  writeFully(STDERR_FILENO, std::string_view(kErase, kEraseSize));
  gShown = 0;
}

statusAround statusAroundConsoleLine() {
  if (gShown == 0 || !gLinesOnItsTerminal) return {};
  return {std::string_view(kErase, kEraseSize), std::string_view(gDrawn, gDrawnSize)};
}

void eraseStatusLineForSignal() {
  if (gShown == 0) return;
  const int savedErrno = errno;
  // One try: a partial or failed write is not worth looping over in a
  // handler, and the process is about to end.
  const ssize_t ignored = ::write(STDERR_FILENO, kErase, kEraseSize);
  static_cast<void>(ignored);
  errno = savedErrno;
}

std::string statusText(size_t donePages, size_t totalPages, std::chrono::milliseconds elapsed) {
  const size_t done = std::min(donePages, totalPages);
  const uint64_t elapsedMs = elapsed.count() > 0 ? static_cast<uint64_t>(elapsed.count()) : 0;
  std::string text = "printprep: " + std::to_string(done) + "/" + std::to_string(totalPages) + " pages, " +
                     formatDuration(elapsedMs / 1000) + " elapsed";
  if (done > 0 && done < totalPages) {
    // In floating point: elapsed milliseconds times pages left can exceed
    // 64 bits on absurd inputs, and the estimate is rough anyway.
    const double leftMs =
        static_cast<double>(elapsedMs) / static_cast<double>(done) * static_cast<double>(totalPages - done);
    const double leftSeconds = std::min(leftMs / 1000.0 + 0.5, 1e15);
    text += ", about " + formatDuration(static_cast<uint64_t>(leftSeconds)) + " left";
  }
  return text;
}

std::string formatDuration(uint64_t seconds) {
  const unsigned long long hours = seconds / 3600;
  const unsigned minutes = static_cast<unsigned>(seconds / 60 % 60);
  const unsigned secs = static_cast<unsigned>(seconds % 60);
  char text[48];
  if (hours > 0) {
    std::snprintf(text, sizeof text, "%llu:%02u:%02u", hours, minutes, secs);
  } else {
    std::snprintf(text, sizeof text, "%u:%02u", minutes, secs);
  }
  return text;
}

}  // namespace printprep
