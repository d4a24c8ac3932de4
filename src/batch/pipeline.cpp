#include "batch/pipeline.h"

#include <algorithm>
#include <memory>
#include <new>
#include <variant>

#include "batch/page_board.h"
#include "cleaning/page.h"
#include "common/fs.h"
#include "common/threads.h"

namespace printprep {
namespace {

// What one worker thread is handed.
struct workerSeat {
  pageBoard* board = nullptr;
  const std::vector<std::string>* paths = nullptr;
  unsigned index = 0;
};

// Settles the page at index as outcome with nothing cleaned.
bool settleEmpty(pageBoard& board, size_t index, pageState outcome) {
  std::vector<uint8_t> none;
  return board.apply(&boardState::settle, index, outcome, loadedInput{}, cleanedImage{}, none);
}

// Holding the turn for the page at index: reads its file, waits for room,
// cleans it and settles it. True when the worker is to give its workspace
// back now.
bool cleanTurn(pageBoard& board, unsigned me, size_t index, const std::string& path, workspaceSlot& ws) {
  loadedInput input;
  for (;;) {
    if (!ws) {
      try {
        ws = std::make_unique<cleaningWorkspace>();
      } catch (const std::bad_alloc&) {
        return settleEmpty(board, index, pageState::bookkeepingShort);
      }
    }
    result<loadedInput> loaded = loadInput(path, *ws);
    if (!loaded) {
      // Something that opens but is not a regular file (a link to a
      // folder, a named pipe) is no image when its page is committed either: refused now,
      // never a reason to stop the workers.
      pageState outcome = pageState::unreadable;
      if (loaded.reason<resourceError>() == resourceError::outOfMemory) outcome = pageState::shortOfMemory;
      if (loaded.reason<fileError>() == fileError::notRegular) outcome = pageState::refused;
      return settleEmpty(board, index, outcome);
    }
    const uint64_t estimate = loaded->memoryEstimateBytes;
    if (board.apply(&boardState::tryStart, me, index, estimate, ws->fileBytes.capacity()) == startDecision::started) {
      input = std::move(loaded).value();
      break;
    }
    // Wait with nothing held; the file is read again once the page fits.
    ws.reset();
    board.apply(&boardState::gaveBack, me);
    if (!board.awaitRoom(me, index, estimate)) return false;
  }
  std::variant<cleanedImage, cleaningFailure> prepared = prepareCleaned(*ws);
  cleanedImage cleaned;
  pageState outcome = pageState::refused;
  if (ranOutOfMemory(prepared)) {
    outcome = pageState::shortOfMemory;
  } else if (auto* c = std::get_if<cleanedImage>(&prepared)) {
    outcome = pageState::cleaned;
    cleaned = std::move(*c);
  }
  return board.apply(&boardState::settle, index, outcome, std::move(input), std::move(cleaned), ws->png);
}

void workerLoop(void* arg) {
  const workerSeat& seat = *static_cast<const workerSeat*>(arg);
  pageBoard& board = *seat.board;
  workspaceSlot ws;
  for (;;) {
    const turnOffer turn = board.takeTurn(seat.index);
    if (turn.what == turnOffer::kind::stop) break;
    bool giveBack = turn.what == turnOffer::kind::giveBack;
    if (turn.what == turnOffer::kind::start)
      giveBack = cleanTurn(board, seat.index, turn.index, (*seat.paths)[turn.index], ws);
    if (giveBack) {
      ws.reset();
      board.apply(&boardState::gaveBack, seat.index);
    }
  }
  ws.reset();
  board.apply(&boardState::workerExited, seat.index);
}

// The workers' threads, stopped and joined whenever the committer cleans a
// page alone, and started again after.
class workerPool {
 public:
  workerPool(pageBoard& board, threadStarter& threads, const std::vector<std::string>& paths, unsigned count)
      : board_(board), threads_(threads), seats_(count) {
    for (unsigned i = 0; i < count; ++i) seats_[i] = workerSeat{&board, &paths, i};
  }
  ~workerPool() { (void)stop(); }
  workerPool(const workerPool&) = delete;
  workerPool& operator=(const workerPool&) = delete;

  // Starts the workers in seat order until one cannot be started: that seat
  // and those after it stay empty, as the board takes the missing workers
  // to be the last seats (workersMissing). None once the board ended as
  // stuck. How many started.
  unsigned start() {
    const unsigned count = static_cast<unsigned>(seats_.size());
    if (!board_.apply(&boardState::workersStarting, count)) return 0;
    unsigned started = 0;
    while (started < count && threads_.start(&workerLoop, &seats_[started])) ++started;
    if (started < count) board_.apply(&boardState::workersMissing, count - started);
    mostStarted_ = std::max(mostStarted_, started);
    return started;
  }

