// `batch_runner WORKERS DIR`: a run of the tool over DIR with WORKERS
// workers and the machine's memory budget, as a process of the tool's own
// size, for tests that hold a run to a memory limit or make its allocations
// fail. Where a library preloaded into it offers malloc_faults_arm and
// malloc_faults_disarm (malloc_faults.cpp), the run's allocations, from the
// reading of the machine's limits to the end, are those it counts.
// With BATCH_RUNNER_STATS set, that file gets what the pipeline saw:
// "stuck=S alone=A" (S 1 when the board ended stuck; A the pages the
// committer cleaned alone), so that a stuck board never passes as a run
// that only gave one thread's output.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "batch/batch.h"
#include "common/machine.h"
#include "common/process.h"

namespace {

void callIfPreloaded(const char* name) {
  if (void* f = ::dlsym(RTLD_DEFAULT, name)) reinterpret_cast<void (*)()>(f)();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  printprep::setUpProcess();
  const unsigned workers = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
  const std::vector<std::string> args{argv[0], argv[2]};
  callIfPreloaded("malloc_faults_arm");
  // The machine's memory budget, as runBatch reads it: none where memory
  // runs short for reading it.
  const printprep::runLimits limits{workers, printprep::machineLimits(workers).memoryBudgetBytes};
  printprep::batchStats stats;
  const int status = printprep::runBatch(args, &limits, &stats);
  callIfPreloaded("malloc_faults_disarm");
  if (const char* report = std::getenv("BATCH_RUNNER_STATS")) {
    if (std::FILE* f = std::fopen(report, "w")) {
      std::fprintf(f, "stuck=%d alone=%zu\n", stats.boardStuck ? 1 : 0, stats.pagesCleanedAlone);
      std::fclose(f);
    }
  }
  return status;
}
