// The batch driver as a library: the whole run of `printprep DIR`, so that
// main stays a thin entry and tests can run it with chosen limits.
//
// Pages are cleaned on several threads at once, each with a workspace of its
// own, and committed by the calling thread in listing order (pipeline.h):
// it prints each page's line and then writes its file, exactly as a run on
// one thread does. So the console lines, the files, the document and the
// exit status do not depend on the number of threads, nor, under a memory
// limit, on the pages before: a page that memory runs short for is tried
// again with everything earlier pages left held given back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "batch/pipeline.h"
#include "common/records.h"
#include "common/threads.h"

namespace printprep {

// How much of the machine a run may use.
struct runLimits {
  // Threads that clean pages; 1 cleans them one after another on the
  // calling thread, with no other thread started.
  unsigned workers = 1;
  // Memory for everything the workers hold for the pages: their
  // workspaces, the file of the page about to start, the PNG bytes of the
  // pages cleaned and waiting to be written, spare buffers; a page's part
  // is estimated from its file's header before it is decoded
  // (workspacePeakBytes, cleaning/workspace.h). A page starts only when it
  // fits beside the others; one that does not fit even alone waits until
  // nothing else is held and runs alone. The calling thread has a
  // workspace only while it cleans a page alone, with every worker joined
  // and no page admitted beside it, so it needs no charge.
  uint64_t memoryBudgetBytes = UINT64_MAX;
  // Where the workers' threads come from: null for threads of the run's
  // own (threadGroup); tests give one whose starts fail.
  threadStarter* threads = nullptr;
};

// The limits of this machine for a run over entryCount entries: as many
// workers as usable CPUs (machine.h), at most entryCount and at least 1; the
// memory available now less a margin for everything else of the process.
// Throws nothing: where memory runs short for reading the machine's limits,
// they are one CPU and no bytes (machine.h), so one worker.
runLimits machineLimits(size_t entryCount) noexcept;

// The run of `printprep args...`: args[0] is the program's name, args[1]
// the directory. With limits null the run takes machineLimits() (one
// worker when memory does not suffice to read them); given limits have
// their workers lowered to the number of entries. Returns the exit status:
// 0 on every way out. Memory that runs out for the listing or its paths
// ends the run with the listing's error line. Memory that runs out for the
// document ends only the document: every page is still cleaned, its file
// written and its line printed, and the run's last line is the document's
// error line.
// stats, when given, gets what the pipeline saw (all zero on one thread).
int runBatch(const std::vector<std::string>& args, const runLimits* limits = nullptr, batchStats* stats = nullptr);

}  // namespace printprep
