// The status line: how far the run is, drawn in place on standard error
// while it is a terminal, e.g.
//   printprep: 12/340 pages, 0:07 elapsed, about 3:10 left
// It is drawn without a newline and erased before every console line and at
// the end, so the terminal is left showing the console lines alone. When
// standard error is not a terminal nothing is ever written to it.
//
// All functions but eraseStatusLineForSignal() belong to one thread, the one
// that writes the console lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace printprep {

// Begins a run of totalPages pages and draws the line at once. Decides, once
// per run, whether there is a terminal to draw on (isatty of standard error).
void statusStart(size_t totalPages);

// Begins a run over entryCount entries of which only those that isPage(i)
// holds for are pages (every entry when isPage is empty): the line counts those, and statusUpdate() is then
// given entries done, which it turns into pages done. isPage is asked of
// every entry once, and only when there is a terminal to draw on, so it
// costs nothing where no line is drawn. Should memory for that bookkeeping
// run out, or isPage throw std::bad_alloc, every entry counts as a page.
void statusStart(size_t entryCount, const std::function<bool(size_t)>& isPage);

// donePages of the run's pages are done (entries done, for a run begun with
// isPage). Redraws the line, at most four times a second while it is on
// screen, at once after a console line has erased it; cheap enough to call
// after every page.
void statusUpdate(size_t donePages);

// Erases the line for good; later updates draw nothing until the next
// statusStart().
void statusFinish();

// Erases the line, if one is on screen, so that the next output to the
// terminal starts on an empty row. consoleLine() calls it.
void eraseStatusLine();

// eraseStatusLine() for a signal handler on any thread: async-signal-safe,
// one write(2) when a line is on screen, errno kept.
void eraseStatusLineForSignal();

// The line's text: pages done of total, elapsed time and, once a page is
// done and while some are left, the time left at the average pace so far.
std::string statusText(size_t donePages, size_t totalPages, std::chrono::milliseconds elapsed);

// A duration as m:ss, or h:mm:ss from an hour up.
std::string formatDuration(uint64_t seconds);

}  // namespace printprep
