// Pages cleaned by several workers and committed in listing order by the
// calling thread (the board's protocol: page_board.h). Two plain loops: a
// worker takes the turn, reads its page, waits for room, cleans it and
// settles it; the committer takes each page in order and prints its line
// and writes its file, or cleans it alone. Neither holds a lock itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/progress.h"
#include "common/records.h"
#include "common/threads.h"

namespace printprep {

// What a pipeline run saw, for tests and benchmarks.
struct batchStats {
  unsigned workersStarted = 0;
  size_t mostPagesInFlight = 0;    // pages being cleaned at one moment
  uint64_t mostMemoryCharged = 0;  // estimated bytes held at one moment
  // The board found a thread about to wait for good and ended the run's
  // workers, the committer cleaning the rest alone: a fault, never meant
  // to happen.
  bool boardStuck = false;
  // Pages the committer cleaned itself with every worker stopped.
  size_t pagesCleanedAlone = 0;
};

// Cleans every page of paths on up to workerCount workers within
// budgetBytes, each page handed to pages (when given) as it is committed,
// and updates status after each page. The workers' threads come from threads,
// with capacity for workerCount at once, or when null from a threadGroup of
// the run's own. False when not even the pipeline's bookkeeping or its
// first worker could be had: no page has been touched then.
bool runPipeline(const std::vector<std::string>& paths, unsigned workerCount, uint64_t budgetBytes,
                 threadStarter* threads, pageSink* pages, statusLine& progress, batchStats* stats);

}  // namespace printprep
