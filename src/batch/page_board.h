// The board of a pipeline run: every page's state, the turn to start, the
// memory held and the spare buffers, shared by the workers, which clean
// pages, and the committer, which writes them in listing order.
//
// Its rules are boardState, a plain record with one method per transition
// and no threads or locks, so that they can be tested as a table; each
// transition says which threads it lets go on (wakes). pageBoard puts them
// under one mutex and wakes exactly those threads, each of which waits on
// a condition variable of its own.
//
// The protocol:
// - Pages start in listing order. One worker at a time holds the turn to
//   start: it reads the page's file (only then, so no file is held before
//   the page may start) and starts the page once admission (admission.h)
//   lets it, which passes the turn on. A page that does not fit waits with
//   nothing held, while the others give back what they hold, and reads its
//   file again once it may start; its worker, the turn holder, is then the
//   room waiter, the one worker that waits for memory (awaitRoom).
// - A worker settles its page: cleaned (its PNG bytes held until written),
//   refused, or one for the committer to clean again when it comes to it
//   (its file could not be read yet, memory ran short for it beside the
//   others, or for its worker's bookkeeping).
// - The committer takes the pages in listing order. A page it must clean
//   again, or that no worker is left to clean, it cleans alone: the workers
//   stop and are joined first and the spares are freed, so that it has the
//   memory of a process of one thread. A page it takes, to write or to
//   clean alone, is never started again. If memory runs short even then,
//   the pages cleaned after it are set aside (their bytes given back, to
//   be cleaned again), and it tries once more.
//
// Every thread that waits has a transition of another that wakes it
// (brokenRule says which rule would not hold). Should the board ever find
// a thread about to wait with nothing able to wake it, it does not hang:
// it ends as stuck, the workers stop for good and the committer cleans
// every page left alone, as one thread would.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "batch/admission.h"
#include "cleaning/clean.h"
#include "cleaning/page.h"
#include "common/scope.h"

namespace printprep {

enum class pageState : uint8_t {
  waiting,           // not started: its turn has not come, or it was set aside
  starting,          // the worker holding the turn reads it and asks for room
  cleaning,          // admitted; its worker cleans it
  cleaned,           // its PNG bytes wait to be written
  refused,           // no image to clean: skipped without a message
  unreadable,        // its file could not be read before the committer came to it
  shortOfMemory,     // memory ran short for it beside the other pages
  bookkeepingShort,  // memory ran short for its worker's workspace
  taken,             // the committer has it
};

// Whether a page has an outcome for the committer to take.
inline bool isSettled(pageState s) {
  switch (s) {
    case pageState::cleaned:
    case pageState::refused:
    case pageState::unreadable:
    case pageState::shortOfMemory:
    case pageState::bookkeepingShort: return true;
    case pageState::waiting:
    case pageState::starting:
    case pageState::cleaning:
    case pageState::taken: return false;
  }
  return false;
}

// A settled page as the committer takes it.
struct settledPage {
  pageState state = pageState::waiting;
  loadedInput input;
  cleanedImage cleaned;
  std::vector<uint8_t> png;
};

// What a worker that asks for the turn is to do.
struct turnOffer {
  enum class kind {
    wait,      // nothing yet
    start,     // it holds the turn for page `index`
    giveBack,  // memory is wanted: give the workspace back (gaveBack)
    stop,      // the run is over, or the committer cleans alone
  };
  kind what = kind::wait;
  size_t index = 0;
};

// What the worker holding the turn learns when it asks to start its page.
enum class startDecision {
  started,  // the page is admitted and the turn passed on
  noRoom,   // give the workspace back, then wait for room (awaitRoom)
};

// What the worker waiting for room learns.
enum class roomOffer {
  wait,  // not yet
  go,    // read the file again and ask to start
  stop,  // the run is over, or the committer cleans alone: the page waits
};

// The committer's view of the page it waits for.
enum class commitOffer {
  wait,        // not settled yet
  settled,     // take it (take())
  cleanAlone,  // no worker runs: clean it alone
};

class boardState {
 public:
  boardState(size_t pageCount, unsigned workerCount, uint64_t budgetBytes);
  // Before any worker starts: each page's slot gets room for its cleaned
  // file's path, so that settling a page copies the worker's path into it
  // rather than handing the committer a block the worker made. Throws
  // std::bad_alloc.
  void reserveOutputPaths(const std::vector<std::string>& inputPaths);

  // Workers.
  turnOffer takeTurn(unsigned worker);
  void gaveBack(unsigned worker);
  // The spares are freed when the page must wait for room.
  startDecision tryStart(unsigned worker, size_t index, uint64_t estimateBytes, uint64_t fileBytes);
  roomOffer awaitRoom(unsigned worker, size_t index, uint64_t estimateBytes);
  // The page's outcome; for a cleaned page, input, cleaned and png move in
  // (the cleaned file's path copied into the slot's room for it where it
  // fits: reserveOutputPaths), and png gets a spare buffer back when there
  // is one. Allocates nothing. True when its
  // worker is to give its workspace back now (gaveBack).
  bool settle(size_t index, pageState outcome, loadedInput&& input, cleanedImage&& cleaned, std::vector<uint8_t>& png);
  void workerExited(unsigned worker);

