// The board's rules, checked: what must hold between every two transitions
// of boardState (page_board.h), as a second account of the protocol to hold
// the transitions against. The table tests check them after every step, and
// the board reads the rules of the waits before any thread waits, to end as
// stuck rather than hang.
#include <algorithm>

#include "batch/page_board.h"

namespace printprep {

const char* boardState::brokenRule() const {
  if (const char* broken = brokenCharge()) return broken;
  if (const char* broken = brokenOrder()) return broken;
  return brokenWait();
}

const char* boardState::brokenCharge() const {
  uint64_t owned = inHandBytes_;
  for (const workerRecord& w : workers_) owned += w.charge;
  for (const std::vector<uint8_t>& spare : spares_) owned += spare.capacity();
  size_t cleaning = 0;
  for (const settledPage& p : pages_) {
    if (!isSettled(p.state) && p.png.capacity() != 0) return "a page that is not settled holds bytes";
    owned += p.png.capacity();
    if (p.state == pageState::cleaning) ++cleaning;
  }
  if (owned != admission_.heldBytes()) return "bytes are charged that no worker, spare, settled page or hand holds";
  if (cleaning != admission_.pagesInFlight()) return "the pages in flight are not those being cleaned";
  if (running_ == 0 && !spares_.empty()) return "spare buffers are kept with no worker to use them";
  return nullptr;
}

const char* boardState::brokenOrder() const {
  for (size_t i = 0; i < pages_.size(); ++i) {
    const pageState s = pages_[i].state;
    if ((i < committed_) != (s == pageState::taken)) return "the taken pages are not the first ones";
    const bool started = s != pageState::waiting && s != pageState::starting;
    if (i < nextStart_ && !started) return "a page before the turn has not started";
    if (i > nextStart_ && s != pageState::waiting) return "a page after the turn has started";
  }
  if (nextStart_ < committed_) return "the turn names a taken page";
  const bool turnPageStarting = nextStart_ < pages_.size() && pages_[nextStart_].state == pageState::starting;
  if (turnPageStarting != (turnHolder_ != kNobody)) return "the page starting is not the turn holder's";
  return nullptr;
}

const char* boardState::brokenWait() const {
  if (workersStop()) {
    // Every worker is to come out of its wait and exit.
    for (const workerRecord& w : workers_) {
      if (w.idle) return "a worker waits for the turn while the workers are to stop";
    }
    if (roomWaiterAsleep_) return "the page waiting for room waits while the workers are to stop";
    return brokenCommitterWait();
  }
  // With no worker running, the committer cleans the pages alone.
  if (turnHolder_ == kNobody && nextStart_ < pages_.size() && running_ != 0) {
    const bool anyAwake =
        std::any_of(workers_.begin(), workers_.end(), [](const workerRecord& w) { return w.running && !w.idle; });
    if (!anyAwake) return "the turn is free, and every worker waits";
  }
  if (const char* broken = brokenRoomWait()) return broken;
  return brokenCommitterWait();
}

const char* boardState::brokenRoomWait() const {
  if (!roomWaiterAsleep_) return nullptr;
  const workerRecord& waiter = workers_[turnHolder_];
  if (admission_.mayStart(roomEstimate_, waiter.charge)) return "the page waiting for room could start, unwoken";
  if (admission_.pagesInFlight() != 0) return nullptr;  // a page that ends wakes it
  uint64_t unsettled = inHandBytes_;
  for (unsigned w = 0; w < workers_.size(); ++w) {
    const workerRecord& other = workers_[w];
    unsettled += other.charge;
    if (w == turnHolder_ || other.charge == 0) continue;
    if (other.idle) return "an idle worker keeps memory that the page waiting for room needs";
    if (other.running) return nullptr;  // it gives its workspace back
  }
  if (inHandBytes_ != 0) return nullptr;  // the committer gives them back
  if (!spares_.empty()) return "spare buffers stay charged while a page waits for room";
  const uint64_t settledBytes = admission_.heldBytes() - std::min(admission_.heldBytes(), unsettled);
  if (settledBytes != 0 && awaited_ == SIZE_MAX) return nullptr;  // the committer takes them
  return "the page waiting for room waits for bytes that no one gives back";
}

const char* boardState::brokenCommitterWait() const {
  if (awaited_ == SIZE_MAX) return nullptr;
  if (running_ == 0) return "the committer waits, and no worker is left";
  if (awaited_ != committed_) return "the committer waits past a page it has not taken";
  if (workersStop()) return nullptr;  // the last worker to exit wakes it
  const pageState s = pages_[awaited_].state;
  if (isSettled(s)) return "the committer waits for a settled page, unwoken";
  // A page cleaning is settled by its worker; one starting by the turn
  // holder (its wait for room has its own rule); one waiting has the turn
  // that a worker takes (the turn's rule).
  if (s == pageState::cleaning || s == pageState::starting) return nullptr;
  if (s == pageState::waiting && awaited_ == nextStart_) return nullptr;
  return "the committer waits for a page that no worker will start";
}

}  // namespace printprep
