#include "batch/page_board.h"

#include <algorithm>

namespace printprep {
boardState::boardState(size_t pageCount, unsigned workerCount, uint64_t budgetBytes)
    : pages_(pageCount), workers_(workerCount), admission_(budgetBytes), running_(workerCount) {
  // Room for every spare there can be, so that keeping one never allocates.
  spares_.reserve(workerCount);
}

void boardState::reserveOutputPaths(const std::vector<std::string>& inputPaths) {
  // A cleaned file's path is its input's with "/gray3" and ".png" put in.
  constexpr size_t kAddedBytes = 16;
  for (size_t i = 0; i < pages_.size() && i < inputPaths.size(); ++i) {
    pages_[i].input.outputPath.reserve(inputPaths[i].size() + kAddedBytes);
  }
}

void boardState::setCharge(unsigned w, uint64_t bytes) {
  admission_.release(workers_[w].charge);
  admission_.hold(bytes);
  workers_[w].charge = bytes;
}

void boardState::dropSpares() {
  for (const std::vector<uint8_t>& spare : spares_) admission_.release(spare.capacity());
  spares_.clear();
}

// A woken thread is no longer counted as waiting: it looks at the board
// again before it waits once more.
void boardState::wakeWorker(unsigned w) {
  workers_[w].wake = true;
  workers_[w].idle = false;
  if (w == turnHolder_) roomWaiterAsleep_ = false;
}

void boardState::wakeRoomWaiter() {
  if (roomWanted_ && turnHolder_ != kNobody) wakeWorker(turnHolder_);
}

void boardState::wakeCommitter() {
  committerWake_ = true;
  awaited_ = SIZE_MAX;
}

void boardState::passTurn() {
  turnHolder_ = kNobody;
  ++nextStart_;
  if (nextStart_ == pages_.size()) return;
  // One idle worker takes it; the others have nothing to go on with.
  for (unsigned w = 0; w < workers_.size(); ++w) {
    if (workers_[w].idle) {
      wakeWorker(w);
      return;
    }
  }
}

void boardState::endIfStuck() {
  if (stuck_ || brokenWait() == nullptr) return;
  stuck_ = true;
  dropSpares();
  // A committer waiting goes on when the page it waits for settles or the
  // last worker exits.
  for (unsigned w = 0; w < workers_.size(); ++w) wakeWorker(w);
}

turnOffer boardState::takeTurn(unsigned w) {
  workerRecord& me = workers_[w];
  me.idle = false;
  if (workersStop()) return {turnOffer::kind::stop};
  if (roomWanted_ && me.charge != 0) return {turnOffer::kind::giveBack};
  // With no worker running, the committer cleans the pages alone.
  if (turnHolder_ == kNobody && nextStart_ < pages_.size() && running_ != 0) {
    turnHolder_ = w;
    pages_[nextStart_].state = pageState::starting;
    return {turnOffer::kind::start, nextStart_};
  }
  me.idle = true;
  endIfStuck();
  return {stuck_ ? turnOffer::kind::stop : turnOffer::kind::wait};
}

void boardState::gaveBack(unsigned w) {
  setCharge(w, 0);
  wakeRoomWaiter();
}

startDecision boardState::tryStart(unsigned w, size_t index, uint64_t estimateBytes, uint64_t fileBytes) {
  // The file read is held from now on.
  setCharge(w, std::max(workers_[w].charge, fileBytes));
  if (workersStop()) return startDecision::noRoom;  // awaitRoom then puts the page back
  if (!roomWanted_ && admission_.mayStart(estimateBytes, workers_[w].charge)) {
    setCharge(w, std::max(workers_[w].charge, estimateBytes));
    admission_.pageStarted();
    pages_[index].state = pageState::cleaning;
    passTurn();
    return startDecision::started;
  }
  // Not now: everyone gives back what is not in use, and the page is read
  // again once it fits.
  roomWanted_ = true;
  dropSpares();
  for (unsigned other = 0; other < workers_.size(); ++other) {
    if (workers_[other].idle && workers_[other].charge != 0) wakeWorker(other);
  }
  return startDecision::noRoom;
}

roomOffer boardState::awaitRoom(unsigned w, size_t index, uint64_t estimateBytes) {
  roomWaiterAsleep_ = false;
  if (!workersStop()) {
    if (admission_.mayStart(estimateBytes, workers_[w].charge)) {
      roomWanted_ = false;
      return roomOffer::go;
    }
    roomEstimate_ = estimateBytes;
    roomWaiterAsleep_ = true;
    endIfStuck();
    if (!stuck_) return roomOffer::wait;
  }
  roomWanted_ = false;
  pages_[index].state = pageState::waiting;
  turnHolder_ = kNobody;
  return roomOffer::stop;
}

bool boardState::settle(size_t index, pageState outcome, loadedInput&& input, cleanedImage&& cleaned,
                        std::vector<uint8_t>& png) {
  settledPage& p = pages_[index];
  if (p.state == pageState::cleaning) {
    admission_.pageEnded();
  } else if (p.state == pageState::starting) {
    passTurn();  // it never started
  }
  p.state = outcome;
  if (outcome == pageState::cleaned) {
    // Copied into the slot's own buffer, made before the workers started,
    // where it is large enough: the worker then frees the block it made.
    // A small block the worker made and the committer freed would go into
    // the committer's cache of freed blocks and stay there, holding the top
    // of a heap that the workers grew, for the rest of the run: a page
    // cleaned alone would not have the room it has on one thread.
    const bool fits = p.input.outputPath.capacity() >= input.outputPath.size();
    std::string kept = std::move(p.input.outputPath);
    if (fits) kept.assign(input.outputPath);  // no allocation
    p.input = std::move(input);
    if (fits) p.input.outputPath.swap(kept);  // the worker's block goes with kept, on its thread
    p.cleaned = std::move(cleaned);
    p.png.swap(png);
    admission_.hold(p.png.capacity());
    if (!spares_.empty()) {
      admission_.release(spares_.back().capacity());
      png.swap(spares_.back());
      spares_.pop_back();
    }
  }
  if (index == awaited_) wakeCommitter();
  wakeRoomWaiter();
  return roomWanted_ || outcome == pageState::shortOfMemory || outcome == pageState::bookkeepingShort;
}

void boardState::workerExited(unsigned w) {
  setCharge(w, 0);
  workers_[w].idle = false;
  workers_[w].running = false;
  if (running_ > 0) --running_;
  if (running_ == 0 && awaited_ != SIZE_MAX) wakeCommitter();
}

commitOffer boardState::awaitPage(size_t index) {
  awaited_ = SIZE_MAX;
  if (isSettled(pages_[index].state)) return commitOffer::settled;
  if (running_ == 0) {
    // Taken here, so that no worker started later cleans it again.
    pages_[index].state = pageState::taken;
    committed_ = index + 1;
    nextStart_ = std::max(nextStart_, index + 1);
    return commitOffer::cleanAlone;
  }
  awaited_ = index;
  endIfStuck();
  return commitOffer::wait;
}

settledPage boardState::take(size_t index) {
  settledPage out = std::move(pages_[index]);
  pages_[index] = settledPage{};
  pages_[index].state = pageState::taken;
  committed_ = index + 1;
  inHandBytes_ = out.png.capacity();
  return out;
}

void boardState::recycle(std::vector<uint8_t>& png) {
  admission_.release(std::exchange(inHandBytes_, 0));
  wakeRoomWaiter();
  // A spare serves only a worker that runs to clean a later page.
  if (roomWanted_ || workersStop() || running_ == 0 || png.capacity() == 0 || spares_.size() == workers_.size()) return;
  admission_.hold(png.capacity());
  spares_.push_back(std::move(png));  // capacity reserved: no allocation
}

void boardState::drop(std::vector<uint8_t>& png) {
  admission_.release(std::exchange(inHandBytes_, 0));
  std::vector<uint8_t>().swap(png);
  wakeRoomWaiter();
}

bool boardState::stopWorkers() {
  alone_ = true;
  const bool hadSpares = !spares_.empty();
  dropSpares();
  for (unsigned w = 0; w < workers_.size(); ++w) wakeWorker(w);
  return hadSpares;
}

bool boardState::setAsideAfter(size_t index) {
  bool any = false;
  for (size_t later = index + 1; later < pages_.size(); ++later) {
    settledPage& p = pages_[later];
    if (!isSettled(p.state)) continue;
    admission_.release(p.png.capacity());
    std::string room = std::move(p.input.outputPath);  // the slot keeps its path's buffer
    room.clear();
    p = settledPage{};
    p.input.outputPath = std::move(room);
    any = true;
  }
  nextStart_ = std::min(nextStart_, index + 1);
  return any;
}

bool boardState::workersStarting(unsigned workerCount) {
  alone_ = false;
  roomWanted_ = false;
  roomWaiterAsleep_ = false;
  turnHolder_ = kNobody;
  const unsigned count = stuck_ ? 0 : std::min<unsigned>(workerCount, static_cast<unsigned>(workers_.size()));
  running_ = count;
  for (unsigned w = 0; w < workers_.size(); ++w) {
    workers_[w] = workerRecord{};
    workers_[w].running = w < count;
  }
  return !stuck_;
}

void boardState::workersMissing(unsigned missing) {
  missing = std::min(running_, missing);
  running_ -= missing;
  // The workers start in seat order: those missing are the last.
  for (unsigned w = running_; w < running_ + missing; ++w) workers_[w].running = false;
  if (running_ == 0 && awaited_ != SIZE_MAX) wakeCommitter();
}

void boardState::stop() {
  stopping_ = true;
  for (unsigned w = 0; w < workers_.size(); ++w) wakeWorker(w);
}

bool boardState::takeCommitterWake() { return std::exchange(committerWake_, false); }

bool boardState::takeWorkerWake(unsigned w) { return std::exchange(workers_[w].wake, false); }

pageBoard::pageBoard(size_t pageCount, unsigned workerCount, uint64_t budgetBytes)
    : state_(pageCount, workerCount, budgetBytes), workers_(workerCount) {}

void pageBoard::wakeUnderLock() {
  if (state_.takeCommitterWake()) committer_.notify_one();
  for (unsigned w = 0; w < workers_.size(); ++w) {
    if (state_.takeWorkerWake(w)) workers_[w].notify_one();
  }
}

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

bool pageBoard::awaitRoom(unsigned worker, size_t index, uint64_t estimateBytes) {
  const roomOffer offer = waitOn(
      workers_[worker], [&](boardState& s) { return s.awaitRoom(worker, index, estimateBytes); },
      [](roomOffer r) { return r == roomOffer::wait; });
  return offer == roomOffer::go;
}

bool pageBoard::awaitPage(size_t index, settledPage* page) {
  const commitOffer offer = waitOn(
      committer_,
      [&](boardState& s) {
        const commitOffer o = s.awaitPage(index);
        if (o == commitOffer::settled) *page = s.take(index);
        return o;
      },
      [](commitOffer c) { return c == commitOffer::wait; });
  return offer == commitOffer::settled;
}

}  // namespace printprep