  // The committer, which takes the pages in listing order. cleanAlone
  // takes the page too: the committer cleans it alone, and no worker will
  // start it.
  commitOffer awaitPage(size_t index);
  // The settled page, its PNG bytes still charged while in the
  // committer's hand (recycle or drop gives them back).
  settledPage take(size_t index);
  // The page in hand was written: its buffer is kept as a spare (charged)
  // for a later page when a worker runs to use it and no page waits for
  // memory, or left in png to be freed by the caller.
  void recycle(std::vector<uint8_t>& png);
  // The page in hand is to be cleaned again: its bytes are freed.
  void drop(std::vector<uint8_t>& png);
  // The workers are to stop and the spares are freed, whether or not any
  // worker runs: before the committer cleans a page alone, when memory runs
  // short for a page it writes, and at the end of the run. True when there
  // were spares to free.
  bool stopWorkers();
  // With no worker running: every page settled after index goes back to
  // waiting, its bytes freed, and the next page to start is the one after
  // index. True when any page was set aside.
  bool setAsideAfter(size_t index);
  // workerCount workers are about to start, at the start of the run or
  // again after they were stopped, of which `missing` could then not be
  // started (workersMissing). False, with none to run, once the board ended
  // as stuck.
  bool workersStarting(unsigned workerCount);
  void workersMissing(unsigned missing);
  void stop();

  // Who the last transitions let go on, cleared as read.
  bool takeCommitterWake();
  bool takeWorkerWake(unsigned worker);

  pageState stateOf(size_t index) const { return pages_[index].state; }
  size_t nextStart() const { return nextStart_; }
  bool roomWanted() const { return roomWanted_; }
  uint64_t chargeOf(unsigned worker) const { return workers_[worker].charge; }
  size_t spareCount() const { return spares_.size(); }
  const admission& charges() const { return admission_; }
  size_t mostPagesInFlight() const { return admission_.mostPagesInFlight(); }
  uint64_t mostMemoryCharged() const { return admission_.mostHeldBytes(); }
  // Whether the board ever found a thread about to wait for good.
  bool endedStuck() const { return stuck_; }

  // The first of the board's rules that does not hold, or null: every
  // charged byte is a worker's, a spare's, a settled page's not yet taken
  // or the page's in the committer's hand; the taken pages are the first
  // ones, and the turn names the first page not started; every thread
  // that waits has a transition that can wake it. Allocates nothing.
  const char* brokenRule() const;

 private:
  struct workerRecord {
    uint64_t charge = 0;  // bytes charged for its workspace
    bool running = true;  // started, and not yet exited
    bool idle = false;    // waits for the turn, not woken since
    bool wake = false;    // to be notified
  };
  static constexpr unsigned kNobody = ~0u;

  void passTurn();
  void setCharge(unsigned worker, uint64_t bytes);
  void dropSpares();
  void wakeWorker(unsigned worker);
  void wakeRoomWaiter();
  void wakeCommitter();
  bool workersStop() const { return alone_ || stopping_ || stuck_; }
  const char* brokenCharge() const;
  const char* brokenOrder() const;
  // The rules of the waits alone, in time of the workers' count.
  const char* brokenWait() const;
  const char* brokenRoomWait() const;
  const char* brokenCommitterWait() const;
  // Before a thread waits: if nothing could wake some waiting thread, the
  // board ends as stuck rather than hang.
  void endIfStuck();

  std::vector<settledPage> pages_;
  std::vector<workerRecord> workers_;
  admission admission_;
  std::vector<std::vector<uint8_t>> spares_;  // written pages' buffers, charged
  size_t nextStart_ = 0;                      // the page whose turn it is to start
  size_t committed_ = 0;                      // pages the committer has taken
  uint64_t inHandBytes_ = 0;                  // charged for the page the committer took
  uint64_t roomEstimate_ = 0;                 // of the page waiting for room
  unsigned turnHolder_ = kNobody;             // the worker holding the turn
  unsigned running_ = 0;                      // workers not yet exited
  size_t awaited_ = SIZE_MAX;                 // the page the committer waits for, not woken since
  bool committerWake_ = false;
  bool roomWanted_ = false;        // the turn holder is the room waiter: the others give back
  bool roomWaiterAsleep_ = false;  // and waits in awaitRoom, not woken since
  bool alone_ = false;             // the committer cleans alone: the workers stop
  bool stopping_ = false;          // the run is over
  bool stuck_ = false;             // a wait could never have ended: the workers stop for good
};

// The board under its lock. mutex_ guards state_ whole: every page, its
// state and its bytes while on the board, the turn, the charges, the
// spares and the flags; the condition variables wait on it. Bytes moved
// out of the board (a page taken, a buffer handed back) are their taker's.
class pageBoard {
 public:
  pageBoard(size_t pageCount, unsigned workerCount, uint64_t budgetBytes);

  // The waits, each on its caller's own condition variable.
  turnOffer takeTurn(unsigned worker);
  // Until the page may start (true) or the workers stop (false: the page
  // goes back to waiting).
  bool awaitRoom(unsigned worker, size_t index, uint64_t estimateBytes);
  // Until the page at index is settled (taken into *page, true) or no
  // worker is left to settle it (false).
  bool awaitPage(size_t index, settledPage* page);

  // Any other transition of boardState, under the lock, then the wakes it
  // asked for, before the unlock: board.apply(&boardState::gaveBack, me).
  template <typename Transition, typename... Args>
  decltype(auto) apply(Transition transition, Args&&... args) {
    std::lock_guard lock(mutex_);
    scopeGuard wake([this] { wakeUnderLock(); });
    return std::invoke(transition, state_, std::forward<Args>(args)...);
  }

 private:
  void wakeUnderLock();
  // step under the lock until its answer is not one that waits, waiting on
  // cv in between; the wakes each step asks for go out at once.
  template <typename Step, typename Waits>
  auto waitOn(std::condition_variable& cv, Step step, Waits waits);

  std::mutex mutex_;
  boardState state_;
  std::condition_variable committer_;
  std::vector<std::condition_variable> workers_;
};

}  // namespace printprep
