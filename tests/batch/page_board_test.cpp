// The board's rules without threads: each row brings a board of three pages
// and two workers (budget 100 bytes) to a state, applies one event, and
// checks what the event answered, the pages' states, the next page to
// start, whether memory is wanted, and who the event lets go on. After
// every transition, in the rows' preparations too, the board's own rules
// must hold (boardState::brokenRule): what is charged is someone's, the
// turn names no taken page, and every thread that waits can be woken.
#include "batch/page_board.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace printprep {
namespace {

using ps = pageState;

constexpr uint64_t kBudget = 100;

// The board, its rules checked after every transition: a rule broken is a
// failure of the row at hand, naming the transition.
class checkedBoard : public boardState {
 public:
  using boardState::boardState;

  // The qualified call runs the board's transition while the arguments of checked() are evaluated,
  // so the rules are looked at in the state it leaves. Transitions without an answer have nothing
  // to pass that way and go to check() as a lambda.
  turnOffer takeTurn(unsigned w) { return checked("takeTurn", boardState::takeTurn(w)); }
  void gaveBack(unsigned w) {
    check("gaveBack", [&] { boardState::gaveBack(w); });
  }
  startDecision tryStart(unsigned w, size_t index, uint64_t estimateBytes, uint64_t fileBytes) {
    return checked("tryStart", boardState::tryStart(w, index, estimateBytes, fileBytes));
  }
  roomOffer awaitRoom(unsigned w, size_t index, uint64_t estimateBytes) {
    return checked("awaitRoom", boardState::awaitRoom(w, index, estimateBytes));
  }
  // Rows need only the outcome and the PNG bytes, so the loaded input and the cleaned image are
  // passed as empty defaults. png is a reference because the board may leave a spare buffer in it
  // for the worker's next page.
  bool settle(size_t index, pageState outcome, std::vector<uint8_t>& png) {
    return checked("settle", boardState::settle(index, outcome, loadedInput{}, cleanedImage{}, png));
  }
  void workerExited(unsigned w) {
    check("workerExited", [&] { boardState::workerExited(w); });
  }
  commitOffer awaitPage(size_t index) { return checked("awaitPage", boardState::awaitPage(index)); }
  settledPage take(size_t index) { return checked("take", boardState::take(index)); }
  void recycle(std::vector<uint8_t>& png) {
    check("recycle", [&] { boardState::recycle(png); });
  }
  void drop(std::vector<uint8_t>& png) {
    check("drop", [&] { boardState::drop(png); });
  }
  bool stopWorkers() { return checked("stopWorkers", boardState::stopWorkers()); }
  bool setAsideAfter(size_t index) { return checked("setAsideAfter", boardState::setAsideAfter(index)); }
  bool workersStarting(unsigned workerCount) {
    return checked("workersStarting", boardState::workersStarting(workerCount));
  }
  void workersMissing(unsigned missing) {
    check("workersMissing", [&] { boardState::workersMissing(missing); });
  }
  void stop() {
    check("stop", [&] { boardState::stop(); });
  }

