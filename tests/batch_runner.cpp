// `batch_runner WORKERS DIR`: a run of the tool over DIR with WORKERS
// workers and the machine's memory budget, as a process of the tool's own
// size, for tests that hold a run to a memory limit.
#include <cstdlib>
#include <string>

#include "batch.h"
#include "common/machine.h"
#include "common/process.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  printprep::setUpProcess();
  const unsigned workers = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
  const printprep::runLimits limits{workers, printprep::machineLimits(workers).memoryBudgetBytes};
  return printprep::runBatch({argv[0], argv[2]}, &limits);
}
