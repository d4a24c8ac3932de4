/*
 * Hands pages to worker threads in index order and their results to a committer, within a memory
 * budget. boardState holds the rules as transitions that never block and only set wake flags;
 * pageBoard runs them under one mutex and turns the flags into notifications. A page normally goes
 * from waiting through starting and cleaning to a settled state, then to taken. One worker at a
 * time holds the turn, from takeTurn until tryStart succeeds, settle ends the page early, or
 * awaitRoom puts it back.
 */
#include "page_board.h"

#include <algorithm>

#include "common/scope.h"

namespace printprep {
namespace {

// A taken page does not count as settled: its result has left the board, so setAsideAfter must not
// reset it.
bool isSettled(pageState s) {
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

}  // namespace

boardState::boardState(size_t pageCount, unsigned workerCount, uint64_t budgetBytes)
    : pages_(pageCount), workers_(workerCount), admission_(budgetBytes), running_(workerCount) {
  // Room for every spare there can be, so that keeping one never allocates.
  spares_.reserve(workerCount);
}

// Releases the old charge before holding the new one, so the two are never counted together: going
// from 30 to 50 with 100 held gives 70, then 120, not a peak of 150.
void boardState::setCharge(unsigned w, uint64_t bytes) {
  admission_.release(workers_[w].charge);
  admission_.hold(bytes);
  workers_[w].charge = bytes;
}

void boardState::dropSpares() {
  for (const std::vector<uint8_t>& spare : spares_) admission_.release(spare.capacity());
  spares_.clear();
}

// Needed after memory is given back, because the turn holder sleeps in awaitRoom until asked to
// check again.
void boardState::wakeHead() {
  if (headWaits_ && turnHolder_ != kNobody) workers_[turnHolder_].wake = true;
}

void boardState::passTurn() {
  turnHolder_ = kNobody;
  ++nextStart_;
  if (nextStart_ == pages_.size()) return;
  // One idle worker takes it; the others have nothing to go on with.
  for (workerRecord& w : workers_) {
    if (w.idle) {
      w.wake = true;
      return;
    }
  }
}

// The order of the checks matters: a worker still charged for memory must give it back before it
// may sleep, or the waiting head could wait for bytes that an idle worker holds.
turnOffer boardState::takeTurn(unsigned w) {
  workerRecord& me = workers_[w];
  me.idle = false;
  if (stopping_ || alone_) return {turnOffer::kind::stop};
  if (headWaits_ && me.charge != 0) return {turnOffer::kind::giveBack};
  if (turnHolder_ == kNobody && nextStart_ < pages_.size()) {
    turnHolder_ = w;
    pages_[nextStart_].state = pageState::starting;
    return {turnOffer::kind::start, nextStart_};
  }
  // Set only when about to sleep, so that passTurn and tryStart can tell whom to wake.
  me.idle = true;
  return {turnOffer::kind::wait};
}

void boardState::gaveBack(unsigned w) {
  setCharge(w, 0);
  wakeHead();
}

startDecision boardState::tryStart(unsigned w, size_t index, uint64_t estimateBytes, uint64_t fileBytes) {
  // The file read is held from now on.
  setCharge(w, std::max(workers_[w].charge, fileBytes));
  if (stopping_ || alone_) return startDecision::noRoom;  // awaitRoom then puts the page back
  // The worker's own charge is passed along so that it counts once. With a budget of 100, 90 held
  // of which 50 are its own, and an estimate of 60, the page starts: 40 + 60 = 100.
  if (!headWaits_ && admission_.mayStart(estimateBytes, workers_[w].charge)) {
    setCharge(w, std::max(workers_[w].charge, estimateBytes));
    admission_.pageStarted();
    pages_[index].state = pageState::cleaning;
    passTurn();
    return startDecision::started;
  }
  // Not now: everyone gives back what is not in use, and the page is read
  // again once it fits.
  headWaits_ = true;
  dropSpares();
  // Woken workers get giveBack from takeTurn. Busy ones learn of the shortage from settle's result
  // or at their next takeTurn.
  for (workerRecord& other : workers_) {
    if (other.idle && other.charge != 0) other.wake = true;
  }
  return startDecision::noRoom;
}

roomOffer boardState::awaitRoom(unsigned w, size_t index, uint64_t estimateBytes) {
  if (stopping_ || alone_) {
    headWaits_ = false;
    // nextStart_ has not moved, so this page stays the next one to start.
    pages_[index].state = pageState::waiting;
    turnHolder_ = kNobody;
    return roomOffer::stop;
  }
  if (!admission_.mayStart(estimateBytes, workers_[w].charge)) return roomOffer::wait;
  // The turn is kept and the page stays starting; clearing the flag lets the next tryStart
  // succeed.
  headWaits_ = false;
  return roomOffer::go;
}

bool boardState::settle(size_t index, pageState outcome, loadedInput&& input, cleanedImage&& cleaned,
                        std::vector<uint8_t>& png) {
  settledPage& p = pages_[index];
  // Only a cleaning page was counted by pageStarted. A starting one still holds the turn, and
  // without passing it on no later page could start.
  if (p.state == pageState::cleaning) {
    admission_.pageEnded();
  } else if (p.state == pageState::starting) {
    passTurn();  // it never started
  }
  p.state = outcome;
  if (outcome == pageState::cleaned) {
    p.input = std::move(input);
    p.cleaned = std::move(cleaned);
    p.png.swap(png);
    // Charged by capacity, not size, and held until recycle releases it; take leaves the charge in
    // place.
    admission_.hold(p.png.capacity());
    if (!spares_.empty()) {
      admission_.release(spares_.back().capacity());
      png.swap(spares_.back());
      spares_.pop_back();
    }
  }
  if (index == awaited_) committerWake_ = true;
  wakeHead();
  return headWaits_ || outcome == pageState::shortOfMemory || outcome == pageState::bookkeepingShort;
}

void boardState::workerExited(unsigned w) {
  setCharge(w, 0);
  workers_[w].idle = false;
  if (running_ > 0) --running_;
  if (running_ == 0 && awaited_ != SIZE_MAX) committerWake_ = true;
}

// Settled is checked before running_, so results left by workers that have exited are still
// delivered. SIZE_MAX in awaited_ means that the committer is not waiting.
commitOffer boardState::awaitPage(size_t index) {
  const pageState s = pages_[index].state;
  if (isSettled(s)) {
    awaited_ = SIZE_MAX;
    return commitOffer::settled;
  }
  if (running_ == 0) {
    awaited_ = SIZE_MAX;
    return commitOffer::cleanHere;
  }
  awaited_ = index;
  return commitOffer::wait;
}

settledPage boardState::take(size_t index) {
  settledPage out = std::move(pages_[index]);
  pages_[index] = settledPage{};
  pages_[index].state = pageState::taken;
  return out;
}

// The buffer must come back with the capacity it was charged for in settle. When it is not kept as
// a spare, it stays with the caller, uncharged.
void boardState::recycle(std::vector<uint8_t>& png) {
  admission_.release(png.capacity());
  wakeHead();
  if (headWaits_ || alone_ || stopping_ || png.capacity() == 0 || spares_.size() == workers_.size()) return;
  admission_.hold(png.capacity());
  spares_.push_back(std::move(png));  // room reserved: no allocation
}

void boardState::beginAlone() {
  alone_ = true;
  dropSpares();
  for (workerRecord& w : workers_) w.wake = true;
}

// Discards settled results after index so that those pages are cleaned again. With nextStart_ at 8
// and index 3, settled pages 4 and 6 are reset and nextStart_ becomes 4. No later page may still
// be in work, since takeTurn goes by nextStart_ without looking at the page's state.
bool boardState::setAsideAfter(size_t index) {
  bool any = false;
  for (size_t later = index + 1; later < pages_.size(); ++later) {
    settledPage& p = pages_[later];
    if (!isSettled(p.state)) continue;
    admission_.release(p.png.capacity());
    p = settledPage{};
    any = true;
  }
  nextStart_ = std::min(nextStart_, index + 1);
  return any;
}

// The records are reset without releasing their charges, so workers must have gone through
// workerExited first, or admission would go on counting their bytes.
void boardState::endAlone(unsigned workerCount) {
  alone_ = false;
  headWaits_ = false;
  turnHolder_ = kNobody;
  running_ = std::min<unsigned>(workerCount, static_cast<unsigned>(workers_.size()));
  for (workerRecord& w : workers_) w = workerRecord{};
}

void boardState::workersMissing(unsigned missing) {
  // Capped so that the unsigned count cannot wrap: 2 running and 3 missing gives 0.
  running_ -= std::min(running_, missing);
  if (running_ == 0 && awaited_ != SIZE_MAX) committerWake_ = true;
}

// Unlike alone_, stopping_ is not cleared by any transition.
void boardState::stop() {
  stopping_ = true;
  for (workerRecord& w : workers_) w.wake = true;
}

bool boardState::takeCommitterWake() { return std::exchange(committerWake_, false); }

bool boardState::takeWorkerWake(unsigned w) { return std::exchange(workers_[w].wake, false); }

pageBoard::pageBoard(size_t pageCount, unsigned workerCount, uint64_t budgetBytes)
    : state_(pageCount, workerCount, budgetBytes), workers_(workerCount) {}

// The caller holds mutex_. Each worker sleeps on its own condition variable, so notify_one reaches
// exactly the one meant.
void pageBoard::wakeUnderLock() {
  if (state_.takeCommitterWake()) committer_.notify_one();
  for (unsigned w = 0; w < workers_.size(); ++w) {
    if (state_.takeWorkerWake(w)) workers_[w].notify_one();
  }
}

template <typename Transition>
decltype(auto) pageBoard::locked(Transition transition) {
  std::lock_guard lock(mutex_);
  scopeGuard wake([this] { wakeUnderLock(); });  // after the transition, before the unlock
  return transition(state_);
}

// Asks step again after every wake, so a spurious one does no harm. The lock is held from the
// answer until cv.wait releases it, so no change can slip in between and be missed.
template <typename Step, typename Waits>
auto pageBoard::waitOn(std::condition_variable& cv, Step step, Waits waits) {
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto answer = step(state_);
    wakeUnderLock();
    if (!waits(answer)) return answer;
    cv.wait(lock);
  }
}

turnOffer pageBoard::takeTurn(unsigned worker) {
  return waitOn(
      workers_[worker], [&](boardState& s) { return s.takeTurn(worker); },
      [](const turnOffer& t) { return t.what == turnOffer::kind::wait; });
}

void pageBoard::gaveBack(unsigned worker) {
  locked([&](boardState& s) { s.gaveBack(worker); });
}

startDecision pageBoard::tryStart(unsigned worker, size_t index, uint64_t estimateBytes, uint64_t fileBytes) {
  return locked([&](boardState& s) { return s.tryStart(worker, index, estimateBytes, fileBytes); });
}

bool pageBoard::awaitRoom(unsigned worker, size_t index, uint64_t estimateBytes) {
  const roomOffer offer = waitOn(
      workers_[worker], [&](boardState& s) { return s.awaitRoom(worker, index, estimateBytes); },
      [](roomOffer r) { return r == roomOffer::wait; });
  return offer == roomOffer::go;
}

bool pageBoard::settle(size_t index, pageState outcome, loadedInput&& input, cleanedImage&& cleaned,
                       std::vector<uint8_t>& png) {
  return locked([&](boardState& s) { return s.settle(index, outcome, std::move(input), std::move(cleaned), png); });
}

void pageBoard::workerExited(unsigned worker) {
  locked([&](boardState& s) { s.workerExited(worker); });
}

bool pageBoard::awaitPage(size_t index, settledPage* page) {
  const commitOffer offer = waitOn(
      committer_,
      [&](boardState& s) {
        // The page is taken under the same lock as the answer. When the answer is cleanHere, *page
        // is left untouched and the result is false.
        const commitOffer o = s.awaitPage(index);
        if (o == commitOffer::settled) *page = s.take(index);
        return o;
      },
      [](commitOffer c) { return c == commitOffer::wait; });
  return offer == commitOffer::settled;
}

void pageBoard::recycle(std::vector<uint8_t>& png) {
  locked([&](boardState& s) { s.recycle(png); });
}

void pageBoard::beginAlone() {
  locked([](boardState& s) { s.beginAlone(); });
}

bool pageBoard::setAsideAfter(size_t index) {
  return locked([&](boardState& s) { return s.setAsideAfter(index); });
}

void pageBoard::endAlone(unsigned workerCount) {
  locked([&](boardState& s) { s.endAlone(workerCount); });
}

void pageBoard::workersMissing(unsigned missing) {
  locked([&](boardState& s) { s.workersMissing(missing); });
}

void pageBoard::stop() {
  locked([](boardState& s) { s.stop(); });
}

size_t pageBoard::mostPagesInFlight() {
  return locked([](boardState& s) { return s.charges().mostPagesInFlight(); });
}

uint64_t pageBoard::mostMemoryCharged() {
  return locked([](boardState& s) { return s.charges().mostHeldBytes(); });
}

}  // namespace printprep
