// The set-up of the tool's process before it does any work, shared by the
// program and the test runner that stands in for it.
#pragma once

namespace printprep {

// A closed reader of standard output must not end the run before the files
// are written, and a file-size limit must turn into a failed write
// (reported, the run goes on) rather than a killed process: SIGPIPE and
// SIGXFSZ are ignored. An interrupted run (Ctrl-C, kill, a closed terminal)
// removes the temporary file it was writing before it ends
// (installInterruptCleanup, fs.h). And the pages' memory, not per-thread
// malloc arenas, should take what an address-space limit allows
// (limitMallocArenas, machine.h). Called once, first thing, before any
// thread starts.
void setUpProcess();

}  // namespace printprep