 private:
  // By the time this body runs the transition is over, its answer already in hand, so check() gets
  // an empty step and only looks at the rules.
  template <typename Answer>
  Answer checked(const char* transition, Answer answer) {
    check(transition, [] {});
    return answer;
  }
  // Runs the transition, then asks for a broken rule; a null pointer means that all hold.
  // ADD_FAILURE does not end the test, so a row goes on and can also report which of its
  // expectations differ.
  template <typename Transition>
  void check(const char* transition, Transition done) {
    done();
    if (const char* broken = brokenRule()) ADD_FAILURE() << "after " << transition << ": " << broken;
  }
};

// Who the board would wake now, cleared: "committer", "w0", "w1", blank
// separated.
std::string woken(checkedBoard& b) {
  // Asking for a wake also clears it, so a second call reports only what was set since the first;
  // checkRow relies on that. The order is fixed, committer before w0 before w1, because rows
  // compare the whole string.
  std::string who;
  auto add = [&who](const std::string& name) { who += (who.empty() ? "" : " ") + name; };
  if (b.takeCommitterWake()) add("committer");
  for (unsigned w = 0; w < 2; ++w) {
    if (b.takeWorkerWake(w)) add("w" + std::to_string(w));
  }
  return who;
}

// The said overloads turn answers into the words the rows compare. Only a start carries a page
// index: an offer of page 2 reads "start 2".
std::string said(turnOffer t) {
  switch (t.what) {
    case turnOffer::kind::wait: return "wait";
    case turnOffer::kind::start: return "start " + std::to_string(t.index);
    case turnOffer::kind::giveBack: return "give back";
    case turnOffer::kind::stop: return "stop";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so a compiler can
  // warn when a new kind is not handled.
  return "?";
}
// Two-way: whatever is not started reads "no room", so a further value of startDecision would need
// its own word here.
std::string said(startDecision d) { return d == startDecision::started ? "started" : "no room"; }
std::string said(roomOffer r) { return r == roomOffer::go ? "go" : r == roomOffer::wait ? "wait" : "stop"; }
std::string said(commitOffer c) {
  return c == commitOffer::settled ? "settled" : c == commitOffer::wait ? "wait" : "clean here";
}
std::string said(bool b) { return b ? "true" : "false"; }

// The page at index settles, cleaned into PNG bytes of pngBytes, or as the
// outcome given.
bool settleAs(checkedBoard& b, size_t index, ps outcome, size_t pngBytes = 0) {
  // The buffer is local, so a spare that settle leaves in it is gone on return. A test that wants
  // to see the exchange calls settle itself with its own vector.
  std::vector<uint8_t> png(pngBytes);
  return b.settle(index, outcome, png);
}

// The committer takes the settled page at index and writes it.
void writes(checkedBoard& b, size_t index) {
  // A failed ASSERT leaves only this helper, not the test that called it, but it does keep take()
  // from being called on a page that has not settled.
  ASSERT_EQ(b.awaitPage(index), commitOffer::settled);
  settledPage p = b.take(index);
  b.recycle(p.png);
}

// w takes the turn for the next page and starts it at a charge of bytes.
void starts(checkedBoard& b, unsigned w, uint64_t bytes) {
  // The page is whichever one the board offers, not one the caller picks, so calls must follow
  // page order. The file size is passed as 0; only the estimate matters to these rows. A page that
  // would have to wait for room fails the assertion.
  const turnOffer t = b.takeTurn(w);
  ASSERT_EQ(t.what, turnOffer::kind::start);
  ASSERT_EQ(b.tryStart(w, t.index, bytes, 0), startDecision::started);
}

// w0 cleans page 0 at 40 bytes; w1 holds the turn of page 1 (80 bytes),
// which does not fit beside it, and has given its workspace back.
void headWaitsBesideAPage(checkedBoard& b) {
  // 40 + 80 = 120 is over the budget of 100, so the try for page 1 below is answered with no room
  // and leaves memory wanted.
  starts(b, 0, 40);
  (void)b.takeTurn(1);
  (void)b.tryStart(1, 1, 80, 10);
  b.gaveBack(1);
}

// w1 holds the turn of page 1; w0, done with page 0, waits idle with its
// workspace (40 bytes) charged.
void idleHolderBesideTheTurn(checkedBoard& b) {
  // w0's last takeTurn finds the turn held by w1 and waits. Nothing has asked w0 to give back at
  // that point, so its 40 bytes stay charged and are what a later page of 80 runs into.
  starts(b, 0, 40);
  (void)b.takeTurn(1);
  (void)settleAs(b, 0, ps::refused);
  (void)b.takeTurn(0);
}

// One transition as data. The fields after event are what checkRow expects once the event has run,
// not what before leaves behind.
struct row {
  const char* what;
  // Brings a new board to the state wanted. It is empty in the replay rows, whose preparation the
  // test builds; calling an empty std::function would throw.
  std::function<void(checkedBoard&)> before;
  // May take several steps and join their answers into one string, which is compared as a whole.
  std::function<std::string(checkedBoard&)> event;
  std::string answer;
  std::vector<ps> pages;
  // The page whose turn is next or is being held: it stays at a page that is starting and moves on
  // once that page is cleaning, settled early or taken by the committer. 3 means that no page is
  // left.
  size_t nextStart;
  bool roomWanted;
  // Wakes the event itself set and did not use up; those from the preparation are cleared before
  // it.
  std::string woken;
};

// Each row gets a board of its own, so these can be reordered or removed freely, unlike the replay
// rows below.
const row kRows[] = {
    {"a worker takes the turn of the first page",
     [](checkedBoard&) {},
     [](checkedBoard& b) { return said(b.takeTurn(0)); },
     "start 0",
     {ps::starting, ps::waiting, ps::waiting},
     0,
     false,
     ""},
    {"the turn is held: the other worker waits",
     [](checkedBoard& b) { (void)b.takeTurn(0); },
     [](checkedBoard& b) { return said(b.takeTurn(1)); },
     "wait",
     {ps::starting, ps::waiting, ps::waiting},
     0,
     false,
     ""},
    {"a page that fits starts and passes the turn to the idle worker",
     [](checkedBoard& b) {
       (void)b.takeTurn(0);
       (void)b.takeTurn(1);
     },
     [](checkedBoard& b) { return said(b.tryStart(0, 0, 40, 10)); },
     "started",
     {ps::cleaning, ps::waiting, ps::waiting},
     1,
     false,
     "w1"},
    {"a page that does not fit beside another waits for room; no one idle holds any",
     [](checkedBoard& b) {
       starts(b, 0, 40);
       (void)b.takeTurn(1);
     },
     [](checkedBoard& b) { return said(b.tryStart(1, 1, 80, 10)); },
     "no room",
     {ps::cleaning, ps::starting, ps::waiting},
     1,
     true,
     ""},
    {"an idle worker holding a workspace is woken to give it back",
     [](checkedBoard& b) { idleHolderBesideTheTurn(b); },
     [](checkedBoard& b) { return said(b.tryStart(1, 1, 80, 10)); },
     "no room",
     {ps::refused, ps::starting, ps::waiting},
     1,
     true,
     "w0"},
    {"so woken, it is told to give back",
     [](checkedBoard& b) {
       // The wake that tryStart sets for w0 is cleared before the event, so the row shows that
       // takeTurn itself, not the wake, carries the request to give back.
       idleHolderBesideTheTurn(b);
       (void)b.tryStart(1, 1, 80, 10);
     },
     [](checkedBoard& b) { return said(b.takeTurn(0)); },
     "give back",
     {ps::refused, ps::starting, ps::waiting},
     1,
     true,
     ""},
    {"what it gives back wakes the page that waits, which may then go",
     [](checkedBoard& b) {
       idleHolderBesideTheTurn(b);
       (void)b.tryStart(1, 1, 80, 10);
       // w1 gives up its own workspace before it waits, which leaves w0's 40 bytes as the only
       // ones in the way.
       b.gaveBack(1);
     },
     [](checkedBoard& b) {
       // With these 40 bytes gone nothing is held and the 80 fit. The answer go does not start the
       // page: it is still starting afterwards, and only the wish for memory has ended.
       b.gaveBack(0);
       return said(b.awaitRoom(1, 1, 80));
     },
     "go",
     {ps::refused, ps::starting, ps::waiting},
     1,
     false,
     "w1"},
    {"the waiting page cannot go while another is in flight",
     [](checkedBoard& b) { headWaitsBesideAPage(b); },
     [](checkedBoard& b) { return said(b.awaitRoom(1, 1, 80)); },
     "wait",
     {ps::cleaning, ps::starting, ps::waiting},
     1,
     true,
     ""},
    {"a page settled while memory is wanted: its worker gives back, the waiting page is woken",
     [](checkedBoard& b) { headWaitsBesideAPage(b); },
     [](checkedBoard& b) { return said(settleAs(b, 0, ps::cleaned, 30)); },
     "true",
     {ps::cleaned, ps::starting, ps::waiting},
     1,
     true,
     "w1"},
    {"the page the committer waits for settles: the committer is woken, no one else",
     [](checkedBoard& b) {
       // Page 0 is in flight, so awaitPage answers wait and the board notes which page the
       // committer waits for; settling that page is what sets the wake.
       starts(b, 0, 40);
       (void)b.awaitPage(0);
     },
     [](checkedBoard& b) { return said(settleAs(b, 0, ps::cleaned, 30)); },
     "false",
     {ps::cleaned, ps::waiting, ps::waiting},
     1,
     false,
     "committer"},
    {"another page settling does not wake the committer",
     [](checkedBoard& b) {
       // 40 + 40 = 80 is within 100, so both pages are in flight together and page 1 can settle
       // before page 0.
       starts(b, 0, 40);
       starts(b, 1, 40);
       (void)b.awaitPage(0);
     },
     [](checkedBoard& b) { return said(settleAs(b, 1, ps::cleaned, 10)); },
     "false",
     {ps::cleaning, ps::cleaned, ps::waiting},
     2,
     false,
     ""},
    {"a file that cannot be read ahead of its turn passes the turn on",
     [](checkedBoard& b) {
       (void)b.takeTurn(0);
       (void)b.takeTurn(1);
     },
     [](checkedBoard& b) { return said(settleAs(b, 0, ps::unreadable)); },
     "false",
     {ps::unreadable, ps::waiting, ps::waiting},
     1,
     false,
     "w1"},
    {"memory short for a page beside others: its worker gives back",
     [](checkedBoard& b) { starts(b, 0, 40); },
     [](checkedBoard& b) { return said(settleAs(b, 0, ps::shortOfMemory)); },
     "true",
     {ps::shortOfMemory, ps::waiting, ps::waiting},
     1,
     false,
     ""},
    {"the committer takes a settled page at once",
     [](checkedBoard& b) {
       starts(b, 0, 40);
       (void)settleAs(b, 0, ps::refused);
     },
     [](checkedBoard& b) { return said(b.awaitPage(0)); },
     "settled",
     {ps::refused, ps::waiting, ps::waiting},
     1,
     false,
     ""},
    {"the committer waits for a page in flight",
     [](checkedBoard& b) { starts(b, 0, 40); },
     [](checkedBoard& b) { return said(b.awaitPage(0)); },
     "wait",
     {ps::cleaning, ps::waiting, ps::waiting},
     1,
     false,
     ""},
    {"cleaning alone: every worker is woken to stop, and stops",
     [](checkedBoard& b) {
       starts(b, 0, 40);
       (void)b.takeTurn(1);
     },
     [](checkedBoard& b) {
       // Both workers are woken, though neither is idle. Page 1 is still starting after this,
       // since w1 has not yet come back about it.
       b.stopWorkers();
       return said(b.takeTurn(1));
     },
     "stop",
     {ps::cleaning, ps::starting, ps::waiting},
     1,
     false,
     "w0 w1"},
    {"cleaning alone: the page waiting for room goes back to waiting",
     [](checkedBoard& b) {
       // w1 is waiting for room with page 1 in the state starting when the stop comes. Were the
       // page left so, no later worker could take its turn.
       headWaitsBesideAPage(b);
       b.stopWorkers();
     },
     [](checkedBoard& b) { return said(b.awaitRoom(1, 1, 80)); },
     "stop",
     {ps::cleaning, ps::waiting, ps::waiting},
     1,
     false,
     ""},
    {"no worker left: the committer takes the page to clean it itself, and the turn passes it",
     [](checkedBoard& b) {
       // Stopping alone is not enough: the committer is told to clean here only once both workers
       // have exited. The page becomes taken and nextStart goes from 0 to 1, so a worker started
       // later will not clean it again.
       b.stopWorkers();
       b.workerExited(0);
       b.workerExited(1);
     },
     [](checkedBoard& b) { return said(b.awaitPage(0)); },
     "clean here",
     {ps::taken, ps::waiting, ps::waiting},
     1,
     false,
     ""},
    {"the last worker leaving wakes the committer waiting for a page",
     [](checkedBoard& b) {
       (void)b.awaitPage(0);
       b.stopWorkers();
       (void)woken(b);
       b.workerExited(0);
     },
     [](checkedBoard& b) {
       // w0's exit belongs to the preparation, whose wakes are cleared, so the wake seen here
       // comes from the exit of the last worker.
       b.workerExited(1);
       return std::string();
     },
     "",
     {ps::waiting, ps::waiting, ps::waiting},
     0,
     false,
     "committer"},
    {"pages cleaned after one cleaned alone are set aside and start again after it",
     [](checkedBoard& b) {
       // 10 + 10 fits in 100, so page 1 can be cleaned while page 0 runs short of memory. Setting
       // aside then turns page 1 from cleaned back to waiting, and nextStart returns from 2 to 1.
       starts(b, 0, 10);
       starts(b, 1, 10);
       (void)settleAs(b, 0, ps::shortOfMemory);
       (void)settleAs(b, 1, ps::cleaned, 20);
       (void)b.awaitPage(0);
       (void)b.take(0);
       b.stopWorkers();
       b.workerExited(0);
       b.workerExited(1);
     },
     [](checkedBoard& b) { return said(b.setAsideAfter(0)); },
     "true",
     {ps::taken, ps::waiting, ps::waiting},
     1,
     false,
     ""},
    {"nothing settled after it: nothing to set aside",
     [](checkedBoard& b) {
       // On this board no page was ever started, so the answer is false and nextStart stays at 0.
       b.stopWorkers();
       b.workerExited(0);
       b.workerExited(1);
     },
     [](checkedBoard& b) { return said(b.setAsideAfter(0)); },
     "false",
     {ps::waiting, ps::waiting, ps::waiting},
     0,
     false,
     ""},
    {"a written page's buffer is not kept as a spare when no worker runs to use it",
     [](checkedBoard& b) {
       starts(b, 0, 40);
       (void)settleAs(b, 0, ps::cleaned, 30);
       (void)b.stopWorkers();
       b.workerExited(0);
       b.workerExited(1);
       (void)b.workersStarting(2);
       // Two workers were announced and both are now reported missing, so the board must count
       // none as running when the buffer is recycled.
       b.workersMissing(2);
     },
     [](checkedBoard& b) {
       (void)b.awaitPage(0);
       settledPage p = b.take(0);
       b.recycle(p.png);
       // No gaveBack was called in this row, so 0 held means that w0's 40 bytes are off the books
       // as well as the 30 of the PNG.
       return std::to_string(b.spareCount()) + " spares, " + std::to_string(b.charges().heldBytes()) + " held";
     },
     "0 spares, 0 held",
     {ps::taken, ps::waiting, ps::waiting},
     1,
     false,
     ""},
    {"a page to clean again: the bytes in the committer's hand are freed, not kept",
     [](checkedBoard& b) {
       starts(b, 0, 40);
       (void)settleAs(b, 0, ps::cleaned, 30);
       // Takes the 40 bytes of workspace off the charges, so that the held figure below speaks
       // only of the PNG buffer.
       b.gaveBack(0);
     },
     [](checkedBoard& b) {
       (void)b.awaitPage(0);
       settledPage p = b.take(0);
       b.drop(p.png);
       // The capacity, not the size, is what shows that the storage was released: a vector that
       // was merely cleared would still own its 30 bytes.
       return std::to_string(p.png.capacity()) + " bytes, " + std::to_string(b.spareCount()) + " spares, " +
              std::to_string(b.charges().heldBytes()) + " held";
     },
     "0 bytes, 0 spares, 0 held",
     {ps::taken, ps::waiting, ps::waiting},
     1,
     false,
     ""},
    {"the run ends: every worker is woken, and stops",
     [](checkedBoard& b) { (void)b.takeTurn(0); },
     [](checkedBoard& b) {
       // Page 0 stays in the state starting: ending the run does not itself settle or return pages
       // that workers hold.
       b.stop();
       return said(b.takeTurn(1));
     },
     "stop",
     {ps::starting, ps::waiting, ps::waiting},
     0,
     false,
     "w0 w1"},
};

// A restart after an alone cleaning that starts no thread, step by step
// (page 2 too large to start beside anything): the page the committer then
// cleans alone is never started again, so that no bytes are left charged
// for good and the large page can start. Each step is a row prepared by
// replaying the steps before it.
void replayPrologue(checkedBoard& b) {
  // Leaves w0 cleaning page 0 at 40 bytes and w1 holding the turn of page 1 without having tried
  // to start it, the state the first replay step begins from.
  starts(b, 0, 40);
  ASSERT_EQ(b.takeTurn(1).index, 1u);
}

// The order matters: every step runs on the state left by those above it, so inserting, moving or
// changing one alters what all later ones see.
const row kReplay[] = {
    {"replay: memory runs short for page 0 while w1 holds the turn of page 1",
     {},
     [](checkedBoard& b) {
       std::string giveBack = said(settleAs(b, 0, ps::shortOfMemory));
       // The answer true tells the worker to give its workspace back, and the step does so at
       // once, as a worker would.
       b.gaveBack(0);
       return giveBack;
     },
     "true",
     {ps::shortOfMemory, ps::starting, ps::waiting},
     1,
     false,
     ""},
    {"replay: the committer takes page 0 to clean it alone; the workers are woken to stop",
     {},
     [](checkedBoard& b) {
       // A page that ran short of memory counts as settled, so it is taken like any other and its
       // buffer dropped; cleaning it again is then up to the committer.
       const std::string offer = said(b.awaitPage(0));
       settledPage p = b.take(0);
       b.drop(p.png);
       return offer + ", " + said(b.stopWorkers());
     },
     "settled, false",
     {ps::taken, ps::starting, ps::waiting},
     1,
     false,
     "w0 w1"},
    {"replay: page 1 goes back to waiting, and the workers exit",
     {},
     [](checkedBoard& b) {
       // 30 bytes would fit, as page 0's workspace was given back. The "no room" comes from the
       // stop, and it sends w1 on to awaitRoom, where it learns that it must end.
       std::string answers = said(b.tryStart(1, 1, 30, 10));
       b.gaveBack(1);
       answers += ", " + said(b.awaitRoom(1, 1, 30)) + ", " + said(b.takeTurn(0));
       b.workerExited(0);
       b.workerExited(1);
       return answers;
     },
     "no room, stop, stop",
     {ps::taken, ps::waiting, ps::waiting},
     1,
     false,
     ""},
    {"replay: page 0 is cleaned alone, and the restart starts no thread",
     {},
     [](checkedBoard& b) {
       std::string mayRun = said(b.workersStarting(2));
       // Permission to start and the threads that really start are separate: the board first
       // expects two workers and is then told that neither came.
       b.workersMissing(2);
       return mayRun;
     },
     "true",
     {ps::taken, ps::waiting, ps::waiting},
     1,
     false,
     ""},
    {"replay: no worker left: the committer takes page 1 to clean it alone, and the turn passes it",
     {},
     [](checkedBoard& b) { return said(b.awaitPage(1)); },
     "clean here",
     {ps::taken, ps::taken, ps::waiting},
     2,
     false,
     ""},
    {"replay: alone with no thread running, then a restart that starts both",
     {},
     [](checkedBoard& b) {
       // Stored first, so that the stop surely comes before the restart. This time no
       // workersMissing follows, so both workers count as running in the steps below.
       const std::string freed = said(b.stopWorkers());
       return freed + ", " + said(b.workersStarting(2));
     },
     "false, true",
     {ps::taken, ps::taken, ps::waiting},
     2,
     false,
     ""},
    {"replay: a worker takes the turn of page 2, not of page 1 which the committer has",
     {},
     [](checkedBoard& b) { return said(b.takeTurn(0)); },
     "start 2",
     {ps::taken, ps::taken, ps::starting},
     2,
     false,
     ""},
    {"replay: the large page, with nothing else held, starts",
     {},
     [](checkedBoard& b) { return said(b.tryStart(0, 2, 200, 10)); },
     "started",
     {ps::taken, ps::taken, ps::cleaning},
     3,
     false,
     ""},
    {"replay: it settles, the committer writes it, and nothing stays charged",
     {},
     [](checkedBoard& b) {
       // The answer is false because no page waits for memory, yet w0 still gives back its 200
       // bytes below, so that only a kept PNG buffer can remain charged.
       const std::string giveBack = said(settleAs(b, 2, ps::cleaned, 30));
       writes(b, 2);
       b.gaveBack(0);
       // A spare is charged while kept, so its 30 bytes are subtracted: one spare gives 30 - 30 =
       // 0, none gives 0 - 0 = 0. Anything else is a charge that no one would ever release.
       return giveBack + ", " + std::to_string(b.charges().heldBytes() - b.spareCount() * 30) + " held";
     },
     "false, 0 held",
     {ps::taken, ps::taken, ps::taken},
     3,
     false,
     ""},
};

// The preparation is a parameter of its own because a replay row's lies in the steps before it,
// not in the row.
void checkRow(const row& r, const std::function<void(checkedBoard&)>& before) {
  SCOPED_TRACE(r.what);
  checkedBoard b(3, 2, kBudget);
  before(b);
  (void)woken(b);
  // The event must run before the checks below, which read the state it leaves. They are EXPECTs,
  // so one mismatch does not hide the others.
  EXPECT_EQ(r.event(b), r.answer);
  for (size_t i = 0; i < r.pages.size(); ++i) EXPECT_EQ(b.stateOf(i), r.pages[i]) << "page " << i;
  EXPECT_EQ(b.nextStart(), r.nextStart);
  EXPECT_EQ(b.roomWanted(), r.roomWanted);
  EXPECT_EQ(woken(b), r.woken);
  // No row may pass by way of a board that gave up on its workers, which could otherwise still
  // give plausible answers.
  EXPECT_FALSE(b.endedStuck());
}

TEST(PageBoard, TransitionsAsATable) {
  for (const row& r : kRows) checkRow(r, r.before);
  for (size_t step = 0; step < std::size(kReplay); ++step) {
    // For step 3 this replays the prologue and the events of steps 0, 1 and 2, then checks step 3.
    // Their answers are ignored here because each was compared when its own row ran.
    checkRow(kReplay[step], [step](checkedBoard& b) {
      replayPrologue(b);
      for (size_t earlier = 0; earlier < step; ++earlier) (void)kReplay[earlier].event(b);
    });
  }
}

// Uses boardState directly, so no rule is checked between the steps; the calls are meant to leave
// the order the board expects.
TEST(PageBoard, AWaitThatNothingCouldEndEndsTheBoardInstead) {
  // No caller skips a page; a committer that does would wait for page 1
  // while page 0, never taken, is the one a worker settles.
  boardState b(3, 2, kBudget);
  ASSERT_EQ(b.takeTurn(0).index, 0u);
  ASSERT_EQ(b.tryStart(0, 0, 40, 0), startDecision::started);
  ASSERT_EQ(b.takeTurn(1).index, 1u);
  (void)b.takeWorkerWake(1);
  // The committer is still told to wait, although the board has ended. It is released later, when
  // the last worker exits, so it never runs beside one.
  EXPECT_EQ(b.awaitPage(1), commitOffer::wait);
  EXPECT_TRUE(b.endedStuck());
  EXPECT_TRUE(b.takeWorkerWake(0) && b.takeWorkerWake(1)) << "every worker is woken to stop";
  // The workers come out of their waits and exit.
  EXPECT_EQ(b.tryStart(1, 1, 30, 10), startDecision::noRoom);
  b.gaveBack(1);
  EXPECT_EQ(b.awaitRoom(1, 1, 30), roomOffer::stop);
  std::vector<uint8_t> png(30);
  (void)b.settle(0, pageState::cleaned, loadedInput{}, cleanedImage{}, png);
  EXPECT_EQ(b.takeTurn(0).what, turnOffer::kind::stop);
  b.workerExited(0);
  b.workerExited(1);
  EXPECT_TRUE(b.takeCommitterWake()) << "the last worker to exit wakes the committer";
  // From then on the committer cleans every page alone: no worker starts.
  EXPECT_EQ(b.awaitPage(1), commitOffer::cleanAlone);
  // This is the difference from an ordinary stopWorkers, after which workersStarting answers true
  // again: a board that ended stuck stays without workers.
  EXPECT_FALSE(b.workersStarting(2));
  EXPECT_EQ(b.awaitPage(2), commitOffer::cleanAlone);
}

TEST(PageBoard, WrittenBuffersServeLaterPagesAndAreChargedWhileKept) {
  checkedBoard b(3, 2, kBudget);
  starts(b, 0, 10);
  // False means that w0 keeps its workspace, so its 10 bytes stay charged beside the 30 of the
  // finished PNG.
  ASSERT_FALSE(settleAs(b, 0, ps::cleaned, 30));
  EXPECT_EQ(b.charges().heldBytes(), 10u + 30u);
  ASSERT_EQ(b.awaitPage(0), commitOffer::settled);
  settledPage p = b.take(0);
  ASSERT_EQ(p.png.size(), 30u);
  b.recycle(p.png);
  EXPECT_EQ(b.spareCount(), 1u);
  EXPECT_EQ(b.charges().heldBytes(), 10u + 30u) << "a spare is charged while kept";
  // The next cleaned page's worker gets the spare back for its next page.
  starts(b, 0, 10);
  std::vector<uint8_t> png(20);
  ASSERT_FALSE(b.settle(1, ps::cleaned, png));
  // settle took the 20 bytes of page 1 and left the spare of 30 in their place, which is why the
  // size grows and the spare count falls to 0.
  EXPECT_EQ(png.size(), 30u);
  EXPECT_EQ(b.spareCount(), 0u);
  // A page that must wait for room drops the spares first.
  ASSERT_EQ(b.awaitPage(1), commitOffer::settled);
  settledPage q = b.take(1);
  b.recycle(q.png);
  ASSERT_EQ(b.spareCount(), 1u);
  ASSERT_EQ(b.takeTurn(1).what, turnOffer::kind::start);
  // 200 is over the whole budget, so the page can only run with nothing else held, and w0's
  // workspace of 10 bytes is still charged.
  EXPECT_EQ(b.tryStart(1, 2, 200, 0), startDecision::noRoom);
  EXPECT_EQ(b.spareCount(), 0u) << "a page waiting for room drops the spares";
  // Once the spares are gone, giving back the workspaces brings the charges to 0, the condition
  // for the oversized page to go.
  b.gaveBack(0);
  b.gaveBack(1);
  EXPECT_EQ(b.charges().heldBytes(), 0u);
  EXPECT_EQ(b.awaitRoom(1, 2, 200), roomOffer::go) << "with nothing else held it runs alone, whatever its size";
}

}  // namespace
}  // namespace printprep
