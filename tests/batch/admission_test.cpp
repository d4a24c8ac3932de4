// Admission of pages: a page starts when its estimate fits beside what is
// held, or alone whatever its size; the charges of a worker's own workspace
// count once.
#include "batch/admission.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace printprep {
namespace {

TEST(Admission, APageStartsWhenItFitsOrRunsAlone) {
  constexpr uint64_t MB = uint64_t{1} << 20;
  struct row {
    const char* what;
    uint64_t budget;
    uint64_t held;  // everything charged, own workspace included
    size_t inFlight;
    uint64_t own;  // the starting worker's workspace
    uint64_t need;
    bool mayStart;
  };
  const row rows[] = {
      {"nothing held, fits", 100 * MB, 0, 0, 0, 60 * MB, true},
      {"nothing held, too large: alone", 10 * MB, 0, 0, 0, 60 * MB, true},
      {"no budget at all: alone", 0, 0, 0, 0, 1, true},
      {"only its own workspace held: alone", 10 * MB, 30 * MB, 0, 30 * MB, 60 * MB, true},
      {"fits beside a page in flight", 100 * MB, 40 * MB, 1, 0, 60 * MB, true},
      {"one byte too many beside a page in flight", 100 * MB, 40 * MB + 1, 1, 0, 60 * MB, false},
      {"a page in flight, nothing else held, too large", 50 * MB, 0, 1, 0, 60 * MB, false},
      {"pages waiting to be written hold memory", 100 * MB, 50 * MB, 0, 0, 60 * MB, false},
      {"its own workspace counts once", 100 * MB, 90 * MB, 1, 50 * MB, 60 * MB, true},
      {"its own larger workspace is what it needs", 100 * MB, 90 * MB, 1, 70 * MB, 10 * MB, true},
      {"own workspace larger than the budget, others held", 50 * MB, 70 * MB, 0, 60 * MB, 10 * MB, false},
      {"a claim of more than is held counts as what is held", 100 * MB, 20 * MB, 1, 30 * MB, 90 * MB, true},
      {"the largest budget", UINT64_MAX, UINT64_MAX - 1, 3, 0, 1, true},
      {"the largest budget, overfull", UINT64_MAX, UINT64_MAX, 3, 0, 1, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    admission a(r.budget);
    a.hold(r.held);
    for (size_t i = 0; i < r.inFlight; ++i) a.pageStarted();
    EXPECT_EQ(a.mayStart(r.need, r.own), r.mayStart);
  }
}

TEST(Admission, ChargesAndPagesAreCountedBackToNothing) {
  admission a(100);
  a.hold(UINT64_MAX - 5);
  a.hold(10);  // saturates instead of wrapping round to a small number
  EXPECT_EQ(a.heldBytes(), UINT64_MAX);
  a.release(UINT64_MAX);
  a.release(1);  // never below nothing
  EXPECT_EQ(a.heldBytes(), 0u);
  a.pageStarted();
  a.pageStarted();
  a.pageEnded();
  a.pageEnded();
  a.pageEnded();
  EXPECT_EQ(a.pagesInFlight(), 0u);
  EXPECT_EQ(a.mostPagesInFlight(), 2u);
  EXPECT_EQ(a.mostHeldBytes(), UINT64_MAX);
  EXPECT_TRUE(a.mayStart(1000, 0)) << "alone again";
}

}  // namespace
}  // namespace printprep
