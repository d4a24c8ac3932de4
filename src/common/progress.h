// The status line: how far the run is, drawn in place on standard error
// while it is a terminal, e.g.
//   printprep: 12/340 pages, 0:07 elapsed, about 3:10 left
// It is drawn without a newline and erased at the end, so the terminal is
// left showing the console lines alone. Where standard output is that same
// terminal, a console line takes the line's row and the line is drawn again
// below it in the same write, so the terminal never shows a moment without
// it; where the console lines go elsewhere, they leave it alone. When
// standard error is not a terminal nothing is ever written to it.
//
// The line is an object that the run's committing thread owns and updates
// when a page is done, never on a clock of its own: a long page leaves the
// line as it was. What is on screen is the terminal's state, shared with
// the console lines (console.h) and the signal handler, so erasing it is a
// free function; it and every method but eraseStatusLineForSignal() belong
// to the one thread that writes the console lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace printprep {

class statusLine {
 public:
  statusLine() = default;
  statusLine(const statusLine&) = delete;
  statusLine& operator=(const statusLine&) = delete;
  ~statusLine() { finish(); }

  // Begins a run over entryCount entries of which only those that
  // isPage(i) holds for are pages (every entry when isPage is empty): the
  // line counts those, and update() is then given entries done, which it
  // turns into pages done. Decides, once per run, whether there is a
  // terminal to draw on (isatty of standard error), and draws the line at
  // once. isPage is asked of every entry once, and only when there is a
  // terminal to draw on, so it costs nothing where no line is drawn. Should
  // memory for that bookkeeping run out, or isPage throw std::bad_alloc,
  // every entry counts as a page.
  void start(size_t entryCount, const std::function<bool(size_t)>& isPage = {});

  // doneEntries of the run's entries are done. Redraws the line, at most
  // four times a second; cheap enough to call after every page.
  void update(size_t doneEntries);

  // Erases the line for good; later updates draw nothing until the next
  // start().
  void finish();

 private:
  void draw(std::chrono::steady_clock::time_point now);

  bool enabled_ = false;  // standard error was a terminal at start()
  size_t total_ = 0;
  size_t done_ = 0;
  // For a run begun with isPage: pagesUpTo_[i] pages among the first i
  // entries. Empty when every entry is a page.
  std::vector<size_t> pagesUpTo_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point lastDraw_;
};

// Erases the line, if one is on screen, so that the next output to the
// terminal starts on an empty row.
void eraseStatusLine();

// What a console line written now to standard output needs around it: where
// standard output is the terminal the line is on, before erases the line's
// row and after draws the line again on the next row, to go out in the same
// write as the console line; both empty otherwise. Allocates nothing; the
// views hold until the line is next drawn or erased.
struct statusAround {
  std::string_view before;
  std::string_view after;
};
statusAround statusAroundConsoleLine();

// eraseStatusLine() for a signal handler on any thread: async-signal-safe,
// one write(2) when a line is on screen, errno kept.
void eraseStatusLineForSignal();

// The line's text: pages done of total, elapsed time and, once a page is
// done and while some are left, the time left at the average pace so far.
std::string statusText(size_t donePages, size_t totalPages, std::chrono::milliseconds elapsed);

// A duration as m:ss, or h:mm:ss from an hour up.
std::string formatDuration(uint64_t seconds);

}  // namespace printprep
