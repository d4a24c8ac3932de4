// `board_check DIR`: a run of the tool over DIR on every usable CPU, as
// printprep runs it (the machine's own limits), that then says on standard
// error what its pipeline saw, and fails (status 1) when the board ended
// stuck: such a run gives one thread's output, only slower, and would pass
// in a benchmark as a slow run.
#include <cstdio>
#include <string>
#include <vector>

#include "batch/batch.h"
#include "common/process.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: board_check DIR\n");
    return 2;
  }
  printprep::setUpProcess();
  printprep::batchStats stats;
  (void)printprep::runBatch({argv[0], argv[1]}, nullptr, &stats);
  std::fprintf(stderr, "board: %u workers started, %zu pages cleaned alone, %s\n", stats.workersStarted,
               stats.pagesCleanedAlone, stats.boardStuck ? "ENDED STUCK" : "not stuck");
  return stats.boardStuck ? 1 : 0;
}