  // Every worker ends its page and is joined, their workspaces and stacks
  // going with them, and the spare buffers are freed, also when no worker
  // runs. True when any of that was given back.
  bool stop() {
    const bool freedSpares = board_.apply(&boardState::stopWorkers);
    if (threads_.size() == 0) return freedSpares;
    threads_.joinAll();
    return true;
  }

  bool running() const { return threads_.size() != 0; }
  unsigned mostStarted() const { return mostStarted_; }

 private:
  pageBoard& board_;
  threadStarter& threads_;
  std::vector<workerSeat> seats_;
  unsigned mostStarted_ = 0;
};

// What the committer gives back when memory runs short for the page at
// index: first the workers, stopped and joined, and the spares; then the
// pages cleaned after this one, set aside to be cleaned again.
class committerGiver final : public memoryGiver {
 public:
  committerGiver(pageBoard& board, workerPool& pool, size_t index) : board_(board), pool_(pool), index_(index) {}
  bool giveBack() override {
    if (pool_.stop()) return true;
    if (setAside_) return false;
    setAside_ = true;
    return board_.apply(&boardState::setAsideAfter, index_);
  }

 private:
  pageBoard& board_;
  workerPool& pool_;
  size_t index_;
  bool setAside_ = false;
};

// The page at index cleaned by the committer with every worker stopped and
// the spares freed, as a run on one thread cleans it. The workers stay
// stopped: the committer's loop starts them again before the next page.
void cleanAlone(pageBoard& board, workerPool& pool, size_t index, const std::string& path, pageSink* pages,
                batchStats* stats) {
  (void)pool.stop();
  if (stats != nullptr) ++stats->pagesCleanedAlone;
  committerGiver giver(board, pool, index);
  workspaceSlot ws;
  (void)hdImageNormal3(path, ws, pages, &giver);
}

void commitInOrder(pageBoard& board, workerPool& pool, const std::vector<std::string>& paths, pageSink* pages,
                   statusLine& progress, batchStats* stats) {
  for (size_t i = 0; i < paths.size(); ++i) {
    // The one place the workers start again, after a page that stopped
    // them: cleaned alone, or written with what they held given back.
    if (!pool.running()) (void)pool.start();
    settledPage p;
    const bool settled = board.awaitPage(i, &p);
    if (settled && p.state == pageState::cleaned && inputUnchanged(paths[i], p.input)) {
      committerGiver giver(board, pool, i);
      (void)commitCleaned(p.input.outputPath, p.cleaned, p.png, pages, &giver);
      board.apply(&boardState::recycle, p.png);
    } else {
      board.apply(&boardState::drop,
                  p.png);  // freed before the alone cleaning, which is to have the room of one thread
      // Cleaned again alone: no worker is left to clean it, its file
      // changed since it was read (an earlier page of this run may have
      // written it: a link into the folder's own gray3), it could not be
      // read then, or memory ran short for it.
      // A file that still does not open as a regular file is skipped here
      // too by a run on one thread.
      const bool skip = settled && (p.state == pageState::refused ||
                                    (p.state == pageState::unreadable && !opensAsRegularFile(paths[i])));
      if (!skip) cleanAlone(board, pool, i, paths[i], pages, stats);
    }
    progress.update(i + 1);
  }
}

}  // namespace

bool runPipeline(const std::vector<std::string>& paths, unsigned workerCount, uint64_t budgetBytes,
                 threadStarter* threads, pageSink* pages, statusLine& progress, batchStats* stats) {
  std::unique_ptr<threadGroup> ownThreads;
  std::unique_ptr<pageBoard> board;
  std::unique_ptr<workerPool> pool;
  try {
    if (threads == nullptr) {
      ownThreads = std::make_unique<threadGroup>(workerCount, kWorkerStackBytes);
      threads = ownThreads.get();
    }
    board = std::make_unique<pageBoard>(paths.size(), workerCount, budgetBytes);
    board->apply(&boardState::reserveOutputPaths, paths);
    pool = std::make_unique<workerPool>(*board, *threads, paths, workerCount);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (pool->start() == 0) return false;
  if (stats != nullptr) *stats = batchStats{};
  commitInOrder(*board, *pool, paths, pages, progress, stats);
  board->apply(&boardState::stop);
  (void)pool->stop();
  if (stats != nullptr) {
    stats->workersStarted = pool->mostStarted();
    stats->mostPagesInFlight = board->apply(&boardState::mostPagesInFlight);
    stats->mostMemoryCharged = board->apply(&boardState::mostMemoryCharged);
    stats->boardStuck = board->apply(&boardState::endedStuck);
  }
  return true;
}

}  // namespace printprep
