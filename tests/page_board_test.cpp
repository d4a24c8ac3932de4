// The board's rules without threads: each row brings a board of three pages
// and two workers (budget 100 bytes) to a state, applies one event, and
// checks what the event answered, the pages' states, the next page to
// start, whether memory is wanted, and who the event lets go on.
#include "page_board.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace printprep {
namespace {

using ps = pageState;

// The charges in this file are chosen against this budget: 40 + 40 = 80 fits, 40 + 80 = 120 does
// not, and 200 is over it even alone. Changing it changes which rows answer "started" and which
// "no room".
constexpr uint64_t kBudget = 100;

// Who the board would wake now, cleared: "committer", "w0", "w1", blank
// separated.
std::string woken(boardState& b) {
  // Names are added in a fixed order, the committer, then w0, then w1, so a row's expected text
  // must keep that order whatever order the wakes came in. Asking takes the wake away: a second
  // call straight after gives "".
  std::string who;
  auto add = [&who](const std::string& name) { who += (who.empty() ? "" : " ") + name; };
  if (b.takeCommitterWake()) add("committer");
  for (unsigned w = 0; w < 2; ++w) {
    if (b.takeWorkerWake(w)) add("w" + std::to_string(w));
  }
  return who;
}

// The said overloads turn the board's answers into text, so that rows with different kinds of
// event share one string to compare. Only a start carries the page's index, as in "start 0"; the
// other offers name no page.
std::string said(turnOffer t) {
  switch (t.what) {
    case turnOffer::kind::wait: return "wait";
    case turnOffer::kind::start: return "start " + std::to_string(t.index);
    case turnOffer::kind::giveBack: return "give back";
    case turnOffer::kind::stop: return "stop";
  }
  // Reached only by a value outside the four kinds; it matches no row's answer, so such an offer
  // fails its row.
  return "?";
}
std::string said(startDecision d) { return d == startDecision::started ? "started" : "no room"; }
std::string said(roomOffer r) { return r == roomOffer::go ? "go" : r == roomOffer::wait ? "wait" : "stop"; }
std::string said(commitOffer c) {
  return c == commitOffer::settled ? "settled" : c == commitOffer::wait ? "wait" : "clean here";
}
// For settle, "true" tells the worker to give its workspace back; for setAsideAfter, that some
// page was set aside.
std::string said(bool b) { return b ? "true" : "false"; }

// The page at index settles, cleaned into PNG bytes of pngBytes, or as the
// outcome given.
bool settleAs(boardState& b, size_t index, ps outcome, size_t pngBytes = 0) {
  // The bytes are zeros, since these tests look at the buffer's size and not its content. settle
  // may exchange the vector for a spare; here whatever comes back is dropped on return, so a test
  // that wants to see the exchange has to call settle itself.
  std::vector<uint8_t> png(pngBytes);
  return b.settle(index, outcome, loadedInput{}, cleanedImage{}, png);
}

// w takes the turn for the next page and starts it at a charge of bytes.
void starts(boardState& b, unsigned w, uint64_t bytes) {
  // The page is the one the board offers, not one the caller names: on a new board, two calls in a
  // row start page 0 and then page 1. A failed ASSERT leaves this helper only, and the calling
  // test runs on.
  const turnOffer t = b.takeTurn(w);
  ASSERT_EQ(t.what, turnOffer::kind::start);
  ASSERT_EQ(b.tryStart(w, t.index, bytes, 0), startDecision::started);
}

// w0 cleans page 0 at 40 bytes; w1 holds the turn of page 1 (80 bytes),
// which does not fit beside it, and has given its workspace back.
void headWaitsBesideAPage(boardState& b) {
  // 40 + 80 = 120 is over the budget of 100, so page 1 gets no room and stays in starting. Once w1
  // has given back, page 0's charge is what still keeps it waiting.
  starts(b, 0, 40);
  (void)b.takeTurn(1);
  (void)b.tryStart(1, 1, 80, 10);
  b.gaveBack(1);
}

// w1 holds the turn of page 1; w0, done with page 0, waits idle with its
// workspace (40 bytes) charged.
void idleHolderBesideTheTurn(boardState& b) {
  // The order matters: w1 must take the turn before w0 asks again, otherwise w0 would be offered
  // page 1 itself instead of being left idle.
  starts(b, 0, 40);
  (void)b.takeTurn(1);
  (void)settleAs(b, 0, ps::refused);
  (void)b.takeTurn(0);
}

struct row {
  const char* what;
  // Brings a new board to the state wanted; wakes it leaves behind are cleared before the event.
  std::function<void(boardState&)> before;
  // Applies the event and returns its answer as text. Where it makes several calls, the answer is
  // that of the last one.
  std::function<std::string(boardState&)> event;
  std::string answer;
  // The states expected after the event, by page index. Only the pages listed are compared, so a
  // shorter list would leave the rest unchecked.
  std::vector<ps> pages;
  // Taking a turn does not move this on; starting the page or settling it does. A page in state
  // starting is therefore still the next to start.
  size_t nextStart;
  bool memoryWanted;
  // The wakes left by the event alone, in the form woken() gives; "" when no one is woken.
  std::string woken;
};

const row kRows[] = {
    {"a worker takes the turn of the first page",
     [](boardState&) {},
     [](boardState& b) { return said(b.takeTurn(0)); },
     "start 0",
     {ps::starting, ps::waiting, ps::waiting},
     0,
     false,
     ""},
    {"the turn is held: the other worker waits",
     [](boardState& b) { (void)b.takeTurn(0); },
     [](boardState& b) { return said(b.takeTurn(1)); },
     "wait",
     {ps::starting, ps::waiting, ps::waiting},
     0,
     false,
     ""},
    {"a page that fits starts and passes the turn to the idle worker",
     [](boardState& b) {
       (void)b.takeTurn(0);
       (void)b.takeTurn(1);
     },
     [](boardState& b) { return said(b.tryStart(0, 0, 40, 10)); },
     "started",
     {ps::cleaning, ps::waiting, ps::waiting},
     1,
     false,
     "w1"},
    {"a page that does not fit beside another waits for room; no one idle holds any",
     [](boardState& b) {
       // Page 0's 40 bytes belong to a worker still cleaning, so there is no idle workspace to ask
       // for and no one is woken, although memory is wanted.
       starts(b, 0, 40);
       (void)b.takeTurn(1);
     },
     [](boardState& b) { return said(b.tryStart(1, 1, 80, 10)); },
     "no room",
     {ps::cleaning, ps::starting, ps::waiting},
     1,
     true,
     ""},
    {"an idle worker holding a workspace is woken to give it back",
     [](boardState& b) { idleHolderBesideTheTurn(b); },
     [](boardState& b) { return said(b.tryStart(1, 1, 80, 10)); },
     "no room",
     {ps::refused, ps::starting, ps::waiting},
     1,
     true,
     "w0"},
    {"so woken, it is told to give back",
     [](boardState& b) {
       idleHolderBesideTheTurn(b);
       (void)b.tryStart(1, 1, 80, 10);
     },
     [](boardState& b) { return said(b.takeTurn(0)); },
     "give back",
     {ps::refused, ps::starting, ps::waiting},
     1,
     true,
     ""},
    {"what it gives back wakes the page that waits, which may then go",
     [](boardState& b) {
       idleHolderBesideTheTurn(b);
       (void)b.tryStart(1, 1, 80, 10);
       // w1 gives back its own workspace first, so that w0's 40 bytes are all that stands in the
       // way of the 80.
       b.gaveBack(1);
     },
     [](boardState& b) {
       b.gaveBack(0);
       // The answer is "go", but the page stays in starting, as awaitRoom does not start it. The
       // wake set by gaveBack(0) is also still there, hence "w1" in this row.
       return said(b.awaitRoom(1, 1, 80));
     },
     "go",
     {ps::refused, ps::starting, ps::waiting},
     1,
     false,
     "w1"},
    {"the waiting page cannot go while another is in flight",
     [](boardState& b) { headWaitsBesideAPage(b); },
     [](boardState& b) { return said(b.awaitRoom(1, 1, 80)); },
     "wait",
     {ps::cleaning, ps::starting, ps::waiting},
     1,
     true,
     ""},
    {"a page settled while memory is wanted: its worker gives back, the waiting page is woken",
     [](boardState& b) { headWaitsBesideAPage(b); },
     [](boardState& b) { return said(settleAs(b, 0, ps::cleaned, 30)); },
     "true",
     {ps::cleaned, ps::starting, ps::waiting},
     1,
     true,
     "w1"},
    {"the page the committer waits for settles: the committer is woken, no one else",
     [](boardState& b) {
       starts(b, 0, 40);
       (void)b.awaitPage(0);
     },
     [](boardState& b) { return said(settleAs(b, 0, ps::cleaned, 30)); },
     "false",
     {ps::cleaned, ps::waiting, ps::waiting},
     1,
     false,
     "committer"},
    {"another page settling does not wake the committer",
     [](boardState& b) {
       starts(b, 0, 40);
       // Both pages fit, 40 + 40 = 80, so page 1 can settle while the committer is still waiting
       // for page 0.
       starts(b, 1, 40);
       (void)b.awaitPage(0);
     },
     [](boardState& b) { return said(settleAs(b, 1, ps::cleaned, 10)); },
     "false",
     {ps::cleaning, ps::cleaned, ps::waiting},
     2,
     false,
     ""},
    {"a file that cannot be read ahead of its turn passes the turn on",
     [](boardState& b) {
       (void)b.takeTurn(0);
       (void)b.takeTurn(1);
     },
     [](boardState& b) { return said(settleAs(b, 0, ps::unreadable)); },
     "false",
     {ps::unreadable, ps::waiting, ps::waiting},
     1,
     false,
     "w1"},
    {"memory short for a page beside others: its worker gives back",
     [](boardState& b) { starts(b, 0, 40); },
     [](boardState& b) { return said(settleAs(b, 0, ps::shortOfMemory)); },
     "true",
     {ps::shortOfMemory, ps::waiting, ps::waiting},
     1,
     false,
     ""},
    {"the committer takes a settled page at once",
     [](boardState& b) {
       starts(b, 0, 40);
       (void)settleAs(b, 0, ps::refused);
     },
     [](boardState& b) { return said(b.awaitPage(0)); },
     "settled",
     {ps::refused, ps::waiting, ps::waiting},
     1,
     false,
     ""},
    {"the committer waits for a page in flight",
     [](boardState& b) { starts(b, 0, 40); },
     [](boardState& b) { return said(b.awaitPage(0)); },
     "wait",
     {ps::cleaning, ps::waiting, ps::waiting},
     1,
     false,
     ""},
    {"cleaning alone: every worker is woken to stop, and stops",
     [](boardState& b) {
       // w0 is cleaning and w1 holds a turn, yet both are woken. Page 1 stays in starting here,
       // because takeTurn's "stop" does not return it to waiting; awaitRoom's does, as the next
       // row shows.
       starts(b, 0, 40);
       (void)b.takeTurn(1);
     },
     [](boardState& b) {
       b.beginAlone();
       return said(b.takeTurn(1));
     },
     "stop",
     {ps::cleaning, ps::starting, ps::waiting},
     1,
     false,
     "w0 w1"},
    {"cleaning alone: the page waiting for room goes back to waiting",
     [](boardState& b) {
       headWaitsBesideAPage(b);
       b.beginAlone();
     },
     [](boardState& b) { return said(b.awaitRoom(1, 1, 80)); },
     "stop",
     {ps::cleaning, ps::waiting, ps::waiting},
     1,
     false,
     ""},
    {"no worker left: the committer cleans the page itself",
     [](boardState& b) {
       // Both workers have to be gone before awaitPage hands the page to the committer.
       b.beginAlone();
       b.workerExited(0);
       b.workerExited(1);
     },
     [](boardState& b) { return said(b.awaitPage(0)); },
     "clean here",
     {ps::waiting, ps::waiting, ps::waiting},
     0,
     false,
     ""},
    {"the last worker leaving wakes the committer waiting for a page",
     [](boardState& b) {
       (void)b.awaitPage(0);
       // beginAlone wakes the workers; those wakes are cleared here, as they are not what this row
       // is about.
       b.beginAlone();
       (void)woken(b);
       b.workerExited(0);
     },
     [](boardState& b) {
       b.workerExited(1);
       // The exit is judged by the wake it causes, so the row's answer is left empty.
       return std::string();
     },
     "",
     {ps::waiting, ps::waiting, ps::waiting},
     0,
     false,
     "committer"},
    {"pages cleaned after one cleaned alone are set aside and start again after it",
     [](boardState& b) {
       starts(b, 0, 10);
       // With both pages started the next start is 2. Setting page 1 aside discards its cleaned
       // result, returns it to waiting and moves the next start back to 1.
       starts(b, 1, 10);
       (void)settleAs(b, 0, ps::shortOfMemory);
       (void)settleAs(b, 1, ps::cleaned, 20);
       (void)b.awaitPage(0);
       (void)b.take(0);
       b.beginAlone();
       b.workerExited(0);
       b.workerExited(1);
     },
     [](boardState& b) { return said(b.setAsideAfter(0)); },
     "true",
     {ps::taken, ps::waiting, ps::waiting},
     1,
     false,
     ""},
    {"nothing settled after it: nothing to set aside",
     [](boardState& b) {
       b.beginAlone();
       b.workerExited(0);
       b.workerExited(1);
     },
     [](boardState& b) { return said(b.setAsideAfter(0)); },
     "false",
     {ps::waiting, ps::waiting, ps::waiting},
     0,
     false,
     ""},
    {"the run ends: every worker is woken, and stops",
     [](boardState& b) { (void)b.takeTurn(0); },
     [](boardState& b) {
       // w1 has never asked for a turn and is woken all the same; page 0, whose turn w0 holds,
       // stays in starting.
       b.stop();
       return said(b.takeTurn(1));
     },
     "stop",
     {ps::starting, ps::waiting, ps::waiting},
     0,
     false,
     "w0 w1"},
};

TEST(PageBoard, TransitionsAsATable) {
  for (const row& r : kRows) {
    SCOPED_TRACE(r.what);
    // A new board for each row, so rows do not depend on each other or on their order.
    boardState b(3, 2, kBudget);
    r.before(b);
    (void)woken(b);
    EXPECT_EQ(r.event(b), r.answer);
    for (size_t i = 0; i < r.pages.size(); ++i) EXPECT_EQ(b.stateOf(i), r.pages[i]) << "page " << i;
    EXPECT_EQ(b.nextStart(), r.nextStart);
    EXPECT_EQ(b.memoryWanted(), r.memoryWanted);
    // Checked after the event, with the earlier wakes already cleared, so a wake from the
    // preparation cannot pass for one of the event's.
    EXPECT_EQ(woken(b), r.woken);
  }
}

TEST(PageBoard, WrittenBuffersServeLaterPagesAndAreChargedWhileKept) {
  boardState b(3, 2, kBudget);
  starts(b, 0, 10);
  ASSERT_FALSE(settleAs(b, 0, ps::cleaned, 30));
  // The 10 of w0's workspace, which it keeps after settling, and the 30 of the PNG waiting to be
  // taken.
  EXPECT_EQ(b.charges().heldBytes(), 10u + 30u);
  ASSERT_EQ(b.awaitPage(0), commitOffer::settled);
  settledPage p = b.take(0);
  ASSERT_EQ(p.png.size(), 30u);
  b.recycle(p.png);
  EXPECT_EQ(b.spareCount(), 1u);
  EXPECT_EQ(b.charges().heldBytes(), 10u + 30u) << "a spare is charged while kept";
  // The next cleaned page's worker gets the spare back for its next page.
  starts(b, 0, 10);
  // 20 bytes go in and the spare of 30 comes out through the same vector, so the sizes differ on
  // purpose: they show that the buffer was exchanged.
  std::vector<uint8_t> png(20);
  ASSERT_FALSE(b.settle(1, ps::cleaned, loadedInput{}, cleanedImage{}, png));
  EXPECT_EQ(png.size(), 30u);
  EXPECT_EQ(b.spareCount(), 0u);
  // A page that must wait for room drops the spares first.
  ASSERT_EQ(b.awaitPage(1), commitOffer::settled);
  settledPage q = b.take(1);
  b.recycle(q.png);
  ASSERT_EQ(b.spareCount(), 1u);
  ASSERT_EQ(b.takeTurn(1).what, turnOffer::kind::start);
  // 200 is over the whole budget, and w0's workspace is still charged, so the page cannot start
  // yet.
  EXPECT_EQ(b.tryStart(1, 2, 200, 0), startDecision::noRoom);
  EXPECT_EQ(b.spareCount(), 0u) << "a page waiting for room drops the spares";
  b.gaveBack(0);
  b.gaveBack(1);
  EXPECT_EQ(b.charges().heldBytes(), 0u);
  // Without this exception a page larger than the budget would wait for ever, since no amount of
  // giving back makes 200 fit into 100.
  EXPECT_EQ(b.awaitRoom(1, 2, 200), roomOffer::go) << "with nothing else held it runs alone, whatever its size";
}

}  // namespace
}  // namespace printprep
